// The main view as a person sees it, in Debian's chromium against `lunaro --no-window` over a
// database the test fills: folders, lists, conversations, search, selection; screenshots are
// saved beside the build for a person to look at.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { openBrowser, startLunaro } from "./lunaro.mjs";
import { seed, shots, sql } from "./fixtures.mjs";

// The page synchronises every account at start; the fixture's servers do not exist, so each
// account ends with an error card, which the test checks and then hides.
async function openPage(browser, lunaro, accounts) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 860 });
  await page.goto(lunaro.launchUrl);
  await page.waitForSelector("#app:not(.hidden)");
  await page.waitForSelector("#list .row");
  await page.waitForFunction((n) => document.querySelectorAll("#folders .account-error").length === n, accounts);
  await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér");
  assert.equal(await page.getAttribute("#folders .account-error", "role"), "alert");
  for (let i = 0; i < accounts; i++) await page.click("#folders .account-error button:last-child");
  await page.waitForFunction(() => document.querySelectorAll("#folders .account-error").length === 0);
  return page;
}

const folderTexts = (page) =>
  page.$$eval("#folders > :not(.account-error)", (els) =>
    els.map((e) => (e.classList.contains("account-heading") ? `# ${e.textContent}` : e.querySelector(".folder-name")?.textContent + (e.querySelector(".folder-count")?.textContent ? ` ${e.querySelector(".folder-count").textContent}` : ""))),
  );

describe("one account", () => {
  let lunaro, browser, page;
  before(async () => {
    lunaro = await startLunaro();
    seed(lunaro, "fixture-one.sql");
    browser = await openBrowser();
    page = await openPage(browser, lunaro, 1);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
  });

  test("folders in role order with their unread counts; the inbox is shown", async () => {
    assert.deepEqual(await folderTexts(page), ["Fokus", "Indbakke 2", "Kladder", "Sendt", "Arkiv", "Papirkurv", "2026"]);
    assert.equal(await page.getAttribute('#folders [data-id="1"]', "aria-current"), "true");
    assert.equal(await page.getAttribute('#folders [data-id="6"]', "class"), "folder unsynced");
    assert.match(await page.getAttribute('#folders [data-id="3"]', "title"), /^Henter historik: 1 af 40 \(3 %\)$/);
    assert.equal(await page.isHidden("#scope-label"), true);
    assert.equal(await page.textContent("#remove"), "Fjern konto");
    // Start-up's synchronisation failed (the fixture's account has no password stored): its one-line text stays.
    assert.match(await page.textContent("#status"), /^Adgangskoden til kontoen er ikke gemt i nøgleringen\. .*\(ingen adgangskode gemt for anna@firma\.test — ingen post i nøgleringen\)$/);
  });

  test("conversations are grouped, newest first, with counts and folder badges", async () => {
    const rows = await page.$$eval("#list > .group > .row", (els) =>
      els.map((e) => [e.querySelector(".row-from").textContent, e.querySelector(".row-subject").textContent, e.classList.contains("unread")]),
    );
    assert.deepEqual(rows[0], ["Søren Ærø", "Frokost på fredag", true]);
    assert.equal(rows[1][1], "Sv: Kvartalsrapport for tredje kvartal 📎");
    assert.equal(rows[1][2], true);
    assert.equal(await page.textContent("#row-t1 .row-count"), "2");
    assert.ok(rows.some((r) => r[1] === "(intet emne)" && r[0] === "ukendt@afsender.test"));
    await page.screenshot({ path: join(shots, "main-one-account.png") });
  });

  test("opening a conversation shows every message and marks it read", async () => {
    await page.click("#row-t1");
    await page.waitForSelector("#reader .thread-msg");
    assert.equal(await page.textContent("#reader h2"), "Sv: Kvartalsrapport for tredje kvartal");
    assert.equal(await page.textContent("#reader .meta"), "3 beskeder i samtalen");
    const open = await page.$$eval("#reader .thread-msg", (els) => els.map((e) => [Number(e.dataset.id), e.classList.contains("open")]));
    assert.deepEqual(open, [[3, true], [2, false], [1, false]]);
    assert.equal(await page.textContent('.thread-msg[data-id="2"] .row-folder'), "Sendt");
    await page.waitForFunction(() => !document.querySelector("#row-t1").classList.contains("unread"));
    await page.waitForFunction(() => document.querySelector('#folders [data-id="1"] .folder-count').textContent === "1");
    assert.equal(sql(lunaro, "SELECT seen FROM messages WHERE id = 3"), "1");
    assert.equal(await page.getAttribute("#list", "aria-activedescendant"), "row-t1");
    await page.click('.thread-msg[data-id="1"] .thread-msg-head');
    await page.waitForSelector('.thread-msg[data-id="1"].open .body');
    assert.match(await page.textContent('.thread-msg[data-id="1"] .body'), /Tallene for september/);
    await page.screenshot({ path: join(shots, "main-conversation-open.png") });
  });

  test("selection follows the clicked row and survives a reload of the list", async () => {
    const rowOrder = () => page.$$eval("#list .row", (rows) => rows.map((r) => r.id).join(" "));
    const newest = await rowOrder();
    await page.click("#row-t2");
    await page.waitForSelector('#reader .body');
    assert.equal(await page.getAttribute("#list", "aria-activedescendant"), "row-t2");
    assert.equal(await page.getAttribute("#row-t1", "aria-selected"), "false");
    await page.selectOption("#sort", "oldest");
    await page.waitForFunction(() => document.querySelector("#list > .group:last-child .row-subject").textContent === "Frokost på fredag");
    assert.equal(await page.getAttribute("#row-t2", "aria-selected"), "true");
    await page.selectOption("#sort", "newest");
    // The next test's keys move from this order, so it must be on screen before they are pressed.
    await page.waitForFunction((want) => [...document.querySelectorAll("#list .row")].map((r) => r.id).join(" ") === want, newest);
  });

  test("the keyboard moves the selection, and the list names the selected row", async () => {
    await page.focus("#list");
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.querySelector("#list").getAttribute("aria-activedescendant") === "row-t1");
    await page.keyboard.press("j");
    await page.waitForFunction(() => document.querySelector("#list").getAttribute("aria-activedescendant") === "row-t3");
    // The conversation opened by the first key may still be on screen: wait for the second one's.
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Nyhedsbrev: Ugens tilbud");
    await page.waitForSelector("#reader .body");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#reader > .empty");
    assert.equal(await page.getAttribute("#list", "aria-activedescendant"), null);
  });

  test("search finds Danish words, folds accents, and highlights hits as text", async () => {
    await page.fill("#search", "cafe");
    await page.waitForSelector("#list .row-snippet mark");
    assert.equal(await page.textContent("#list .row-snippet mark"), "caféen");
    assert.match(await page.textContent("#status"), /^1 træf · \d+ ms$/);
    await page.fill("#search", "smørre");
    await page.waitForFunction(() => document.querySelector("#list .row-snippet mark")?.textContent === "smørrebrød");
    await page.fill("#search", "zzzingenting");
    await page.waitForSelector("#list .list-empty");
    assert.equal(await page.textContent("#list .list-empty"), "Ingen træf.");
    await page.fill("#search", "");
    await page.waitForSelector("#list > .group");
  });

  test("a search with more matches than it shows says these are its best 200, not how many match", async () => {
    sql(
      lunaro,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 270) " +
        "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, thread_id) " +
        "SELECT 1000 + i, 1, 4, 1000 + i, 'Faktura ' || i, 'Bogholderiet', 'bogholderi@kunde.test', strftime('%s','now') - i * 3600, 1, " +
        "'Fakturanummer ' || i || ' er betalt.', 1000 + i FROM n",
    );
    try {
      await page.fill("#search", "fakturanummer");
      await page.waitForFunction(() => document.querySelectorAll("#list [role=option]").length === 200);
      assert.match(await page.textContent("#status"), /^De 200 bedste træf · \d+ ms$/);
      // The rows fade in one after another: the picture waits until they stand.
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
      await page.screenshot({ path: join(shots, "search-capped.png") });
    } finally {
      sql(lunaro, "DELETE FROM messages WHERE id > 1000");
      await page.fill("#search", "");
      await page.waitForSelector("#list > .group");
    }
  });

  test("the drafts folder lists drafts above its mail; a never-fetched folder says so", async () => {
    await page.click('#folders [data-id="2"]');
    await page.waitForSelector("#list .row.draft");
    assert.equal(await page.textContent("#list .row.draft .row-from"), "(ingen modtager)");
    assert.equal(await page.getAttribute("#list .row.draft", "id"), "row-t-1");
    await page.click('#folders [data-id="6"]');
    await page.waitForSelector("#list .list-empty");
    assert.equal(await page.textContent("#list .list-empty"), "Mappen er ikke hentet endnu.");
  });
});

