// Archive, trash, move and permanent deletion from the reader, the undo toast and the move menu,
// in Debian's chromium against `lunaro --no-window`. Operations are queued locally, so the
// database shows what each action queued.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { appId, openBrowser, startLunaro } from "./lunaro.mjs";
import { seed, serverDir, shots, sql, testCa, writeMaildirMessage } from "./fixtures.mjs";

const here = new URL(".", import.meta.url).pathname;

const queued = (lunaro, id) => sql(lunaro, `SELECT op || ':' || ifnull(target_mailbox_id, '') FROM message_ops WHERE message_id = ${id}`);

async function openPage(browser, lunaro, accounts) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 860 });
  // Positions are measured against elements that would otherwise still be rising into place.
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.goto(lunaro.launchUrl);
  await page.waitForSelector("#app:not(.hidden)");
  await page.waitForSelector("#list .row");
  // The fixture's servers do not exist: every account ends with an error card, hidden here.
  await page.waitForFunction((n) => document.querySelectorAll("#folders .account-error").length === n, accounts);
  await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér");
  for (let i = 0; i < accounts; i++) await page.click("#folders .account-error button:last-child");
  await page.waitForFunction(() => document.querySelectorAll("#folders .account-error").length === 0);
  return page;
}

const rowIds = (page) => page.$$eval("#list [role=option]", (rows) => rows.map((r) => r.id));
const toastShown = (page) => page.$eval(".undo", (t) => !t.classList.contains("hidden")).catch(() => false);

async function openInbox(page) {
  await page.click('#folders [data-id="1"]');
  await page.waitForFunction(() => document.querySelector('#folders [data-id="1"]').getAttribute("aria-current") === "true");
  // The unified inbox shown before holds the same rows and the third account's: the folder's own list
  // has come once that one is gone.
  await page.waitForFunction(() => document.querySelector("#row-t2") && !document.querySelector("#row-t30"));
}

async function clickUndo(page) {
  await page.click(".undo button");
  await page.waitForFunction(() => document.querySelector(".undo").classList.contains("hidden"));
}

