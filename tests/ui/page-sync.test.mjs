// Synchronisation as a person sees it, in Debian's chromium against `lunaro --no-window` and a
// private Dovecot: the progress bar and status texts from real sync-progress events, the Sync
// report after a large run, the queued first synchronisation of a folder, and a click on the
// new-mail notification (open-message).
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { openBrowser, startLunaro } from "./lunaro.mjs";
import { shots } from "./fixtures.mjs";
import { openWithAccounts, progressLog, startDovecot, startNotifications, statusLog, waitIdle, waitStatus } from "./sync-support.mjs";

const EMAIL = "anna@firma.test";
const PASSWORD = "hemmelig-test";

describe("synchronisation against a real server", () => {
  let dovecot, notifications, lunaro, browser, page;
  before(async () => {
    dovecot = startDovecot([[EMAIL, PASSWORD]]);
    notifications = await startNotifications();
    for (let i = 1; i <= 60; i++) dovecot.deliver(EMAIL, "INBOX", `Ugerapport ${i}`, `Indhold nummer ${i}.`, (61 - i) * 3600);
    lunaro = await startLunaro();
    browser = await openBrowser();
    page = await openWithAccounts(browser, lunaro, dovecot, [[EMAIL, PASSWORD]]);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    await notifications?.stop();
    dovecot?.stop();
  });

  test("start-up's run shows its progress, then the Sync report for more than 50 messages", async () => {
    await page.waitForSelector("#reader table.report", { timeout: 30000 });
    await waitIdle(page);
    const status = await statusLog(page);
    const inbox = status.filter((s) => s.startsWith("Indbakke"));
    assert.deepEqual([inbox[0], inbox[inbox.length - 1]], ["Indbakke: 0 af 60", "Indbakke: 60 af 60"]);
    // The inbox's first fetch finds what was there before: fetched, not new mail.
    assert.match(await page.textContent("#status"), /^60 hentet på \d+\.\d s$/);
    const progress = await progressLog(page);
    assert.equal(progress[0], "hidden -");
    assert.ok(progress.includes("shown 0"), progress.join(" | "));
    assert.ok(progress.includes("shown 100"), progress.join(" | "));
    assert.equal(progress[progress.length - 1], "hidden 100");
    assert.equal(await page.textContent("#reader h2"), "Synkronisering færdig");
    const rows = await page.$$eval("#reader table.report tr", (trs) => trs.map((tr) => [tr.querySelector("th").textContent, tr.querySelector("td").textContent]));
    assert.equal(rows.length, 13);
    assert.deepEqual(rows.map((r) => r[0]), ["Beskeder", "Mapper", "Originaler hentet hjem", "Forbindelser", "Tid i alt",
      "Arbejdstid, lagt sammen", "— struktur + headere", "— tekstdele", "Hentet i alt", "— headere", "— tekstdele", "Gennemløb", "Pr. besked"]);
    assert.equal(rows[0][1], "60 hentet, 60 gemt");
    assert.match(rows[4][1], /^\d+\.\d s forløbet$/);
    assert.match(rows[5][1], /^\d+\.\d s · \d+\.\d\d× parallelt$/);
    assert.match(rows[9][1], /^[\d.,]+ (KB|MB) \(\d+ %\)$/);
    assert.match(rows[11][1], /^\d+\.\d\d MB\/s$/);
    assert.equal(await page.textContent("#reader p.meta"), "Bytes er nyttelast, ikke trafik på ledningen. Baseline med naiv RFC822-hentning: 310,5 MB på 484,0 s.");
    assert.equal(await page.$$eval("#list .row", (r) => r.length), 60);
    await page.screenshot({ path: join(shots, "sync-report.png") });
  });

  test("a run without new mail says so; a small run shows its count and then the store figures", async () => {
    await page.click("#sync");
    await waitStatus(page, /^ingen ny post$/);
    await waitIdle(page);
    for (let i = 1; i <= 3; i++) dovecot.deliver(EMAIL, "INBOX", `Frokost ${i}`, "Skal vi spise sammen?");
    await page.click("#sync");
    await page.waitForFunction(() => document.getElementById("sync").textContent === "Synkroniserer…" || /nye på/.test(document.getElementById("status").textContent));
    await waitStatus(page, /^3 nye på \d+\.\d s$/);
    await waitIdle(page);
    // No report for a small run: the reader keeps what it showed.
    assert.equal(await page.textContent("#reader h2"), "Synkronisering færdig");
    await waitStatus(page, /^63 beskeder · [\d.,]+ (KB|MB)$/);
    assert.equal(await page.textContent("#list .row .row-subject"), "Frokost 3");
  });

  test("a folder never fetched is fetched once when opened, after the running synchronisation", async () => {
    dovecot.deliver(EMAIL, "Archive", "Gammel aftale", "Fra arkivet.", 86400 * 40);
    dovecot.deliver(EMAIL, "Archive", "Ældre aftale", "Også fra arkivet.", 86400 * 50);
    // The folder pane knows the folder from the first run's folder list.
    const archive = await page.$$eval("#folders .folder.unsynced", (bs) => bs.filter((b) => b.querySelector(".folder-name").textContent === "Arkiv").map((b) => b.dataset.id));
    assert.equal(archive.length, 1);
    await page.evaluate(async (id) => {
      document.getElementById("sync").click();
      while (!document.getElementById("sync").disabled) await new Promise((r) => setTimeout(r, 0));
      const folder = document.querySelector(`#folders [data-id="${id}"]`);
      folder.click();
      folder.click();
    }, archive[0]);
    await waitStatus(page, /^2 hentet fra Arkiv$/);
    await waitIdle(page);
    const status = await statusLog(page);
    assert.ok(status.includes("Arkiv hentes, når den igangværende synkronisering er færdig…"), status.join(" | "));
    const fetching = status.filter((s) => s === "Henter Arkiv…");
    assert.equal(fetching.length, 1, status.join(" | "));
    await page.waitForFunction(() => document.querySelectorAll("#list .row").length === 2);
    assert.equal(await page.getAttribute(`#folders [data-id="${archive[0]}"]`, "class"), "folder");
    await page.screenshot({ path: join(shots, "sync-folder-fetched.png") });
  });

  test("a click on the new-mail notification opens the message in its inbox", async () => {
    const before = notifications.shown();
    dovecot.deliver(EMAIL, "INBOX", "Mødet flyttes", "Mødet er flyttet til klokken 14.");
    await page.click("#sync");
    await waitStatus(page, /^1 nye på \d+\.\d s$/);
    await waitIdle(page);
    assert.equal(notifications.shown(), before + 1);
    // The page shows the archive; the click brings the inbox back with the new message open.
    assert.equal(await page.$eval("#folders .folder[aria-current='true'] .folder-name", (e) => e.textContent), "Arkiv");
    notifications.click(before + 1);
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Mødet flyttes", null, { timeout: 20000 });
    assert.equal(await page.$eval("#folders .folder[aria-current='true'] .folder-name", (e) => e.textContent), "Indbakke");
    // The mail shows as its plain body, or in the mail frame once its stored HTML is drawn.
    const shown = await page.waitForFunction(
      () => document.querySelector("#reader iframe.html-frame")?.contentDocument?.body?.textContent || document.querySelector("#reader .body")?.textContent,
    );
    assert.match(await shown.jsonValue(), /klokken 14/);
    const selected = await page.$eval("#list [aria-selected='true'] .row-subject", (e) => e.textContent);
    assert.equal(selected, "Mødet flyttes");
    await page.screenshot({ path: join(shots, "sync-open-message.png") });
  });
});
