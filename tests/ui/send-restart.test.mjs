// A mail whose program ends mid-send, in Debian's chromium against `lunaro --no-window`, with a
// real Dovecot, the scripted SMTP server (tests/servers/fake_smtp.py) and the app password in the
// session's real keyring. The program is quit (SIGTERM, as quitting it does) while the server
// holds its answer to the whole mail, and started again on the same data folder with new keys.
// It runs on a network of its own (tests/servers/public-network.sh), so that the new run takes the
// port the page's stream goes back to, whatever other programs of this user run beside it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { callInPage, openBrowser, startLunaro } from "./lunaro.mjs";
import { serverDir, shots, startServer, testCa, waitFor } from "./fixtures.mjs";

const servers = new URL("../servers/", import.meta.url).pathname;
const email = "anna@example.test";
const password = "stole-og-borde-42";

describe("a send cut by the end of the program", () => {
  let ca, dovecot, fakeDir, record, fake, lunaro, browser;
  const events = () =>
    existsSync(record) ? readFileSync(record, "utf8").split("\n").filter((l) => l !== "").map((l) => JSON.parse(l)) : [];
  const count = (event) => events().filter((e) => e.event === event).length;
  const script = (s) => writeFileSync(`${record}.script`, JSON.stringify(s));
  const sql = (query) => {
    const r = spawnSync("/usr/bin/sqlite3", ["-cmd", ".timeout 5000", join(lunaro.dataDir, "lunaro.db"), query], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.trim();
  };

  before(async () => {
    ca = testCa();
    dovecot = join(serverDir("lunaro-dovecot-"), "srv");
    const run = spawnSync("/usr/bin/python3", [join(servers, "dovecot.py"), "start", dovecot, ca.dir, `${email}:${password}`], { encoding: "utf8" });
    assert.equal(run.status, 0, run.stderr);
    const ports = JSON.parse(run.stdout);
    // The inbox and the drafts folder (shown as Kladder), writable by the mail server's own user.
    const maildir = join(dovecot, "mail", email, "Maildir");
    for (const folder of [maildir, join(maildir, ".Drafts")]) {
      for (const sub of ["cur", "new", "tmp"]) mkdirSync(join(folder, sub), { recursive: true });
      for (let p = join(folder, "cur"); p.startsWith(join(dovecot, "mail")); p = join(p, "..")) chmodSync(p, 0o777);
    }
    fakeDir = serverDir("lunaro-fakesmtp-");
    record = join(fakeDir, "record.jsonl");
    fake = await startServer(["/usr/bin/python3", join(servers, "fake_smtp.py"), join(ca.dir, "server.crt"), join(ca.dir, "server.key"), record]);
    lunaro = await startLunaro();
    browser = await openBrowser();
    const page = await browser.context.newPage();
    await page.goto(lunaro.launchUrl);
    await page.waitForSelector("#setup:not(.hidden)");
    const { replies } = await callInPage(page, [
      ["add_account", { email, host: "127.0.0.1", port: ports.tls_port, mailbox: "INBOX", smtpHost: "127.0.0.1", smtpPort: fake.info.port, password }],
    ]);
    assert.equal(replies[0].ok, true, JSON.stringify(replies[0]));
    await page.close();
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    fake?.proc.kill();
    if (dovecot) spawnSync("/usr/bin/python3", [join(servers, "dovecot.py"), "stop", dovecot]);
    ca?.release();
    for (const d of [dovecot && join(dovecot, ".."), fakeDir]) if (d) rmSync(d, { recursive: true, force: true });
  });

  test("the page that lost the program says so, and the draft is maybe sent in a page of the next run, sent again only when asked twice", async () => {
    const lost =
      "Lunaro blev lukket eller genstartet, mens mailen blev sendt, og denne side kan ikke længere nå det. " +
      "Mailen er måske sendt. Åbn Lunaro igen, og se under Kladder, om kladden står som måske sendt, før du sender den igen.";
    const cut = "Mailen er måske sendt. Spørg modtageren, før du sender den igen. (afsendelsen blev afbrudt, før serverens svar blev gemt)";
    const subject = "Afbrudt af en genstart";
    const field = (n) => `#reader .compose > .compose-field:nth-child(${n}) > input`;
    const sendButton = ".compose-actions button[type=submit]";
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(lunaro.launchUrl);
    await page.waitForSelector("#app:not(.hidden)");
    await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér");
    script({ at: "dot", then: "hold" });
    await page.click("#compose");
    await page.waitForSelector("#reader .compose");
    await page.fill(field(2), "bo@example.test");
    await page.fill(field(5), subject);
    await page.fill(".compose-body", "Serveren har hele mailen, da Lunaro lukkes.");
    await page.click(sendButton);
    await waitFor("the final dot", () => count("dot") === 1);
    assert.equal(sql(`SELECT send_state FROM drafts WHERE subject = '${subject}'`), "sending");

    const port = lunaro.port;
    await lunaro.restart("SIGTERM");
    assert.equal(lunaro.port, port);
    // The stream goes back to its port, where the new run refuses the old keys.
    await page.waitForSelector("#reader .compose > .error:not(.hidden)");
    assert.equal(await page.textContent(".compose > .error"), lost);
    assert.deepEqual(await page.$eval(sendButton, (b) => [b.textContent, b.disabled]), ["Send igen", true]);
    assert.equal(await page.textContent(".compose-state"), "");
    assert.equal(await page.inputValue(field(5)), subject);
    await page.screenshot({ path: join(shots, "compose-send-program-lost.png") });

    const fresh = await browser.context.newPage();
    await fresh.setViewportSize({ width: 1400, height: 900 });
    await fresh.goto(lunaro.launchUrl);
    await fresh.waitForSelector("#app:not(.hidden)");
    await fresh.click("#folders .folder:has(.folder-name:text-is('Kladder'))");
    const draftRow = `#list .row.draft:has(.row-subject:text-is('${subject}'))`;
    await fresh.waitForSelector(draftRow);
    assert.equal(await fresh.textContent(`${draftRow} .row-note`), "Måske sendt");
    await fresh.click(draftRow);
    await fresh.waitForSelector("#reader .compose > .error:not(.hidden)");
    assert.equal(await fresh.textContent(".compose > .error"), cut);
    assert.equal(await fresh.textContent(sendButton), "Send igen");
    await fresh.click(sendButton);
    assert.equal(await fresh.textContent(sendButton), "Sendes en gang til? Klik igen");
    assert.equal(count("connect"), 1);
    assert.equal(count("message"), 1);
    await fresh.waitForFunction(() => document.querySelector("#reader").getAnimations({ subtree: true }).every((a) => a.playState !== "running"));
    await fresh.screenshot({ path: join(shots, "compose-draft-maybe-sent-after-restart.png") });

    // Asked twice, it goes out again, and its draft with it.
    script({});
    await fresh.click(sendButton);
    await fresh.waitForSelector("#reader > .empty");
    assert.match(await fresh.textContent("#reader > .empty"), /^Sendt\./);
    assert.equal(count("message"), 2);
    assert.equal(sql(`SELECT count(*) FROM drafts WHERE subject = '${subject}'`), "0");
  });
});