describe("mail actions", () => {
  let lunaro, browser, page;
  before(async () => {
    lunaro = await startLunaro();
    seed(lunaro, "fixture-one.sql", "fixture-actions.sql");
    browser = await openBrowser();
    page = await openPage(browser, lunaro, 2);
    await openInbox(page);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
  });

  test("archiving the selected row opens the row that moves into its place; Fortryd brings it back", async () => {
    assert.deepEqual(await rowIds(page), ["row-t2", "row-t1", "row-t3", "row-t4"]);
    await page.click("#row-t2");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Frokost på fredag");
    await page.click('#reader [data-action="archive"]');
    await page.waitForFunction(() => document.querySelector(".undo:not(.hidden) span")?.textContent === "Arkiveret");
    assert.equal(queued(lunaro, 4), "move:4");
    assert.deepEqual(await rowIds(page), ["row-t1", "row-t3", "row-t4"]);
    await page.waitForFunction(() => document.querySelector("#reader .meta")?.textContent === "3 beskeder i samtalen");
    assert.equal(await page.getAttribute("#row-t1", "aria-selected"), "true");
    assert.equal(await page.textContent("#status"), "Arkiveret");
    assert.equal(await page.getAttribute(".undo", "role"), "status");
    assert.equal(await page.textContent(".undo button"), "Fortryd");
    // The toast follows the top bar and the progress bar, before the panes.
    assert.equal(await page.$eval(".undo", (t) => t.nextElementSibling.classList.contains("panes")), true);
    const { top, bar } = await page.$eval(".undo", (t) => ({
      top: t.style.top,
      bar: Math.round(document.querySelector(".topbar").getBoundingClientRect().bottom + 12),
    }));
    assert.equal(top, `${bar}px`);
    await page.screenshot({ path: join(shots, "actions-archived-undo.png") });

    await clickUndo(page);
    await page.waitForSelector("#row-t2");
    // Undone, the archiving no longer stands, and the status line no longer says it does.
    assert.notEqual(await page.textContent("#status"), "Arkiveret");
    assert.equal(queued(lunaro, 4), "");
    assert.equal(await page.$eval(".undo", (t) => t.childElementCount), 0);
    // The undo leaves the selection and the reader alone.
    assert.equal(await page.getAttribute("#row-t1", "aria-selected"), "true");
    // The reload's store figures are written once their own answer is in, after the rows.
    await page.waitForFunction(() => / beskeder · /.test(document.querySelector("#status").textContent));
  });

  test("archiving one message of an open conversation keeps the conversation with the rest", async () => {
    await page.click("#row-t1");
    await page.waitForFunction(() => document.querySelector("#reader .meta")?.textContent === "3 beskeder i samtalen");
    // Newest first: the first action row belongs to message 3, the newest.
    await page.click('.thread-msg[data-id="3"] [data-action="archive"]');
    await page.waitForFunction(() => document.querySelector("#reader .meta")?.textContent === "2 beskeder i samtalen");
    assert.equal(queued(lunaro, 3), "move:4");
    assert.deepEqual(await page.$$eval("#reader .thread-msg", (els) => els.map((e) => Number(e.dataset.id))), [2, 1]);
    assert.equal(await page.getAttribute("#row-t1", "aria-selected"), "true");
    await clickUndo(page);
    await page.waitForFunction(() => document.querySelector("#row-t1 .row-count")?.textContent === "2");
    assert.equal(queued(lunaro, 3), "");
  });

  test("a later action takes over the toast, and Fortryd withdraws only that one", async () => {
    await page.click("#row-t3");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Nyhedsbrev: Ugens tilbud");
    await page.click('#reader [data-action="archive"]');
    await page.waitForFunction(() => document.querySelector(".undo:not(.hidden) span")?.textContent === "Arkiveret");
    // The row below moved up and is open now: message 6, without a subject.
    await page.waitForFunction(() => document.querySelector("#row-t4")?.getAttribute("aria-selected") === "true");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "(intet emne)");
    await page.click('#reader [data-action="move"]');
    await page.waitForSelector(".menu");
    await page.click('.menu .menu-item:text-is("Kunder")');
    await page.waitForFunction(() => document.querySelector(".undo:not(.hidden) span")?.textContent === "Flyttet til Kunder");
    assert.equal(queued(lunaro, 6), "move:10");
    assert.equal(queued(lunaro, 5), "move:4");
    await clickUndo(page);
    await page.waitForSelector("#row-t4");
    assert.notEqual(await page.textContent("#status"), "Flyttet til Kunder");
    assert.equal(queued(lunaro, 6), "");
    assert.equal(queued(lunaro, 5), "move:4");
    assert.equal(await page.$("#row-t3"), null);
  });

  test("Fortryd after the server carried the action out says it cannot be undone", async () => {
    await page.click("#row-t4");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "(intet emne)");
    await page.click('#reader [data-action="trash"]');
    await page.waitForFunction(() => document.querySelector(".undo:not(.hidden) span")?.textContent === "Flyttet til papirkurven");
    assert.equal(queued(lunaro, 6), "move:5");
    // What a synchronisation does once the server has moved the message.
    sql(lunaro, "BEGIN; UPDATE messages SET mailbox_id = 5 WHERE id = 6; DELETE FROM message_ops WHERE message_id = 6; COMMIT;");
    await page.click(".undo button");
    await page.waitForFunction(() => document.querySelector("#status").textContent === "Handlingen er allerede udført på serveren og kan ikke fortrydes");
    assert.equal(await page.$("#row-t4"), null);
  });

  test("the move menu lists the account's other folders that hold mail; Escape and outside clicks close it", async () => {
    await page.click("#row-t2");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Frokost på fredag");
    // The folder menu is open first; the move menu replaces it.
    await page.click('#folders [data-id="3"]', { button: "right" });
    await page.waitForSelector(".menu .menu-item.danger");
    // The reader rises into place when it opens; the menu is measured against a button at rest.
    await page.waitForFunction(() => document.querySelector("#reader").getAnimations({ subtree: true }).every((a) => a.effect.getTiming().iterations === Infinity));
    await page.evaluate(() => {
      const button = document.querySelector('#reader [data-action="move"]');
      button.addEventListener("click", () => (window.moveButtonAtClick = button.getBoundingClientRect()), { capture: true, once: true });
    });
    await page.click('#reader [data-action="move"]');
    await page.waitForFunction(() => document.querySelectorAll(".menu").length === 1 && !document.querySelector(".menu .danger"));
    const items = await page.$$eval(".menu .menu-item", (els) => els.map((e) => [e.textContent, e.title, e.getAttribute("role")]));
    assert.deepEqual(items, [
      ["Kladder", "Kladder", "menuitem"],
      ["Sendt", "Sendt", "menuitem"],
      ["Arkiv", "Arkiv", "menuitem"],
      ["Papirkurv", "Papirkurv", "menuitem"],
      ["2026", "Projekter/2026", "menuitem"],
      ["Kunder", "Projekter/Kunder", "menuitem"],
    ]);
    assert.equal(await page.getAttribute(".menu", "role"), "menu");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Kladder");
    // Placed against the button as it stood when it was pressed, measured once the menu's own rise
    // is over (a loaded page may still hold it at its first frame).
    const { menuTop, menuLeft, buttonBottom, buttonLeft } = await page.evaluate(async () => {
      const menu = document.querySelector(".menu");
      await Promise.all(menu.getAnimations().map((a) => a.finished));
      const m = menu.getBoundingClientRect();
      return { menuTop: m.top, menuLeft: m.left, buttonBottom: window.moveButtonAtClick.bottom, buttonLeft: window.moveButtonAtClick.left };
    });
    assert.ok(Math.abs(menuTop - (buttonBottom + 4)) < 1 && Math.abs(menuLeft - buttonLeft) < 1, `${menuTop} ${menuLeft} ${buttonBottom} ${buttonLeft}`);
    await page.screenshot({ path: join(shots, "actions-move-menu.png") });

    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".menu"));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.action), "move");
    // A second press on "Flyt til…" while its menu shows opens a fresh one.
    await page.click('#reader [data-action="move"]');
    await page.waitForSelector(".menu");
    const first = await page.$(".menu");
    await page.click('#reader [data-action="move"]');
    await page.waitForFunction((old) => document.querySelectorAll(".menu").length === 1 && document.querySelector(".menu") !== old, first);
    await page.click("#reader h2");
    await page.waitForFunction(() => !document.querySelector(".menu"));
    assert.equal(queued(lunaro, 4), "");
  });

  test("an account without other folders gets the empty menu, and archiving there is refused", async () => {
    await page.click('#folders [data-id="11"]');
    await page.waitForSelector("#row-t30");
    await page.click("#row-t30");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Velkommen i foreningen");
    await page.click('#reader [data-action="move"]');
    await page.waitForSelector(".menu .menu-empty");
    assert.equal(await page.textContent(".menu"), "Ingen andre mapper på kontoen.");
    assert.equal(await page.$(".menu .menu-item"), null);
    await page.click("#reader h2");
    await page.click('#reader [data-action="archive"]');
    await page.waitForFunction(() => document.querySelector("#status").textContent.startsWith("kontoen har ingen mappe til "));
    assert.equal(await page.textContent("#status"), "kontoen har ingen mappe til archive eller all — opret den på serveren først");
    assert.equal(await toastShown(page), false);
    assert.equal(queued(lunaro, 30), "");
    assert.deepEqual(await rowIds(page), ["row-t30"]);
  });

  test("permanent deletion in the trash takes two clicks within 5 seconds and offers no undo", async () => {
    await page.click('#folders [data-id="5"]');
    await page.waitForSelector("#row-t20");
    await page.click("#row-t20");
    await page.waitForSelector('#reader [data-action="trash"].danger');
    const purge = '#reader [data-action="trash"]';
    assert.equal(await page.textContent(purge), "Slet permanent");
    assert.equal(await page.$('#reader [data-action="archive"]') !== null, true);
    await page.click(purge);
    assert.equal(await page.textContent(purge), "Kan ikke fortrydes. Klik igen");
    assert.match(await page.getAttribute(purge, "class"), /\barmed\b/);
    await page.screenshot({ path: join(shots, "actions-purge-armed.png") });
    // Left alone, the button disarms after 5 seconds and nothing is deleted.
    await page.waitForFunction((s) => document.querySelector(s).textContent === "Slet permanent", purge, { timeout: 8000 });
    assert.doesNotMatch(await page.getAttribute(purge, "class"), /\barmed\b/);
    assert.equal(queued(lunaro, 20), "");

    await page.click(purge);
    await page.click(purge);
    await page.waitForFunction(() => document.querySelector("#status").textContent === "Slettet permanent");
    assert.equal(queued(lunaro, 20), "purge:");
    assert.equal(await toastShown(page), false);
    // The message trashed earlier moved up into the place and is open now.
    await page.waitForFunction(() => document.querySelector("#row-t4")?.getAttribute("aria-selected") === "true");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "(intet emne)");
    await page.click(purge);
    await page.click(purge);
    await page.waitForSelector("#list .list-empty");
    assert.equal(queued(lunaro, 6), "purge:");
    await page.waitForSelector("#reader > .empty");
    assert.equal(await page.textContent("#reader .empty"), "Vælg en besked");
  });

  test("archiving a search hit runs the search again and keeps its text", async () => {
    await openInbox(page);
    await page.fill("#search", "septembertallene");
    await page.waitForSelector("#list .row-snippet mark");
    await page.click("#list [role=option]");
    await page.waitForFunction(() => document.querySelector("#reader .meta")?.textContent === "3 beskeder i samtalen");
    await page.click('.thread-msg[data-id="3"] [data-action="archive"]');
    await page.waitForFunction(() => document.querySelector("#list .list-empty")?.textContent === "Ingen træf.");
    assert.equal(await page.inputValue("#search"), "septembertallene");
    assert.equal(queued(lunaro, 3), "move:4");
    await page.waitForFunction(() => document.querySelector(".undo:not(.hidden) span")?.textContent === "Arkiveret");
    // Escape empties the search first; with nothing else open, it hides the toast.
    await page.keyboard.press("Escape");
    await page.waitForSelector("#list > .group");
    assert.equal(await page.textContent("#reader .empty"), "Vælg en besked");
    assert.equal(await toastShown(page), true);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.querySelector(".undo").classList.contains("hidden"));
    assert.equal(queued(lunaro, 3), "move:4");
  });
});

