// Writing mail as a person does it, in Debian's chromium against `lunaro --no-window`, with a
// real Dovecot (the account, its inbox and its Sent folder), a real SMTP server (aiosmtpd) and
// the app password in the session's real keyring: new mail, validation, attachments, drafts
// saved and reopened, the signature, replies and forwards, and sending end to end.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { appId, callInPage, openBrowser, startLunaro } from "./lunaro.mjs";
import { closedPort, serverDir, shots, startServer, testCa, waitFor, writeMaildirMessage } from "./fixtures.mjs";

const servers = new URL("../servers/", import.meta.url).pathname;

const email = "anna@example.test";
const password = "stole-og-borde-42";
const limit = 18874368;

function run(argv) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: "utf8" });
  assert.equal(r.status, 0, `${argv.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

function maildirPath(dovecotDir, folder) {
  const d = join(dovecotDir, "mail", email, "Maildir");
  return folder === "INBOX" ? d : join(d, `.${folder}`);
}

// A folder the mail server's own user can write to, whoever made it first.
function maildir(dovecotDir, folder) {
  const d = maildirPath(dovecotDir, folder);
  for (const sub of ["cur", "new", "tmp"]) {
    mkdirSync(join(d, sub), { recursive: true });
    chmodSync(join(d, sub), 0o777);
  }
  for (let p = d; p.startsWith(join(dovecotDir, "mail", email)); p = join(p, "..")) chmodSync(p, 0o777);
  return d;
}

function deliver(dovecotDir, folder, text) {
  writeMaildirMessage(maildir(dovecotDir, folder), text.replaceAll("\n", "\r\n"));
}

// The Sent folder's messages as Dovecot keeps them: Maildir flags and text.
function sentCopies(dovecotDir) {
  const d = maildirPath(dovecotDir, "Sent");
  const out = [];
  for (const sub of ["cur", "new"]) {
    if (!existsSync(join(d, sub))) continue;
    for (const name of readdirSync(join(d, sub))) out.push({ name, text: readFileSync(join(d, sub, name), "latin1") });
  }
  return out;
}

const offer = [
  "From: =?utf-8?q?=C3=86r=C3=B8=2C_S=C3=B8ren?= <soren@kunde.test>",
  "To: anna@example.test, Cai <cai@kunde.test>",
  'Cc: "Dahl, Dea" <dea@kunde.test>, ANNA@example.test',
  "Subject: =?utf-8?q?SV:_Tilbud_p=C3=A5_kontorstole?=",
  "Date: Mon, 14 Dec 2026 09:30:00 +0100",
  "Message-ID: <tilbud-1@kunde.test>",
  "References: <forespoergsel@example.test>",
  "MIME-Version: 1.0",
  "Content-Type: text/plain; charset=utf-8",
  "Content-Transfer-Encoding: 8bit",
  "",
  "Hej Anna",
  "",
  "Vi kan levere 12 stole til fredag.",
  "",
].join("\n");

describe("compose", () => {
  let ca, dovecot, smtp, smtpRecord, files, lunaro, browser, page;

  // What the SMTP server received, decoded.
  const received = () =>
    existsSync(smtpRecord)
      ? readFileSync(smtpRecord, "utf8")
          .split("\n")
          .filter((l) => l !== "")
          .map((l) => JSON.parse(l))
          .filter((r) => r.event === "message")
          .map((r) => ({ ...r, text: Buffer.from(r.data, "base64").toString("utf8") }))
      : [];
  const sql = (query) => {
    const r = spawnSync("/usr/bin/sqlite3", ["-cmd", ".timeout 5000", join(lunaro.dataDir, "lunaro.db"), query], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.trim();
  };
  // The fields stand in a fixed order after the From selector.
  const place = { Til: 2, Cc: 3, Bcc: 4, Emne: 5 };
  const field = (label) => `#reader .compose > .compose-field:nth-child(${place[label]}) > input`;
  const hint = (label) => `#reader .compose > .compose-field:nth-child(${place[label]}) > .compose-hint`;
  const values = () =>
    page.$eval("#reader .compose", (form) => {
      const f = {};
      for (const label of form.querySelectorAll(".compose-field"))
        f[label.querySelector(".compose-label").textContent] = label.querySelector("input").value;
      f.body = form.querySelector(".compose-body").value;
      return f;
    });
  const newMail = async () => {
    await page.click("#compose");
    await page.waitForSelector("#reader .compose");
  };
  const waitSaved = () => page.waitForFunction(() => /^Gemt \d\d[.:]\d\d$/.test(document.querySelector(".compose-state").textContent));
  // Waits for the outcome of a send; a failure fails the test with the form's own error text.
  const waitSent = async () => {
    await page.waitForSelector("#reader > .empty, #reader .compose > .error:not(.hidden)");
    const error = await page.$("#reader .compose > .error:not(.hidden)");
    assert.equal(error && (await error.textContent()), null);
  };
  const discard = async () => {
    await page.click(".compose-actions button.danger");
    if (await page.$("#reader .compose")) {
      assert.equal(await page.textContent(".compose-actions button.danger"), "Teksten slettes. Klik igen");
      await page.click(".compose-actions button.danger");
    }
    await page.waitForSelector("#reader > .empty");
  };
  // The account's SMTP server is the scripted one (tests/servers/fake_smtp.py) while `body` runs.
  const withFakeSmtp = async (body) => {
    const fakeDir = serverDir("lunaro-fakesmtp-");
    const record = join(fakeDir, "record.jsonl");
    const events = () =>
      existsSync(record) ? readFileSync(record, "utf8").split("\n").filter((l) => l !== "").map((l) => JSON.parse(l)) : [];
    const server = {
      record,
      events,
      count: (event) => events().filter((e) => e.event === event).length,
      script: (s) => writeFileSync(`${record}.script`, JSON.stringify(s)),
      release: () => writeFileSync(`${record}.go`, ""),
    };
    const fake = await startServer(["/usr/bin/python3", join(servers, "fake_smtp.py"), join(ca.dir, "server.crt"), join(ca.dir, "server.key"), record]);
    const port = sql("SELECT smtp_port FROM accounts");
    const host = sql("SELECT smtp_host FROM accounts");
    sql(`UPDATE accounts SET smtp_host = '127.0.0.1', smtp_port = ${fake.info.port}`);
    try {
      await body(server);
    } finally {
      sql(`UPDATE accounts SET smtp_host = '${host}', smtp_port = ${port}`);
      fake.proc.kill();
      rmSync(fakeDir, { recursive: true, force: true });
    }
  };
  // Every text the status line shows from now on, kept in the page.
  const watchStatus = () =>
    page.evaluate(() => {
      const status = document.getElementById("status");
      window.__statusTexts = [];
      new MutationObserver(() => window.__statusTexts.push(status.textContent)).observe(status, { subtree: true, childList: true, characterData: true });
    });
  const settled = () => page.waitForFunction(() => document.querySelector("#reader").getAnimations({ subtree: true }).every((a) => a.playState !== "running"));

  before(async () => {
    ca = testCa();
    dovecot = join(serverDir("lunaro-dovecot-"), "srv");
    const ports = JSON.parse(run(["/usr/bin/python3", join(servers, "dovecot.py"), "start", dovecot, ca.dir, `${email}:${password}`]));
    maildir(dovecot, "Drafts");
    deliver(dovecot, "INBOX", offer);
    smtpRecord = join(serverDir("lunaro-smtp-"), "record.jsonl");
    smtp = await startServer(["/usr/bin/python3", join(servers, "smtp_server.py"), smtpRecord, ca.dir, "--user", `${email}:${password}`]);

    files = serverDir("lunaro-files-");
    writeFileSync(join(files, "tilbud.txt"), "Tolv stole, leveret fredag.\n");
    writeFileSync(join(files, "stor.bin"), "");
    truncateSync(join(files, "stor.bin"), limit + 1);
    // With the small file it makes exactly the largest total that can be sent.
    writeFileSync(join(files, "præcis.bin"), "");
    truncateSync(join(files, "præcis.bin"), limit - statSync(join(files, "tilbud.txt")).size);
    const small = join(files, "tilbud.txt");
    const answers = [[small, join(files, "stor.bin")], [small], null, [join(files, "præcis.bin")], [small]];

    lunaro = await startLunaro(["--test-dialogs", "{root}/dialogs.json"], (root) =>
      writeFileSync(join(root, "dialogs.json"), JSON.stringify(answers)),
    );
    browser = await openBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(lunaro.launchUrl);
    await page.waitForSelector("#setup:not(.hidden)");
    const { replies } = await callInPage(page, [
      ["add_account", { email, host: "127.0.0.1", port: ports.tls_port, mailbox: "INBOX", smtpHost: smtp.info.host, smtpPort: smtp.info.port, password }],
    ]);
    assert.equal(replies[0].ok, true, JSON.stringify(replies[0]));
    assert.equal(replies[0].value.sent_mailbox, "Sent");
    await page.reload();
    await page.waitForSelector("#app:not(.hidden)");
    // Start-up synchronises the account: the offer arrives from Dovecot.
    await page.waitForSelector("#list .row");
    await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér");
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    smtp?.proc.kill();
    if (dovecot) spawnSync("/usr/bin/python3", [join(servers, "dovecot.py"), "stop", dovecot]);
    ca?.release();
    for (const d of [dovecot && join(dovecot, ".."), smtpRecord && join(smtpRecord, ".."), files])
      if (d) rmSync(d, { recursive: true, force: true });
  });

  test("a new mail opened and closed untouched saves nothing", async () => {
    await newMail();
    const form = await page.$$eval("#reader .compose > *", (els) => els.map((e) => e.className || e.tagName));
    assert.deepEqual(form, [
      "compose-from hidden", "compose-field", "compose-field", "compose-field hidden", "compose-field",
      "compose-body", "chips", "attach-total hidden", "signature-panel hidden", "compose-actions", "error hidden",
    ]);
    assert.deepEqual(await page.$$eval(".compose-actions > *", (els) => els.map((e) => e.textContent)), ["Send", "Vedhæft", "Signatur", "Luk", "Kassér", ""]);
    assert.deepEqual(await values(), { Til: "", Cc: "", Bcc: "", Emne: "", body: "" });
    assert.equal(await page.evaluate(() => document.activeElement.closest(".compose-field")?.textContent), "Til");
    await page.click('.compose [data-action="close"]');
    await page.waitForSelector("#reader > .empty");
    assert.equal(await page.textContent("#reader > .empty"), "Vælg en besked");
    assert.equal(sql("SELECT count(*) FROM drafts"), "0");
  });

  test("recipients are checked as each field is left, in Danish, and sending stops at the first bad field", async () => {
    await newMail();
    await page.fill(field("Til"), "ikke en adresse");
    await page.focus(field("Cc"));
    await page.waitForFunction((h) => document.querySelector(h).textContent !== "", hint("Til"));
    assert.equal(await page.textContent(hint("Til")), "»ikke en adresse« er ikke en mailadresse");
    assert.equal(await page.getAttribute(field("Til"), "aria-invalid"), "true");
    await page.fill(field("Cc"), "bo@example.test, forkert, også forkert");
    await page.click(".compose-actions .linkish, .compose .linkish");
    assert.equal(await page.isVisible(field("Bcc")), true);
    await page.waitForFunction((h) => document.querySelector(h).textContent !== "", hint("Cc"));
    assert.equal(await page.textContent(hint("Cc")), "Cc: »forkert«, »også forkert« kan ikke bruges");
    await page.screenshot({ path: join(shots, "compose-invalid.png") });

    // Typing clears a warning at once; sending checks again and focuses the first bad field.
    await page.type(field("Til"), "x");
    assert.equal(await page.textContent(hint("Til")), "");
    await page.fill(field("Til"), "Bo <bo@example.test>");
    await page.click(".compose-actions button[type=submit]");
    await page.waitForFunction((f) => document.activeElement === document.querySelector(f), field("Cc"));
    assert.equal(await page.textContent(hint("Til")), "");
    assert.equal(await page.isHidden(".compose > .error"), true);

    // An empty To passes the page's check; the back end refuses it and the draft is kept.
    await page.fill(field("Til"), "");
    await page.fill(field("Cc"), "bo@example.test");
    await page.fill(field("Emne"), "Uden modtager");
    await page.click(".compose-actions button[type=submit]");
    await page.waitForSelector(".compose > .error:not(.hidden)");
    assert.match(await page.textContent(".compose > .error"), /der er ingen modtager\)$/);
    assert.equal(await page.textContent(".compose-actions button[type=submit]"), "Send");
    assert.equal(sql("SELECT subject FROM drafts"), "Uden modtager");
    await page.screenshot({ path: join(shots, "compose-send-refused.png") });
    await discard();
    assert.equal(await page.textContent("#reader > .empty"), "Kladden er kasseret");
    assert.equal(sql("SELECT count(*) FROM drafts"), "0");
    assert.equal(received().length, 0);
  });

  test("the signature is edited in the form, stored, and put under new mail", async () => {
    await newMail();
    await page.fill(field("Emne"), "Signaturprøve");
    await page.click(".compose-actions button:text-is('Signatur')");
    await page.waitForSelector(".signature-panel:not(.hidden)");
    assert.equal(await page.textContent(".signature-note"), `Sættes under nye mails fra ${email}. Den, der allerede står i teksten, kan rettes eller slettes frit.`);
    await page.fill(".signature-text", "Anna Andersen\nIndkøb\n");
    await page.screenshot({ path: join(shots, "compose-signature.png") });
    // Every text the status line shows from here: the store figures may replace the outcome
    // before a slow run reads it.
    await page.evaluate(() => {
      const status = document.getElementById("status");
      window.__signatureStatus = [];
      new MutationObserver(() => window.__signatureStatus.push(status.textContent)).observe(status, { subtree: true, childList: true, characterData: true });
    });
    await page.click(".signature-bar button:text-is('Gem signatur')");
    await page.waitForSelector(".signature-panel.hidden", { state: "attached" });
    await page.waitForFunction(() => window.__signatureStatus.includes("Signaturen er gemt"));
    assert.equal((await values()).body, "\n\n-- \nAnna Andersen\nIndkøb");
    assert.equal(sql("SELECT signature FROM accounts"), "Anna Andersen\nIndkøb");
    await discard();

    await newMail();
    assert.equal((await values()).body, "\n\n-- \nAnna Andersen\nIndkøb");
    // Reached from the keyboard, the caret stands before the signature.
    await page.focus(".compose-body");
    assert.deepEqual(await page.$eval(".compose-body", (b) => [b.selectionStart, b.selectionEnd]), [0, 0]);
    await page.click('.compose [data-action="close"]');
    await page.waitForSelector("#reader > .empty");
  });

  test("a draft is saved as it is written, closed, reopened from Kladder and thrown away", async () => {
    await newMail();
    await page.fill(field("Til"), "Cai <cai@kunde.test>");
    await page.fill(field("Emne"), "Stole til mødelokalet");
    await page.focus(".compose-body");
    await page.keyboard.type("Hej Cai, vi får stolene fredag.");
    assert.equal(await page.textContent(".compose-state"), "Skriver…");
    await waitSaved();
    const id = sql("SELECT id FROM drafts WHERE subject = 'Stole til mødelokalet'");
    assert.match(id, /^\d+$/);
    await page.click('.compose [data-action="close"]');
    await page.waitForSelector("#reader > .empty");
    assert.equal(await page.textContent("#reader > .empty"), "Kladden er gemt");

    await page.click("#folders .folder:has(.folder-name:text-is('Kladder'))");
    await page.waitForSelector("#list .row.draft");
    assert.equal(await page.textContent("#list .row.draft .row-from"), "Til: Cai <cai@kunde.test>");
    assert.equal(await page.textContent("#list .row.draft .row-subject"), "Stole til mødelokalet");
    await page.click("#list .row.draft");
    await page.waitForSelector("#reader .compose");
    assert.deepEqual(await values(), {
      Til: "Cai <cai@kunde.test>", Cc: "", Bcc: "", Emne: "Stole til mødelokalet",
      body: "Hej Cai, vi får stolene fredag.\n\n-- \nAnna Andersen\nIndkøb",
    });
    assert.equal(await page.getAttribute("#list .row.draft", "aria-selected"), "true");
    // With a recipient the body takes the focus.
    assert.equal(await page.evaluate(() => document.activeElement.className), "compose-body");
    await page.screenshot({ path: join(shots, "compose-draft-reopened.png") });

    // The same draft is saved again, also when closed without changes.
    await page.fill(field("Emne"), "Stole til mødelokale 2");
    await waitSaved();
    assert.equal(sql("SELECT id || ' ' || subject FROM drafts"), `${id} Stole til mødelokale 2`);
    await page.click('.compose [data-action="close"]');
    await page.waitForSelector("#reader > .empty");
    assert.equal(await page.textContent("#reader > .empty"), "Kladden er gemt");
    await page.waitForFunction(() => document.querySelector("#list .row.draft .row-subject")?.textContent === "Stole til mødelokale 2");

    await page.click("#list .row.draft");
    await page.waitForSelector("#reader .compose");
    await discard();
    assert.equal(await page.textContent("#reader > .empty"), "Kladden er kasseret");
    assert.equal(sql("SELECT count(*) FROM drafts"), "0");
    await page.waitForFunction(() => !document.querySelector("#list .row.draft"));
  });

  test("attachments are measured against the limit, and a mail with one is sent with a copy in Sent", async () => {
    await page.click("#folders .folder:has(.folder-name:text-is('Indbakke'))");
    await page.waitForSelector("#list .row");
    await newMail();
    await page.fill(field("Til"), "Bo Berg <bo@example.test>");
    await page.fill(field("Emne"), "Tilbud på stole");
    await page.focus(".compose-body");
    await page.keyboard.type("Hej Bo\nHer er tilbuddet.");

    await page.click(".compose-actions button:text-is('Vedhæft')");
    await page.waitForFunction(() => document.querySelectorAll(".chips .chip").length === 2 && document.querySelector(".chip .chip-size").textContent !== "");
    assert.deepEqual(await page.$$eval(".chips .chip > span:first-child", (s) => s.map((e) => e.textContent)), ["tilbud.txt", "stor.bin"]);
    assert.equal(await page.textContent(".attach-total"), "2 filer · 18 MB — over grænsen på 18 MB. Fjern noget, eller send et link i stedet.");
    assert.equal(await page.getAttribute(".attach-total", "class"), "attach-total over");
    assert.equal(await page.isDisabled(".compose-actions button[type=submit]"), true);
    assert.equal(await page.getAttribute(".compose-actions button[type=submit]", "title"), "Vedhæftningerne er over grænsen");
    await page.screenshot({ path: join(shots, "compose-over-limit.png") });
    // Ctrl+Enter does nothing while Send is disabled.
    await page.focus(".compose-body");
    await page.keyboard.press("Control+Enter");

    await page.click(".chip-remove[aria-label='Fjern stor.bin']");
    await page.waitForFunction(() => document.querySelectorAll(".chips .chip").length === 1 && !document.querySelector(".attach-total").classList.contains("over"));
    assert.equal(await page.textContent(".attach-total"), "1 fil · 1 KB af 18 MB");
    assert.equal(await page.isDisabled(".compose-actions button[type=submit]"), false);
    // The same file picked again is not added twice; a cancelled dialog changes nothing; the
    // dialogs answer in turn, so once the third pick shows, the first two have been handled.
    await page.click(".compose-actions button:text-is('Vedhæft')");
    await page.click(".compose-actions button:text-is('Vedhæft')");
    await page.click(".compose-actions button:text-is('Vedhæft')");
    await page.waitForFunction(() => document.querySelectorAll(".chips .chip").length === 2 && document.querySelectorAll(".chip-size:empty").length === 0);
    assert.deepEqual(await page.$$eval(".chips .chip > span:first-child", (s) => s.map((e) => e.textContent)), ["tilbud.txt", "præcis.bin"]);
    // A total equal to the limit can be sent.
    assert.equal(await page.textContent(".attach-total"), "2 filer · 18 MB af 18 MB");
    assert.equal(await page.isDisabled(".compose-actions button[type=submit]"), false);
    await page.click(".chip-remove[aria-label='Fjern præcis.bin']");
    await page.waitForFunction(() => document.querySelectorAll(".chips .chip").length === 1);
    await waitSaved();
    assert.equal(sql("SELECT attachments FROM drafts"), join(files, "tilbud.txt"));
    await page.screenshot({ path: join(shots, "compose-attachment.png") });

    const sentBefore = sentCopies(dovecot).length;
    assert.equal(await page.isHidden(".compose > .error"), true);
    await page.focus(".compose-body");
    // A second Ctrl+Enter while the first is under way sends nothing more.
    await page.keyboard.press("Control+Enter");
    await page.keyboard.press("Control+Enter");
    await waitSent();
    assert.equal(await page.textContent("#reader > .empty"), "Sendt. En kopi ligger i Sendt.");
    await page.waitForFunction(() => document.querySelector("#status").textContent === "Mail sendt");
    await page.screenshot({ path: join(shots, "compose-sent.png") });
    assert.equal(sql("SELECT count(*) FROM drafts"), "0");

    const mails = received();
    assert.equal(mails.length, 1);
    assert.equal(mails[0].mail_from, email);
    assert.deepEqual(mails[0].rcpt_tos, ["bo@example.test"]);
    assert.match(mails[0].text, /\r\nSubject: =\?UTF-8\?[QB]\?.+\?=\r\n|\r\nSubject: Tilbud/i);
    assert.match(mails[0].text, /filename\*?=.*tilbud\.txt/);
    assert.match(mails[0].text, /Tolv stole|VG9sdiBzdG9sZS/);
    assert.doesNotMatch(mails[0].text, /\r\nIn-Reply-To:/);
    const copies = sentCopies(dovecot);
    assert.equal(copies.length, sentBefore + 1);
    const copy = copies.find((c) => c.text.includes("bo@example.test"));
    assert.ok(copy, "the copy in Sent");
    assert.match(copy.name, /:2,[A-Z]*S/);
  });

  test("reply, reply to all and forward are filled from the message; the reply is sent in its thread", async () => {
    await page.click("#folders .folder:has(.folder-name:text-is('Indbakke'))");
    await page.click("#list .row");
    await page.waitForSelector('#reader [data-action="reply"]');

    await page.click('#reader [data-action="reply-all"]');
    await page.waitForSelector("#reader .compose");
    const all = await values();
    assert.equal(all.Til, '"Ærø, Søren" <soren@kunde.test>');
    assert.equal(all.Cc, 'Cai <cai@kunde.test>, "Dahl, Dea" <dea@kunde.test>');
    assert.equal(all.Emne, "Re: Tilbud på kontorstole");
    assert.equal(await page.isDisabled(".compose-from select"), true);
    await page.screenshot({ path: join(shots, "compose-reply-all.png") });

    await page.click("#list .row");
    await page.click('#reader [data-action="forward"]');
    await page.waitForSelector("#reader .compose");
    const fwd = await values();
    assert.deepEqual([fwd.Til, fwd.Cc, fwd.Emne], ["", "", "Fwd: Tilbud på kontorstole"]);

    await page.click("#list .row");
    await page.click('#reader [data-action="reply"]');
    await page.waitForSelector("#reader .compose");
    const reply = await values();
    // A name with a comma is quoted, so the field stays one address the server accepts.
    assert.equal(reply.Til, '"Ærø, Søren" <soren@kunde.test>');
    assert.equal(reply.Cc, "");
    assert.match(
      reply.body,
      /^\n\n-- \nAnna Andersen\nIndkøb\n\nDen mandag den 14\. december 2026.* skrev Ærø, Søren:\n> Hej Anna\n> \n> Vi kan levere 12 stole til fredag\.\n(?:> \n)?$/,
    );
    assert.deepEqual(await page.$eval(".compose-body", (b) => [document.activeElement === b, b.selectionStart]), [true, 0]);
    await page.keyboard.type("Tak, det lyder godt.");
    await page.click(".compose-actions button[type=submit]");
    await waitSent();
    assert.equal(await page.textContent("#reader > .empty"), "Sendt. En kopi ligger i Sendt.");

    const mails = received();
    assert.equal(mails.length, 2);
    assert.deepEqual(mails[1].rcpt_tos, ["soren@kunde.test"]);
    assert.match(mails[1].text, /\r\nIn-Reply-To: <tilbud-1@kunde\.test>\r\n/);
    assert.match(mails[1].text, /\r\nReferences: <forespoergsel@example\.test> <tilbud-1@kunde\.test>\r\n/);
    assert.match(mails[1].text, /Tak, det lyder godt\./);
  });

  test("a send to a port nothing listens on names the server and port, and how to correct them", async () => {
    const port = sql("SELECT smtp_port FROM accounts");
    const host = sql("SELECT smtp_host FROM accounts");
    const closed = await closedPort();
    sql(`UPDATE accounts SET smtp_port = ${closed}`);
    try {
      const before = received().length;
      await newMail();
      await page.fill(field("Til"), "bo@example.test");
      await page.fill(field("Emne"), "Uden forbindelse");
      await page.fill(".compose-body", "Denne mail når ikke ud.");
      await page.click(".compose-actions button[type=submit]");
      await page.waitForSelector(".compose > .error:not(.hidden)");
      const at = `${host} port ${closed}`;
      assert.equal(
        await page.textContent(".compose > .error"),
        `Mailen blev ikke sendt: der er ingen SMTP-server på ${at}. Tjek serveradresse og port hos din udbyder, vælg så Tilføj konto med den samme adresse, og ret SMTP-server og port under Serverindstillinger. Kontoens post og kladder bliver, hvor de er. (kunne ikke sende: ingen server tager imod forbindelser på ${at})`,
      );
      assert.equal(await page.textContent(".compose-actions button[type=submit]"), "Send");
      assert.equal(sql("SELECT count(*) FROM drafts WHERE subject = 'Uden forbindelse'"), "1");
      assert.equal(received().length, before);
      await page.screenshot({ path: join(shots, "compose-send-unreachable.png") });
      await discard();
    } finally {
      sql(`UPDATE accounts SET smtp_port = ${port}`);
    }
  });

  test("a login refused at sending points to Forbind igen on the account's card, which takes the new password and keeps the form and its draft", async () => {
    const keyring = (secret) => {
      const r = spawnSync("secret-tool", ["store", "--label=Lunaro", "service", appId, "user", email], { input: secret, encoding: "utf8" });
      assert.equal(r.status, 0, r.stderr);
    };
    keyring("en-gammel-kode");
    try {
      const before = received().length;
      await newMail();
      await page.fill(field("Til"), "bo@example.test");
      await page.fill(field("Emne"), "Efter ny adgangskode");
      await page.fill(".compose-body", "Sendes, når kontoen er forbundet igen.");
      await page.click(".compose-actions button[type=submit]");
      await page.waitForSelector(".compose > .error:not(.hidden)");
      const written = await page.inputValue(".compose-body");
      assert.match(written, /^Sendes, når kontoen er forbundet igen\./);
      const advice =
        "Adgangskoden blev afvist. Opret en ny app-adgangskode hos udbyderen, klik på Forbind igen ved kontoen, og indsæt den dér. Kontoens post og kladder bliver, hvor de er.";
      assert.match(await page.textContent(".compose > .error"), /^Adgangskoden blev afvist\. .* \(kunne ikke sende: serveren afviste login: 535 /);
      assert.ok((await page.textContent(".compose > .error")).startsWith(`${advice} (`));
      // The card the advice names stands by the account, with the same advice and the button.
      await page.waitForSelector("#folders .account-error");
      assert.equal(await page.textContent("#folders .account-error .account-error-action"), advice);
      assert.deepEqual(await page.$$eval("#folders .account-error-bar button", (bs) => bs.map((b) => b.textContent)), ["Forbind igen", "Skjul"]);
      assert.equal(sql("SELECT count(*) FROM drafts WHERE subject = 'Efter ny adgangskode'"), "1");
      await page.screenshot({ path: join(shots, "compose-login-refused.png") });

      await page.click('#folders .account-error button:text-is("Forbind igen")');
      await page.waitForFunction(() => document.querySelector(".wizard h1")?.textContent === "Forbind kontoen igen");
      await page.fill('[data-field="password"]', password);
      await page.press('[data-field="password"]', "Enter");
      await page.waitForFunction(() => document.querySelector(".wizard h1")?.textContent === "Serverindstillinger");
      await page.click(".wizard button.primary");
      await page.waitForSelector("#app:not(.hidden)");
      assert.equal(await page.$$eval("#folders .account-error", (cards) => cards.length), 0);
      // Nothing was lost on the way: the form, as written, and its draft.
      assert.equal(await page.inputValue(field("Emne")), "Efter ny adgangskode");
      assert.equal(await page.inputValue(".compose-body"), written);
      assert.equal(sql("SELECT count(*) FROM drafts WHERE subject = 'Efter ny adgangskode'"), "1");
      await page.click(".compose-actions button[type=submit]");
      await waitSent();
      assert.equal(received().length, before + 1);
      assert.equal(sql("SELECT count(*) FROM drafts WHERE subject = 'Efter ny adgangskode'"), "0");
    } finally {
      keyring(password);
    }
  });

  test("a mail the server took whole and never answered stays as maybe sent, with no copy in Sent, and is sent again only when asked twice", async () => {
    const maybe = "Mailen er måske sendt. Spørg modtageren, før du sender den igen. (serveren svarede ikke, efter at den havde fået hele mailen)";
    await withFakeSmtp(async (server) => {
      const { script, events } = server;
      const sentBefore = sentCopies(dovecot).length;
      // The whole mail and its final dot arrive; the connection is then closed unanswered.
      script({ at: "dot", then: "close" });
      await newMail();
      await page.fill(field("Til"), "bo@example.test");
      await page.fill(field("Emne"), "Måske sendt");
      await page.fill(".compose-body", "Kom denne mail frem?");
      await page.click(".compose-actions button[type=submit]");
      await page.waitForSelector(".compose > .error:not(.hidden)");
      assert.equal(await page.textContent(".compose > .error"), maybe);
      assert.equal(await page.textContent(".compose-actions button[type=submit]"), "Send igen");
      assert.equal(events().filter((e) => e.event === "dot").length, 1);
      assert.match(Buffer.from(events().find((e) => e.event === "message").data, "base64").toString("utf8"), /Kom denne mail frem\?/);
      assert.equal(sql("SELECT count(*) FROM drafts WHERE subject = 'Måske sendt'"), "1");
      assert.equal(sentCopies(dovecot).length, sentBefore);
      await page.screenshot({ path: join(shots, "compose-send-maybe-sent.png") });

      // A click only asks; the server hears nothing more.
      const connections = events().filter((e) => e.event === "connect").length;
      await page.click(".compose-actions button[type=submit]");
      assert.equal(await page.textContent(".compose-actions button[type=submit]"), "Sendes en gang til? Klik igen");
      await page.screenshot({ path: join(shots, "compose-send-maybe-sent-ask.png") });
      assert.equal(events().filter((e) => e.event === "connect").length, connections);
      await page.click('.compose [data-action="close"]');
      await page.waitForSelector("#reader > .empty");

      // Closed while the server holds the answer back: the status line tells it, and the draft,
      // opened again, says it too.
      script({ at: "dot", then: "hold" });
      await watchStatus();
      await newMail();
      await page.fill(field("Til"), "cai@example.test");
      await page.fill(field("Emne"), "Måske sendt, lukket");
      await page.fill(".compose-body", "Formularen lukkes, mens serveren tøver.");
      await page.click(".compose-actions button[type=submit]");
      const dots = () => events().filter((e) => e.event === "dot").length;
      for (let i = 0; i < 600 && dots() < 2; i++) await new Promise((r) => setTimeout(r, 50));
      assert.equal(dots(), 2);
      await page.click('.compose [data-action="close"]');
      await page.waitForSelector("#reader > .empty");
      server.release();
      const told = `${maybe} Kladden ligger under Kladder.`;
      await page.waitForFunction((t) => window.__statusTexts.includes(t), told);
      assert.equal(sql("SELECT count(*) FROM drafts WHERE subject = 'Måske sendt, lukket'"), "1");
      assert.equal(sentCopies(dovecot).length, sentBefore);
      await page.click("#folders .folder:has(.folder-name:text-is('Kladder'))");
      await page.click("#list .row.draft:has(.row-subject:text-is('Måske sendt, lukket'))");
      await page.waitForSelector("#reader .compose > .error:not(.hidden)");
      assert.equal(await page.textContent(".compose > .error"), maybe);
      assert.equal(await page.textContent(".compose-actions button[type=submit]"), "Send igen");
      // The reopened form rises into place: the picture is taken once it stands.
      await settled();
      await page.screenshot({ path: join(shots, "compose-draft-maybe-sent.png") });
      await discard();
      await page.click("#list .row.draft:has(.row-subject:text-is('Måske sendt'))");
      await page.waitForSelector("#reader .compose > .error:not(.hidden)");
      await discard();
      await page.click("#folders .folder:has(.folder-name:text-is('Indbakke'))");
      await page.waitForSelector("#list .row");
    });
  });

  // The draft of a mail whose server took it whole and holds back its answer, opened again from
  // Kladder (after Luk, or after the page was reloaded): it shows that its mail is being sent and
  // offers neither Send nor Kassér; neither Ctrl+Enter nor a send_message of its own reaches the
  // server again. When the server answers (or closes), the outcome is told on the draft.
  const inFlight = [
    { name: "closed, reopened, then maybe sent", then: "hold", reload: false, shot: "compose-draft-in-flight" },
    { name: "closed, reopened, then sent", then: "later", reload: false, shot: "compose-draft-in-flight-sent" },
    { name: "the page reloaded, reopened, then maybe sent", then: "hold", reload: true, shot: "compose-draft-in-flight-reloaded" },
  ];
  for (const [n, row] of inFlight.entries()) {
    test(`a draft reopened while its send hangs is never handed over again, and the texts at the end are true (${row.name})`, async () => {
      const maybe = "Mailen er måske sendt. Spørg modtageren, før du sender den igen. (serveren svarede ikke, efter at den havde fået hele mailen)";
      const subject = `I luften ${n + 1}`;
      await withFakeSmtp(async (server) => {
        server.script({ at: "dot", then: row.then });
        await newMail();
        await page.fill(field("Til"), "dea@example.test");
        await page.fill(field("Emne"), subject);
        await page.fill(".compose-body", "Serveren har hele mailen, men svarer ikke endnu.");
        await page.click(".compose-actions button[type=submit]");
        await waitFor("the final dot", () => server.count("dot") === 1);
        assert.equal(await page.textContent(".compose-actions button[type=submit]"), "Sender…");
        const draftId = Number(sql(`SELECT id FROM drafts WHERE subject = '${subject}'`));
        assert.ok(draftId > 0, "the draft is stored as it was handed over");
        if (row.reload) {
          await page.reload();
          await page.waitForSelector("#app:not(.hidden)");
          await page.waitForSelector("#list .row");
        } else {
          await page.click('.compose [data-action="close"]');
          await page.waitForSelector("#reader > .empty");
          assert.equal(await page.textContent("#reader > .empty"), "Mailen er ved at blive sendt. Kladden ligger under Kladder, indtil den er sendt.");
        }
        await page.click("#folders .folder:has(.folder-name:text-is('Kladder'))");
        const draftRow = `#list .row.draft:has(.row-subject:text-is('${subject}'))`;
        await page.waitForSelector(draftRow);
        // The note of the draft's row in the list: "" without one, undefined without the row.
        await page.evaluate(() => {
          window.noteOf = (subject) => {
            const row = [...document.querySelectorAll("#list .row.draft")].find((r) => r.querySelector(".row-subject")?.textContent === subject);
            return row ? (row.querySelector(".row-note")?.textContent ?? "") : undefined;
          };
        });
        assert.equal(await page.textContent(`${draftRow} .row-note`), "Sendes");
        await page.click(draftRow);
        await page.waitForSelector("#reader .compose");
        const look = () =>
          page.$eval("#reader .compose", (form) => {
            const send = form.querySelector("button[type=submit]");
            return {
              send: [send.textContent, send.disabled],
              discard: form.querySelector(".compose-actions button.danger").disabled,
              readOnly: [...form.querySelectorAll(".compose-field input, .compose-body")].every((f) => f.readOnly),
              state: form.querySelector(".compose-state").textContent,
            };
          });
        assert.deepEqual(await look(), { send: ["Sender…", true], discard: true, readOnly: true, state: "Mailen er ved at blive sendt" });
        assert.equal(await page.inputValue(field("Emne")), subject);
        await settled();
        await page.screenshot({ path: join(shots, `${row.shot}.png`) });

        // Neither the form nor a call of the page's own hands the mail over a second time.
        await page.focus(".compose-body");
        await page.keyboard.press("Control+Enter");
        const accountId = Number(sql("SELECT id FROM accounts"));
        const { replies } = await callInPage(page, [
          ["send_message", { accountId, to: "dea@example.test", cc: "", bcc: "", subject, body: "igen", inReplyTo: "", refs: "", attachments: [], draftId }],
        ]);
        assert.equal(replies[0].ok, false);
        assert.equal(replies[0].error.detail, "mailen er allerede ved at blive sendt");
        assert.equal(server.count("connect"), 1);

        await watchStatus();
        server.release();
        if (row.then === "hold") {
          await page.waitForSelector("#reader .compose > .error:not(.hidden)");
          assert.equal(await page.textContent(".compose > .error"), maybe);
          assert.deepEqual(await look(), { send: ["Send igen", false], discard: false, readOnly: false, state: "" });
          await page.waitForFunction((t) => noteOf(t) === "Måske sendt", subject);
          assert.equal(sql(`SELECT count(*) FROM drafts WHERE subject = '${subject}'`), "1");
          await page.screenshot({ path: join(shots, `${row.shot}-maybe-sent.png`) });
          await discard();
        } else {
          await page.waitForSelector("#reader > .empty");
          assert.equal(await page.textContent("#reader > .empty"), "Sendt. En kopi ligger i Sendt.");
          await page.waitForFunction(() => window.__statusTexts.includes("Mail sendt"));
          assert.equal(sql(`SELECT count(*) FROM drafts WHERE subject = '${subject}'`), "0");
          await page.waitForFunction((t) => noteOf(t) === undefined, subject);
          await page.screenshot({ path: join(shots, `${row.shot}-done.png`) });
        }
        assert.equal(server.count("message"), 1);
        assert.equal(server.count("connect"), 1);
        await page.click("#folders .folder:has(.folder-name:text-is('Indbakke'))");
        await page.waitForSelector("#list .row");
      });
    });
  }

  test("a mail that went out although its copy in Sent failed closes the form, so it cannot be sent twice", async () => {
    // The server cannot write the copy (its Sent folder's Maildir is read-only), so no folder
    // list refresh can save it elsewhere.
    const sentTmp = join(maildir(dovecot, "Sent"), "tmp");
    chmodSync(sentTmp, 0o555);
    try {
      const before = received().length;
      await newMail();
      await page.fill(field("Til"), "bo@example.test");
      await page.fill(field("Emne"), "Kun én gang");
      await page.fill(".compose-body", "Denne mail skal kun ud én gang.");
      // Every text the status line shows from here: the store figures written a few seconds after
      // a send may replace the outcome before a slow run reads it.
      await page.evaluate(() => {
        const status = document.getElementById("status");
        window.__sendStatus = [];
        new MutationObserver(() => window.__sendStatus.push(status.textContent)).observe(status, { subtree: true, childList: true, characterData: true });
      });
      await page.click(".compose-actions button[type=submit]");
      await waitSent();
      assert.equal(await page.textContent("#reader > .empty"), "Sendt, men kopien kunne ikke gemmes i Sendt.");
      const outcome = "Mail sendt, men kopien kunne ikke gemmes: ";
      await page.waitForFunction((o) => window.__sendStatus.some((t) => t.startsWith(o)), outcome);
      const shown = await page.evaluate((o) => window.__sendStatus.find((t) => t.startsWith(o)), outcome);
      assert.match(shown, /\(kunne ikke gemme kopien i Sent/);
      assert.equal(received().length, before + 1);
      assert.equal(sql("SELECT count(*) FROM drafts"), "0");
      await page.screenshot({ path: join(shots, "compose-sent-copy-failed.png") });
    } finally {
      chmodSync(sentTmp, 0o777);
    }
  });

  test("in the dark colour scheme the form takes the dark tokens", async () => {
    await page.emulateMedia({ colorScheme: "dark" });
    try {
      await newMail();
      await page.fill(field("Til"), "ikke en adresse");
      await page.focus(".compose-body");
      await page.waitForFunction((h) => document.querySelector(h).textContent !== "", hint("Til"));
      const colours = await page.$eval(".compose-body", (b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
      assert.deepEqual(colours, ["rgb(27, 31, 38)", "rgb(231, 234, 238)"]);
      assert.equal(await page.$eval(hint("Til"), (h) => getComputedStyle(h).color), "rgb(255, 138, 138)");
      await page.screenshot({ path: join(shots, "compose-dark.png") });
      await page.click('.compose [data-action="close"]');
      await page.waitForSelector("#reader > .empty");
    } finally {
      await page.emulateMedia({ colorScheme: "light" });
    }
  });
});
