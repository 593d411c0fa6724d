// The back end's background pass as the page shows it, against a private Dovecot: one account's
// new mail refreshes the unified inbox and says how much came (background-sync-completed), the
// other account's refused login draws its error card (background-sync-failed). The pass runs a
// minute after start-up, so this file waits that minute, with nothing else running in its
// instance to be busy when the pass comes.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { openBrowser, startLunaro } from "./lunaro.mjs";
import { shots } from "./fixtures.mjs";
import { openWithAccounts, startDovecot, statusLog, waitIdle } from "./sync-support.mjs";

const ANNA = ["anna@firma.test", "hemmelig-anna"];
const BO = ["bo@andet.test", "hemmelig-bo"];

describe("the background pass", () => {
  let dovecot, lunaro, browser, page;
  before(async () => {
    dovecot = startDovecot([ANNA, BO]);
    dovecot.deliver(ANNA[0], "INBOX", "Velkommen", "Første besked.", 7200);
    dovecot.deliver(BO[0], "INBOX", "Hej Bo", "Første besked til Bo.", 3600);
    lunaro = await startLunaro();
    browser = await openBrowser();
    page = await openWithAccounts(browser, lunaro, dovecot, [ANNA, BO]);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    dovecot?.stop();
  });

  test("refreshes the unified inbox with new mail and shows a refused login as the account's card", { timeout: 150000 }, async () => {
    // Start-up synchronises both accounts; then new mail arrives for one and the other's password
    // is changed on the server.
    await page.waitForFunction(() => window.__status.some((s) => /^bo: 1 hentet på \d+\.\d s$/.test(s)), null, { timeout: 30000 });
    await waitIdle(page);
    assert.equal(await page.$$eval("#list .row", (r) => r.length), 2);
    assert.equal(await page.$$eval("#folders .account-error", (c) => c.length), 0);
    dovecot.deliver(ANNA[0], "INBOX", "Kaffe i kantinen", "Der er kage.");
    dovecot.deliver(ANNA[0], "INBOX", "Kaffe i kantinen igen", "Der er mere kage.");
    dovecot.setPassword(BO[0], "en-anden-adgangskode");

    try {
      await page.waitForFunction(() => document.querySelectorAll("#list .row").length === 4, null, { timeout: 120000 });
    } catch (e) {
      const seen = await page.evaluate(() => [window.__status, [...document.querySelectorAll("#folders .account-error")].map((c) => c.textContent)]);
      throw new Error(`${e.message}\nstatus: ${seen[0].join(" | ")}\ncards: ${seen[1].join(" | ")}\nlunaro: ${lunaro.stderr()}`);
    }
    assert.equal(await page.textContent("#list .row .row-subject"), "Kaffe i kantinen igen");
    await page.waitForFunction(() => window.__status.includes("2 nye mails hentet i baggrunden"), null, { timeout: 10000 });
    await page.waitForSelector("#folders .account-error", { timeout: 30000 });
    // The card stands under Bo's heading, with the refused login's advice and a way to reconnect.
    const card = await page.$eval("#folders .account-error", (c) => [c.previousElementSibling.textContent, c.querySelector(".account-error-action").textContent,
      [...c.querySelectorAll(".account-error-bar button")].map((b) => b.textContent)]);
    assert.equal(card[0], BO[0]);
    assert.match(card[1], /^Adgangskoden blev afvist\./);
    assert.deepEqual(card[2], ["Forbind igen", "Skjul"]);
    // The background pass writes nothing for the failure: the status line still has Anna's news
    // or, after four seconds, the store figures.
    const status = await statusLog(page);
    assert.ok(!status.some((s) => /afvist/.test(s)), status.join(" | "));
    await page.screenshot({ path: join(shots, "sync-background.png") });
  });
});
