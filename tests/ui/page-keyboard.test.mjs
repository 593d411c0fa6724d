// The main view from the keyboard, in Debian's chromium against `lunaro --no-window` over the
// fixture database: list keys, the reader's buttons pressed by their keys, Escape closing one
// layer at a time, the Shortcuts dialog and the diagnostics report saved through the save dialog.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { openBrowser, startLunaro } from "./lunaro.mjs";
import { seed, shots } from "./fixtures.mjs";

const selectedRow = (page) => page.getAttribute("#list", "aria-activedescendant");
const readerTitle = (page) => page.$eval("#reader", (r) => r.querySelector("h2")?.textContent ?? r.textContent);

// Presses a key and tells whether the page suppressed its default action (seen by a window
// listener, which runs after the document's).
async function press(page, key) {
  await page.evaluate(() => {
    window.__prevented = null;
    window.addEventListener("keydown", (e) => (window.__prevented = e.defaultPrevented), { once: true });
  });
  await page.keyboard.press(key);
  return page.evaluate(() => window.__prevented);
}

describe("the keyboard", () => {
  let lunaro, browser, page, report, fifo;
  before(async () => {
    lunaro = await startLunaro(["--test-dialogs", "{root}/dialogs.json"], (root) => {
      report = join(root, "rapport.txt");
      // What another user may plant in a shared folder: nobody ever reads it.
      fifo = join(root, "kanal.txt");
      const made = spawnSync("/usr/bin/mkfifo", [fifo], { encoding: "utf8" });
      assert.equal(made.status, 0, made.stderr);
      writeFileSync(join(root, "dialogs.json"), JSON.stringify([report, null, join(root, "mangler", "rapport.txt"), fifo]));
    });
    seed(lunaro, "fixture-one.sql");
    browser = await openBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 860 });
    await page.goto(lunaro.launchUrl);
    await page.waitForSelector("#list .row");
    // The fixture's server does not exist: start-up's synchronisation ends with an error card.
    await page.waitForSelector("#folders .account-error");
    await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér" && !document.querySelector("#sync").disabled);
    await page.click("#folders .account-error button:last-child");
    await page.waitForFunction(() => document.querySelectorAll("#folders .account-error").length === 0);
    await page.waitForFunction(() => [...document.querySelectorAll("#list .row")].map((r) => r.id).join(" ") === "row-t2 row-t1 row-t3 row-t4");
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
  });

  test("with nothing selected k and Enter open the last row; j opens the first and stops on the last", async () => {
    // Each key waits for its row to be open in the reader, so no open is still on its way.
    const opened = (row, title) =>
      page.waitForFunction(([r, t]) => document.querySelector("#list").getAttribute("aria-activedescendant") === r && document.querySelector("#reader h2")?.textContent === t, [row, title]);
    const closed = async () => {
      await page.keyboard.press("Escape");
      await page.waitForSelector("#reader > .empty");
    };
    await page.focus("#list");
    assert.equal(await press(page, "k"), true);
    await opened("row-t4", "(intet emne)");
    await closed();
    assert.equal(await press(page, "Enter"), true);
    await opened("row-t4", "(intet emne)");
    await closed();
    await page.keyboard.press("j");
    await opened("row-t2", "Frokost på fredag");
    for (const [row, title] of [["row-t1", "Sv: Kvartalsrapport for tredje kvartal"], ["row-t3", "Nyhedsbrev: Ugens tilbud"], ["row-t4", "(intet emne)"]]) {
      await page.keyboard.press("j");
      await opened(row, title);
    }
    // Past the last row the last row is opened again.
    await page.evaluate(() => document.getElementById("reader").replaceChildren());
    await page.keyboard.press("j");
    await opened("row-t4", "(intet emne)");
    // Ctrl, Alt or Meta with a key is not this handler's.
    assert.equal(await press(page, "Control+k"), false);
    assert.equal(await selectedRow(page), "row-t4");
    await closed();
  });

  test("u presses the shown message's read button; keys whose button is missing or disabled are left alone", async () => {
    await page.click("#row-t2");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Frokost på fredag");
    await page.waitForFunction(() => !document.querySelector("#row-t2").classList.contains("unread"));
    assert.equal(await page.textContent('#reader [data-action="seen"]'), "Markér ulæst");
    assert.equal(await press(page, "u"), true);
    await page.waitForFunction(() => document.querySelector('#reader [data-action="seen"]').textContent === "Markér læst");
    await page.waitForFunction(() => document.querySelector("#row-t2").classList.contains("unread"));
    await page.keyboard.press("u");
    await page.waitForFunction(() => !document.querySelector("#row-t2").classList.contains("unread"));
    // A key whose button the reader shows disabled does nothing and keeps its default action.
    for (const key of ["s", "Shift+S", "v", "a", "f", "Delete"]) {
      const action = { s: "reply", "Shift+S": "reply-all", v: "forward", a: "archive", f: "move", Delete: "trash" }[key];
      const disabled = await page.$eval(`#reader [data-action="${action}"]`, (b) => b.disabled);
      if (disabled) assert.equal(await press(page, key), false, key);
    }
    // Outside the message list and reader there is no button to press.
    await page.keyboard.press("Escape");
    await page.waitForSelector("#reader > .empty");
    assert.equal(await press(page, "s"), false);
  });

  test("n presses Skriv; / goes to the search field without typing, where / and ? are typed", async () => {
    await page.evaluate(() => {
      window.__composeClicks = 0;
      document.getElementById("compose").addEventListener("click", () => window.__composeClicks++);
    });
    await page.focus("#list");
    assert.equal(await press(page, "n"), true);
    assert.equal(await page.evaluate(() => window.__composeClicks), 1);
    // The new mail's form, where the page draws one, is closed again by Escape.
    if (await page.$('#reader .compose [data-action="close"]')) {
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => !document.querySelector("#reader .compose"));
    }
    await page.fill("#search", "gammel");
    await page.focus("#list");
    assert.equal(await press(page, "/"), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "search");
    assert.deepEqual(await page.$eval("#search", (s) => [s.value, s.selectionStart, s.selectionEnd]), ["gammel", 0, 6]);
    await page.keyboard.type("?/");
    assert.equal(await page.inputValue("#search"), "?/");
    assert.equal(await page.$$eval("dialog[open]", (d) => d.length), 0);
  });

  test("Escape empties the search first, then closes the open message", async () => {
    await page.fill("#search", "smørre");
    await page.waitForFunction(() => document.querySelector("#list .row-snippet mark")?.textContent === "smørrebrød");
    await page.click("#list .row");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Frokost på fredag");
    await page.focus("#search");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.querySelectorAll("#list > .group").length === 4);
    assert.equal(await page.inputValue("#search"), "");
    assert.notEqual(await page.evaluate(() => document.activeElement.id), "search");
    assert.equal(await readerTitle(page), "Frokost på fredag");
    // Blank search text is no layer of its own. (In the focused field Escape's default action,
    // which is left alone, would empty it.)
    await page.fill("#search", "   ");
    await page.focus("#list");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#reader > .empty");
    assert.equal(await page.inputValue("#search"), "   ");
    await page.fill("#search", "");
    await page.waitForFunction(() => document.querySelectorAll("#list > .group").length === 4);
  });

  test("Escape closes a shown folder menu before anything else", async () => {
    await page.click("#row-t1");
    await page.waitForSelector("#reader .thread-msg");
    await page.click('#folders [data-id="4"]', { button: "right" });
    await page.waitForSelector(".menu");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".menu"));
    assert.equal(await page.textContent("#reader h2"), "Sv: Kvartalsrapport for tredje kvartal");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#reader > .empty");
  });

  test("with the compose form open, Escape closes a shown menu first and the form next", async () => {
    await page.click("#compose");
    await page.waitForSelector('#reader .compose [data-action="close"]');
    await page.click('#folders [data-id="4"]', { button: "right" });
    await page.waitForSelector(".menu");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".menu"));
    assert.notEqual(await page.$("#reader .compose"), null);
    // Also from a text field of the form.
    await page.focus("#reader .compose input");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("#reader .compose"));
  });

  test("f opens the move menu on its first item and Escape gives focus back; a archives, and Escape closes the message before the toast", async () => {
    await page.click("#row-t3");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Nyhedsbrev: Ugens tilbud");
    await page.focus("#list");
    assert.equal(await press(page, "f"), true);
    await page.waitForSelector(".menu .menu-item");
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains("menu-item")), true);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".menu"));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.action), "move");
    assert.equal(await page.textContent("#reader h2"), "Nyhedsbrev: Ugens tilbud");
    // "a" presses Arkivér: the row goes, its place opens the next row, and the undo toast shows.
    await page.focus("#list");
    assert.equal(await press(page, "a"), true);
    await page.waitForFunction(() => !document.querySelector("#row-t3") && document.querySelector(".undo:not(.hidden) span")?.textContent === "Arkiveret");
    await page.waitForFunction(() => document.querySelector("#list").getAttribute("aria-activedescendant") === "row-t4" && document.querySelector("#reader h2")?.textContent === "(intet emne)");
    // Escape closes the open message first, and only then the toast.
    await page.keyboard.press("Escape");
    await page.waitForSelector("#reader > .empty");
    assert.equal(await page.$eval(".undo", (t) => t.classList.contains("hidden")), false);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.querySelector(".undo").classList.contains("hidden"));
  });

  test("the ? button and key open the Shortcuts dialog; keys belong to it while it is open", async () => {
    await page.click("#shortcuts");
    await page.waitForSelector("dialog.shortcuts[open]");
    assert.equal(await page.getAttribute("dialog.shortcuts", "aria-label"), "Tastaturgenveje");
    assert.equal(await page.textContent("dialog.shortcuts h2"), "Tastaturgenveje");
    const rows = await page.$$eval("dialog.shortcuts tr", (trs) => trs.map((tr) => [tr.querySelector("th").textContent, tr.querySelector("th").scope, tr.querySelector("td").textContent]));
    assert.equal(rows.length, 15);
    assert.deepEqual(rows[0], ["j  ·  ↓", "row", "Næste besked"]);
    assert.deepEqual(rows[14], ["?", "row", "Denne oversigt"]);
    const version = await page.textContent("#version");
    assert.notEqual(version, "");
    assert.equal(await page.textContent("dialog.shortcuts .shortcuts-version"), `Lunaro ${version}`);
    assert.equal(await page.getAttribute("dialog.shortcuts .shortcuts-foot button", "title"), "En rapport til fejlmeldinger — uden mailindhold og adgangskoder");
    await page.screenshot({ path: join(shots, "keyboard-shortcuts-dialog.png") });
    // The list behind the modal dialog does not move.
    await page.keyboard.press("j");
    assert.equal(await selectedRow(page), null);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("dialog.shortcuts").open);
    await page.focus("#list");
    assert.equal(await press(page, "?"), true);
    await page.waitForSelector("dialog.shortcuts[open]");
    assert.equal(await page.$$eval("dialog.shortcuts", (d) => d.length), 1);
    await page.click("dialog.shortcuts > button");
    await page.waitForFunction(() => !document.querySelector("dialog.shortcuts").open);
  });

  test("Gem diagnose… saves the report where the dialog says, is silent when cancelled, reports a failed write and refuses a FIFO", async () => {
    await page.click("#shortcuts");
    await page.click("dialog.shortcuts .shortcuts-foot button");
    await page.waitForFunction((p) => document.getElementById("status").textContent === `Diagnosen er gemt i ${p}`, report);
    assert.ok(existsSync(report));
    const text = readFileSync(report, "utf8");
    assert.match(text, /^Lunaro-diagnose/);
    assert.ok(!text.includes("anna@firma.test"));
    assert.equal(await page.$eval("dialog.shortcuts", (d) => d.open), true);
    // Cancelled: nothing changes.
    await page.click("dialog.shortcuts .shortcuts-foot button");
    await page.click("dialog.shortcuts .shortcuts-foot button");
    await page.waitForFunction(() => /kunne ikke skrive /.test(document.getElementById("status").textContent));
    assert.match(await page.textContent("#status"), /^Lunaro kunne ikke læse eller skrive på din egen maskine\..* \(kunne ikke skrive .*mangler\/rapport\.txt: /);
    await page.screenshot({ path: join(shots, "keyboard-diagnostics-failed.png") });
    // A FIFO answered by the dialog is refused at once, and the program goes on answering.
    await page.click("dialog.shortcuts .shortcuts-foot button");
    await page.waitForFunction((p) => document.getElementById("status").textContent.endsWith(`en enhed eller en kanal: ${p})`), fifo);
    assert.equal(await page.textContent("#status"),
      `Lunaro gemmer kun i almindelige filer. Gem igen, og vælg en fil eller et nyt navn i dialogen. (der kan kun gemmes i en almindelig fil, ikke i en mappe, en enhed eller en kanal: ${fifo})`);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("dialog.shortcuts").open);
    await page.click("#row-t2");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Frokost på fredag");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#reader > .empty");
  });

  test("Enter on a focused button presses it instead of opening a row", async () => {
    await page.focus('#folders [data-id="3"]');
    assert.equal(await press(page, "Enter"), false);
    await page.waitForFunction(() => document.querySelector('#folders [data-id="3"]').getAttribute("aria-current") === "true");
    assert.equal(await selectedRow(page), null);
  });

  test("Delete in the trash arms Slet permanent; a second Delete within the five seconds deletes", async () => {
    const r = spawnSync("/usr/bin/sqlite3", ["-cmd", ".timeout 5000", join(lunaro.dataDir, "lunaro.db"),
      "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id) " +
      "VALUES (20, 1, 5, 1, 'Gammelt tilbud', 'Butikken', 'nyt@butik.test', strftime('%s','now') - 86400*60, 1, 'Udløbet.', 'anna@firma.test', '<g1@butik.test>', 20)"], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    await page.click('#folders [data-id="5"]');
    await page.click("#list .row");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Gammelt tilbud");
    await page.focus("#list");
    assert.equal(await press(page, "Delete"), true);
    await page.waitForFunction(() => document.querySelector('#reader [data-action="trash"]').classList.contains("armed"));
    assert.equal(await page.$$eval("#list .row", (rows) => rows.length), 1);
    // Every text the status line shows from here: the trash's own first synchronisation, asked
    // for by the click above, fails for want of a password and may write its error over the
    // outcome before a slow run reads it.
    await page.evaluate(() => {
      const status = document.getElementById("status");
      window.__purgeStatus = [];
      new MutationObserver(() => window.__purgeStatus.push(status.textContent)).observe(status, { subtree: true, childList: true, characterData: true });
    });
    assert.equal(await press(page, "Delete"), true);
    await page.waitForSelector("#list .list-empty");
    await page.waitForFunction(() => window.__purgeStatus.includes("Slettet permanent"));
  });
});
