// The focus runs' events as the page shows them, in Debian's chromium against `lunaro --no-window`
// and the fake focus service over the fixture database: a successful run (focus-updated) refreshes
// the Fokus entry and says so; a run refused for an expired access (focus-failed) leaves the Focus
// view on its activation screen, without a status text.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { callInPage, openBrowser, startLunaro } from "./lunaro.mjs";
import { shots } from "./fixtures.mjs";
import { startFakeFocus, statusLog } from "./sync-support.mjs";

const here = new URL(".", import.meta.url).pathname;

const INVITE = "PILOT-2026-SYNC";

describe("focus events", () => {
  let fake, lunaro, browser, page;
  before(async () => {
    fake = await startFakeFocus(INVITE, "enhed-token-sync");
    process.env.LUNARO_AI_API_URL = fake.base;
    try {
      lunaro = await startLunaro();
    } finally {
      delete process.env.LUNARO_AI_API_URL;
    }
    const r = spawnSync("/usr/bin/sqlite3", ["-bail", "-cmd", ".timeout 5000", join(lunaro.dataDir, "lunaro.db"), `.read ${join(here, "fixture-one.sql")}`], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    browser = await openBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 860 });
    await page.addInitScript(() => {
      window.__status = [];
      new MutationObserver(() => {
        const s = document.getElementById("status");
        if (s && s.textContent !== window.__status[window.__status.length - 1]) window.__status.push(s.textContent);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.goto(lunaro.launchUrl);
    await page.waitForSelector("#list .row");
    // The fixture's mail server does not exist: start-up's synchronisation ends with an error card.
    await page.waitForSelector("#folders .account-error");
    await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér" && !document.querySelector("#sync").disabled);
    await page.click("#folders .account-error button:last-child");
    await page.waitForFunction(() => !document.querySelector("#folders .account-error"));
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    await fake?.stop();
  });

  test("a successful run refreshes the Fokus entry's count and says so", async () => {
    assert.equal(await page.textContent("#folders .focus-folder .folder-count"), "");
    // Activated over the page's own transport: the back end starts a run, and its event does the rest.
    const r = await callInPage(page, [["activate_focus", { inviteCode: INVITE }]]);
    assert.equal(r.replies[0].ok, true, JSON.stringify(r.replies[0]));
    await page.waitForFunction(() => document.getElementById("status").textContent === "Fokus er opdateret", null, { timeout: 20000 });
    await page.waitForFunction(() => document.querySelector("#folders .focus-folder .folder-count").textContent !== "");
    await page.screenshot({ path: join(shots, "sync-focus-updated.png") });
  });

  test("a run refused for an expired access shows the activation screen in the Focus view and writes nothing", async () => {
    await page.click("#folders .focus-folder");
    await page.waitForSelector("#list .focus-card");
    const before = (await statusLog(page)).length;
    // A correction starts a run, which brings its feedback to the service; the service refuses it.
    fake.script([0, 1, 2].map(() => ({ status: 401, body: JSON.stringify({ error: "token udløbet" }) })));
    const r = await callInPage(page, [["correct_focus_item", { accountId: 1, threadId: 2, state: "waiting" }]]);
    assert.equal(r.replies[0].ok, true, JSON.stringify(r.replies[0]));
    await page.waitForSelector("#list .focus-activation", { timeout: 20000 });
    const status = await statusLog(page);
    assert.ok(!status.slice(before).some((s) => /Fokus/.test(s)), status.slice(before).join(" | "));
    assert.equal(await page.textContent("#folders .focus-folder .folder-count"), "");
    await page.screenshot({ path: join(shots, "sync-focus-failed.png") });
  });
});