const servers = join(process.env.LUNARO_SOURCE_DIR, "tests", "servers");

function run(cmd, args, input) {
  const r = spawnSync(cmd, args, { encoding: "utf8", input });
  assert.equal(r.status, 0, `${cmd} ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

function deliver(dovecotDir, email, n, subject) {
  const md = join(dovecotDir, "mail", email, "Maildir");
  writeMaildirMessage(
    md,
    `From: Bo Berg <bo@firma.test>\r\nTo: ${email}\r\nSubject: ${subject}\r\nDate: Mon, 16 Nov 2026 09:30:00 +0000\r\n` +
      `Message-ID: <actions-${n}@firma.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBesked nummer ${n}.\r\n`,
  );
  for (const p of [join(dovecotDir, "mail", email), md]) chmodSync(p, 0o777);
}

describe("operations the synchronisation has given up on", () => {
  const USER = "anna@firma.test";
  const PASSWORD = "rigtig-kode-1234";
  let ca, dovecotDir, lunaro, browser, page;
  before(async () => {
    ca = testCa();
    dovecotDir = join(serverDir("lunaro-dovecot-"), "srv");
    const started = JSON.parse(run("/usr/bin/python3", [join(servers, "dovecot.py"), "start", dovecotDir, ca.dir, `${USER}:${PASSWORD}`]));
    deliver(dovecotDir, USER, 1, "Referat fra mødet");
    deliver(dovecotDir, USER, 2, "Billetter til koncerten");
    run("secret-tool", ["store", "--label=Lunaro", "service", appId, "user", USER], PASSWORD);
    lunaro = await startLunaro();
    sql(lunaro, `INSERT INTO accounts (id, email, host, port, smtp_host) VALUES (1, '${USER}', '127.0.0.1', ${started.tls_port}, '127.0.0.1')`);
    browser = await openBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 860 });
    await page.goto(lunaro.launchUrl);
    // Start-up synchronises the account and lists what it fetched.
    await page.waitForSelector("#list .row");
    await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér");
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    spawnSync("secret-tool", ["clear", "service", appId, "user", USER]);
    if (dovecotDir) {
      spawnSync("/usr/bin/python3", [join(servers, "dovecot.py"), "stop", dovecotDir]);
      rmSync(join(dovecotDir, ".."), { recursive: true, force: true });
    }
    ca?.release();
  });

  test("after a successful synchronisation the status line names the first and counts the rest", async () => {
    assert.equal(await page.$("#folders .account-error"), null);
    // Two moves the server refused five times: the synchronisation no longer retries them.
    sql(
      lunaro,
      "INSERT INTO message_ops (message_id, op, target_mailbox_id, batch, attempts, last_error) " +
        "SELECT m.id, 'move', (SELECT id FROM mailboxes WHERE name = 'Archive'), 1, 5, 'serveren afviste flytningen' " +
        "FROM messages m ORDER BY m.id",
    );
    await page.click("#sync");
    // Read at once: a later store-figures refresh may replace the line.
    const shown = await page.waitForFunction(() => {
      const t = document.querySelector("#status").textContent;
      return t.startsWith("Kunne ikke udføres — ") ? t : null;
    });
    assert.match(await shown.jsonValue(), /^Kunne ikke udføres — (Referat fra mødet|Billetter til koncerten): serveren afviste flytningen \(\+1 mere\)$/);
    assert.equal(sql(lunaro, "SELECT count(*) FROM message_ops WHERE attempts >= 5"), "2");
    await page.screenshot({ path: join(shots, "actions-failed-ops.png") });
  });
});