describe("two accounts", () => {
  let lunaro, browser, page;
  before(async () => {
    lunaro = await startLunaro();
    seed(lunaro, "fixture-one.sql", "fixture-two.sql");
    browser = await openBrowser();
    page = await openPage(browser, lunaro, 2);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
  });

  test("opens on the unified inbox with both accounts' mail and their badges", async () => {
    const folders = await folderTexts(page);
    assert.deepEqual(folders.slice(0, 3), ["Fokus", "Samlet indbakke 3", "# anna@firma.test"]);
    assert.ok(folders.includes("# bo@andet.test"));
    assert.equal(await page.getAttribute("#folders .unified", "aria-current"), "true");
    const badges = await page.$$eval("#list > .group > .row .row-account", (els) => els.map((e) => e.textContent));
    assert.ok(badges.includes("anna") && badges.includes("bo"), badges.join());
    assert.equal(await page.isHidden("#scope-label"), false);
    assert.equal(await page.isDisabled("#scope"), true);
    assert.equal(await page.textContent("#remove"), "Fjern anna");
    await page.screenshot({ path: join(shots, "main-two-accounts.png") });
  });

  test("a search in the unified inbox covers every account", async () => {
    await page.fill("#search", "søen");
    await page.waitForSelector("#list .row-snippet mark");
    assert.match(await page.textContent("#status"), /^1 træf i alle konti · \d+ ms$/);
    await page.fill("#search", "");
    await page.waitForFunction(() => !document.querySelector("#list .row-snippet mark") && document.querySelector("#list > .group"));
  });

  test("the remove button arms on the first click and names the account", async () => {
    await page.click('#folders [data-id="7"]');
    await page.waitForFunction(() => document.querySelector("#remove").textContent === "Fjern bo");
    await page.click("#remove");
    assert.equal(await page.textContent("#remove"), "Fjern bo@andet.test? Klik igen");
    assert.match(await page.getAttribute("#remove", "class"), /armed/);
  });
});
