// A synchronisation the user asks for while another of the same account runs, and a folder whose
// mail lives on this machine only, in Debian's chromium against `lunaro --no-window` and a private
// Dovecot. The account reaches the server through a proxy whose gate the test holds shut, so that
// another page's run is under way, and waits, for as long as the test needs it to.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { callInPage, openBrowser, startLunaro } from "./lunaro.mjs";
import { shots } from "./fixtures.mjs";
import { openWithAccounts, startDovecot, statusLog, waitIdle, waitStatus } from "./sync-support.mjs";

const EMAIL = "anna@firma.test";
const PASSWORD = "hemmelig-test";
const servers = join(process.env.LUNARO_SOURCE_DIR, "tests", "servers");

// tests/servers/gate_proxy.py in front of the Dovecot: its commands are answered once they hold,
// and the connections it has accepted are counted.
async function startGate(targetPort) {
  const proc = spawn("/usr/bin/python3", [join(servers, "gate_proxy.py"), String(targetPort)], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: proc.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(Number(line)));
    proc.once("exit", (code) => reject(new Error(`gate_proxy.py ended with ${code}`)));
  });
  let accepted = 0;
  const waiting = [];
  lines.on("line", (line) => {
    const m = /^accepted (\d+)$/.exec(line);
    if (m) accepted = Number(m[1]);
    for (const w of [...waiting]) {
      if (w.done(line)) {
        waiting.splice(waiting.indexOf(w), 1);
        w.resolve();
      }
    }
  });
  const until = (what, done) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the proxy never said ${what}`)), 20000);
      waiting.push({ done, resolve: () => (clearTimeout(timer), resolve()) });
    });
  return {
    port,
    accepted: () => accepted,
    command(c) {
      const answered = until(`done ${c}`, (line) => line === `done ${c}`);
      proc.stdin.write(`${c}\n`);
      return answered;
    },
    connections(n) {
      return accepted >= n ? Promise.resolve() : until(`accepted ${n}`, () => accepted >= n);
    },
    stop() {
      if (proc.exitCode !== null) return Promise.resolve();
      const ended = new Promise((r) => proc.once("exit", r));
      proc.stdin.end();
      proc.kill("SIGTERM");
      return ended;
    },
  };
}

describe("a synchronisation already under way", () => {
  let dovecot, gate, lunaro, browser, page;
  before(async () => {
    dovecot = startDovecot([[EMAIL, PASSWORD]]);
    for (let i = 1; i <= 3; i++) dovecot.deliver(EMAIL, "INBOX", `Ugebrev ${i}`, `Indhold ${i}.`, (4 - i) * 3600);
    dovecot.makeFolder(EMAIL, "Drafts");
    gate = await startGate(dovecot.port);
    lunaro = await startLunaro();
    browser = await openBrowser();
    page = await openWithAccounts(browser, lunaro, dovecot, [[EMAIL, PASSWORD]], gate.port);
    await waitStatus(page, /^3 hentet på \d+\.\d s$/);
    await waitIdle(page);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    await gate?.stop();
    dovecot?.stop();
  });

  test("Synkronisér waits for another page's run, tells the 80 new mails it fetched, and runs after it", async () => {
    await gate.command("hold");
    const before = gate.accepted();
    // Another page of the same program starts the account's run; it holds the account once its
    // connection is on its way to the server.
    const other = callInPage(page, [["sync_account", { accountId: 1 }]]);
    await gate.connections(before + 1);
    for (let i = 1; i <= 80; i++) dovecot.deliver(EMAIL, "INBOX", `Nyhed ${i}`, `Nyt nummer ${i}.`);
    const shownBefore = (await statusLog(page)).length;
    await page.click("#sync");
    await waitStatus(page, /^venter på synkroniseringen, der allerede er i gang…$/);
    assert.deepEqual(await page.$eval("#sync", (b) => [b.disabled, b.textContent]), [true, "Synkroniserer…"]);
    await page.screenshot({ path: join(shots, "sync-waiting-for-running.png") });
    await gate.command("release");
    const answered = await other;
    assert.equal(answered.replies[0].ok, true, JSON.stringify(answered.replies[0]));
    assert.equal(answered.replies[0].value.new_subjects.length, 80);
    await waitStatus(page, /^80 nye på \d+\.\d s$/);
    await waitIdle(page);
    // The click's own run connected once the other had let go of the account.
    assert.ok(gate.accepted() >= before + 2, `connections: ${gate.accepted()}`);
    const since = (await statusLog(page)).slice(shownBefore);
    assert.ok(!since.some((s) => /ingen ny post|allerede i gang med kontoen/.test(s)), since.join(" | "));
    assert.equal(await page.textContent("#reader table.report td"), "80 hentet, 80 gemt");
    await page.waitForFunction(() => document.querySelectorAll("#list .row").length === 83);
    await page.screenshot({ path: join(shots, "sync-waited-report.png") });
  });

  test("Kladder whose server folder is empty shows the drafts kept here and is not called empty", async () => {
    const saved = await callInPage(page, [["save_draft", { draft: {
      id: null, account_id: 1, to_addrs: "bo@kunde.test", cc_addrs: "", bcc_addrs: "", subject: "Tilbud til Bo",
      body: "Hej Bo, her er tilbuddet.", in_reply_to: "", refs: "", attachments: [],
    } }]]);
    assert.equal(saved.replies[0].ok, true, JSON.stringify(saved.replies[0]));
    const shownBefore = (await statusLog(page)).length;
    await page.click('#folders .folder.unsynced:has(.folder-name:text-is("Kladder"))');
    await waitStatus(page, /^Intet nyt i Kladder$/);
    await page.waitForFunction(() => [...document.querySelectorAll("#list .row-subject")].some((e) => e.textContent === "Tilbud til Bo"));
    const since = (await statusLog(page)).slice(shownBefore);
    assert.ok(!since.includes("Ingen post i Kladder"), since.join(" | "));
    assert.equal(await page.$$eval("#list .list-empty", (els) => els.length), 0);
    await page.screenshot({ path: join(shots, "sync-drafts-folder.png") });
  });
});
