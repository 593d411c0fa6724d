// The setup wizard as a person meets it, in Debian's chromium against `lunaro --no-window` and a
// private Dovecot behind a test CA: the first run from the welcome step to the inbox, a refused
// password, server settings from the built-in provider table, manual entry and its checks, an
// unreachable server, the reconnect from an account error card after a password change, Tilføj
// konto for the account's own address, and a server certificate for another name mended from the
// card's Serverindstillinger.
// Screenshots of every step are saved beside the build for a person to look at.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, rmSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { appId, openBrowser, startLunaro } from "./lunaro.mjs";
import { closedPort, serverDir, shots, sql, testCa, waitLoginRefused, writeDovecotUsers, writeMaildirMessage } from "./fixtures.mjs";

const servers = join(process.env.LUNARO_SOURCE_DIR, "tests", "servers");
const shot = (page, name) => page.screenshot({ path: join(shots, `wizard-${name}.png`) });

const USER = "anna@firma.test";
const PASSWORD = "rigtig-kode-1234";
const RENEWED = "ny-kode-5678";

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  assert.equal(r.status, 0, `${cmd} ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

function deliver(dovecotDir, email, n, subject) {
  const md = join(dovecotDir, "mail", email, "Maildir");
  const date = new Date(Date.UTC(2026, 10, n, 9, 30)).toUTCString().replace("GMT", "+0000");
  writeMaildirMessage(
    md,
    `From: Bo Berg <bo@firma.test>\r\nTo: ${email}\r\nSubject: ${subject}\r\nDate: ${date}\r\n` +
      `Message-ID: <wizard-${n}@firma.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej Anna, besked nummer ${n}.\r\n`,
  );
  for (const p of [join(dovecotDir, "mail", email), md]) chmodSync(p, 0o777);
}

const heading = (page) => page.textContent(".wizard h1");
async function waitHeading(page, text) {
  await page.waitForFunction((t) => document.querySelector(".wizard h1")?.textContent === t, text);
}
const alertAction = (page) => page.textContent(".wizard-alert:not(.hidden) .wizard-alert-action");
const fieldValues = (page) =>
  page.$$eval(".wizard input[data-field]", (els) => Object.fromEntries(els.map((e) => [e.dataset.field, e.value])));
const focusedField = (page) => page.evaluate(() => document.activeElement?.dataset?.field ?? null);
const footerLinks = (page) => page.$$eval(".wizard-footer > *", (els) => els.map((e) => e.textContent));

describe("first run against the test Dovecot", () => {
  let ca, dovecotDir, imapPort, lunaro, browser, page;
  before(async () => {
    ca = testCa();
    dovecotDir = join(serverDir("lunaro-dovecot-"), "srv");
    const started = JSON.parse(run("/usr/bin/python3", [join(servers, "dovecot.py"), "start", dovecotDir, ca.dir, `${USER}:${PASSWORD}`]));
    imapPort = started.tls_port;
    deliver(dovecotDir, USER, 1, "Velkommen på kontoret");
    deliver(dovecotDir, USER, 2, "Frokost torsdag");
    deliver(dovecotDir, USER, 3, "Nøglen til kælderen");
    lunaro = await startLunaro();
    browser = await openBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1100, height: 780 });
    await page.goto(lunaro.launchUrl);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    if (dovecotDir) {
      spawnSync("/usr/bin/python3", [join(servers, "dovecot.py"), "stop", dovecotDir]);
      rmSync(join(dovecotDir, ".."), { recursive: true, force: true });
    }
    ca?.release();
  });

  test("opens on the welcome step with the version and no way to cancel", async () => {
    await page.waitForSelector("#setup:not(.hidden) .wizard");
    assert.equal(await page.isHidden("#app"), true);
    assert.equal(await heading(page), "Lunaro");
    assert.match(await page.textContent(".wizard .lede"), /^Din mail bliver på maskinen\./);
    assert.equal(await page.textContent(".wizard-footer .wizard-version"), "Lunaro 0.1.1");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Kom i gang");
    await shot(page, "1-welcome");
    await page.keyboard.press("Enter");
    await waitHeading(page, "Hvilken mailadresse?");
    assert.equal(await focusedField(page), "email");
    assert.deepEqual(await footerLinks(page), ["Jeg indtaster serverindstillingerne selv", "Lunaro 0.1.1"]);
  });

  test("an incomplete address is refused with its message and the field marked", async () => {
    await page.fill('[data-field="email"]', "anna@firma");
    await page.press('[data-field="email"]', "Enter");
    await page.waitForSelector(".wizard-alert:not(.hidden)");
    assert.equal(await alertAction(page), "Skriv hele mailadressen, for eksempel navn@eksempel.dk.");
    assert.equal(await page.getAttribute('[data-field="email"]', "class"), "invalid");
    assert.equal(await focusedField(page), "email");
    await shot(page, "2-address-refused");
  });

  test("discovery fills the server fields for a provider on the built-in list", async () => {
    await page.fill('[data-field="email"]', "ole.hansen@gmail.com");
    await page.click(".wizard button.primary");
    await waitHeading(page, "App-adgangskode");
    assert.equal(await page.textContent(".wizard .lede"), "Gmail vil have en app-adgangskode — ikke den, du logger på hjemmesiden med.");
    assert.deepEqual(await page.$$eval(".guide li", (els) => els.map((e) => e.textContent)), [
      "Åbn siden med app-adgangskoder hos Gmail.",
      "Opret en ny adgangskode, og kald den »Lunaro«.",
      "Kopiér de 16 tegn, og sæt dem ind herunder.",
    ]);
    assert.equal(await page.textContent(".wizard button.primary"), "Forbind");
    assert.equal(await page.textContent(".wizard .footnote"), "Adgangskoden gemmes i nøgleringen, ikke i Lunaro. Mellemrum må gerne komme med.");
    assert.equal(await focusedField(page), "password");
    await shot(page, "3-app-password");
    await page.click('.wizard-footer button.link:text-is("Serverindstillinger")');
    await waitHeading(page, "Serverindstillinger");
    assert.equal(await page.textContent(".wizard .lede"), "Fundet på listen i Lunaro. Se dem efter, før du forbinder.");
    assert.deepEqual(await fieldValues(page), {
      imap_host: "imap.gmail.com", imap_port: "993", smtp_host: "smtp.gmail.com", smtp_port: "465", mailbox: "INBOX",
    });
    assert.equal(await focusedField(page), "imap_host");
    await shot(page, "4-servers-discovered");
  });

  test("manual entry: the server fields are checked before any login", async () => {
    // The first-run wizard cannot be cancelled; a reload starts it over.
    await page.reload();
    await page.waitForSelector(".wizard button.primary");
    await page.click(".wizard button.primary");
    await waitHeading(page, "Hvilken mailadresse?");
    await page.fill('[data-field="email"]', `  ${USER} `);
    await page.click('.wizard-footer button.link:text-is("Jeg indtaster serverindstillingerne selv")');
    await waitHeading(page, "Adgangskode");
    assert.equal(await page.textContent(".wizard .lede"), "Adgangskoden til din udbyder.");
    assert.equal(await page.textContent(".wizard button.primary"), "Fortsæt");
    await page.fill('[data-field="password"]', "   ");
    await page.press('[data-field="password"]', "Enter");
    await page.waitForSelector(".wizard-alert:not(.hidden)");
    assert.equal(await alertAction(page), "Sæt adgangskoden ind, før du forbinder.");
    await page.fill('[data-field="password"]', "forkert-kode");
    await page.press('[data-field="password"]', "Enter");
    await waitHeading(page, "Serverindstillinger");
    assert.equal(await page.textContent(".wizard .lede"), "Værdierne står i din udbyders vejledning under »IMAP« og »SMTP«.");
    assert.deepEqual(await fieldValues(page), { imap_host: "", imap_port: "993", smtp_host: "", smtp_port: "465", mailbox: "INBOX" });
    await page.click(".wizard button.primary");
    await page.waitForSelector(".wizard-alert:not(.hidden)");
    assert.equal(await alertAction(page), "Feltet skal udfyldes, før Lunaro kan forbinde.");
    assert.equal(await focusedField(page), "imap_host");
    await page.fill('[data-field="imap_host"]', "127.0.0.1");
    await page.fill('[data-field="smtp_host"]', "127.0.0.1");
    await page.fill('[data-field="imap_port"]', "65536");
    await page.click(".wizard button.primary");
    await page.waitForFunction(() => document.querySelector('[data-field="imap_port"]').classList.contains("invalid"));
    assert.equal(await alertAction(page), "Porten er et tal mellem 1 og 65535 — typisk 993 og 465.");
    assert.equal(await focusedField(page), "imap_port");
    assert.equal(await page.$$eval("input.invalid", (els) => els.length), 1);
    await shot(page, "5-servers-refused-port");
  });

  test("a refused password comes back on the password step with its Danish advice", async () => {
    await page.fill('[data-field="imap_port"]', String(imapPort));
    await page.click(".wizard button.primary");
    await waitHeading(page, "Adgangskode");
    await page.waitForSelector(".wizard-alert:not(.hidden)");
    assert.equal(
      await alertAction(page),
      "Adgangskoden blev afvist. Tjek, at det er en app-adgangskode fra udbyderen og ikke den, du logger på hjemmesiden med — og at den er kopieret hel.",
    );
    assert.equal(await page.textContent(".wizard-alert summary"), "Teknisk detalje");
    assert.equal(await page.$eval(".wizard-alert details", (d) => d.open), false);
    assert.notEqual((await page.textContent(".wizard-alert-detail")).trim(), "");
    assert.doesNotMatch(await page.textContent(".wizard-alert"), /forkert-kode/);
    assert.equal(await page.inputValue('[data-field="password"]'), "");
    assert.equal(await page.getAttribute('[data-field="password"]', "class"), "invalid");
    assert.equal(await focusedField(page), "password");
    await page.click(".wizard-alert summary");
    await shot(page, "6-password-refused");
    // Nothing was stored for the refused login.
    const secret = spawnSync("secret-tool", ["lookup", "service", appId, "user", USER], { encoding: "utf8" });
    assert.equal(secret.stdout, "");
  });

  test("the right password connects, the first synchronisation is followed, and the inbox opens", async () => {
    await page.fill('[data-field="password"]', ` ${PASSWORD.slice(0, 8)} ${PASSWORD.slice(8)} `);
    await page.press('[data-field="password"]', "Enter");
    // Entered by hand, so the settings are shown once more before the login.
    await waitHeading(page, "Serverindstillinger");
    assert.deepEqual(await fieldValues(page), {
      imap_host: "127.0.0.1", imap_port: String(imapPort), smtp_host: "127.0.0.1", smtp_port: "465", mailbox: "INBOX",
    });
    await page.click(".wizard button.primary");
    await waitHeading(page, "Henter din post");
    await page.waitForFunction(() => document.querySelector(".wizard-body > .wizard-note")?.textContent.startsWith("Indbakken er hentet"));
    assert.equal(await page.getAttribute(".wizard-progress", "aria-valuenow"), "100");
    assert.equal(await page.$eval(".wizard-progress-bar", (e) => e.style.width), "100%");
    assert.equal(await page.isHidden(".wizard-alert"), true);
    // The fill grows with a short transition; the picture is taken once it is full.
    await page.waitForFunction(() => {
      const fill = document.querySelector(".wizard-progress-bar");
      return fill.getBoundingClientRect().width === fill.parentElement.getBoundingClientRect().width;
    });
    await shot(page, "7-sync-done");
    // The app password went to the keyring, without its blanks.
    const secret = spawnSync("secret-tool", ["lookup", "service", appId, "user", USER], { encoding: "utf8" });
    assert.equal(secret.stdout, PASSWORD);
    await page.click(".wizard button.primary");
    await page.waitForSelector("#app:not(.hidden)");
    assert.equal(await page.isHidden("#setup"), true);
    assert.equal(await page.$eval("#setup", (s) => s.childElementCount), 0);
    await page.waitForFunction(() => document.querySelectorAll("#list .row").length === 3);
    assert.equal(await page.textContent('#folders .folder[aria-current="true"] .folder-name'), "Indbakke");
    assert.ok((await page.$$eval("#list .row-subject", (els) => els.map((e) => e.textContent))).includes("Nøglen til kælderen"));
    await shot(page, "8-inbox");
  });

  test("Tilføj konto: a server that cannot be reached sends the user back to the host field; Annullér returns to the inbox", async () => {
    await page.click("#add-account");
    await waitHeading(page, "Hvilken mailadresse?");
    assert.equal(await page.isHidden("#app"), true);
    assert.deepEqual(await footerLinks(page), ["Jeg indtaster serverindstillingerne selv", "Annullér"]);
    await shot(page, "9-add-account");
    await page.fill('[data-field="email"]', "bo@firma.test");
    await page.click('.wizard-footer button.link:text-is("Jeg indtaster serverindstillingerne selv")');
    await page.fill('[data-field="password"]', "kode");
    await page.press('[data-field="password"]', "Enter");
    await waitHeading(page, "Serverindstillinger");
    await page.fill('[data-field="imap_host"]', "127.0.0.1");
    await page.fill('[data-field="imap_port"]', String(await closedPort()));
    await page.fill('[data-field="smtp_host"]', "127.0.0.1");
    await page.click(".wizard button.primary");
    await page.waitForFunction(() => document.querySelector('[data-field="imap_host"]')?.classList.contains("invalid"));
    assert.equal(await heading(page), "Serverindstillinger");
    assert.equal(
      await alertAction(page),
      "Serveren kunne ikke nås. Tjek din internetforbindelse og serveradressen — en tastefejl i værtsnavnet ligner en manglende forbindelse.",
    );
    assert.equal(await focusedField(page), "imap_host");
    assert.equal(await page.inputValue('[data-field="imap_host"]'), "127.0.0.1");
    await shot(page, "10-server-unreachable");
    await page.click('.wizard-footer button.link:text-is("Annullér")');
    await page.waitForSelector("#app:not(.hidden)");
    assert.equal(await page.isHidden("#setup"), true);
    assert.equal(await page.$$eval("#list .row", (els) => els.length), 3);
  });

  test("a password changed at the server: Forbind igen on the error card reconnects the account in place", async () => {
    const renewed = RENEWED;
    writeDovecotUsers(join(dovecotDir, "users"), `${USER}:{PLAIN}${renewed}::::::\n`);
    // The change is made once the server refuses the old password; a synchronisation that began
    // before it, and logged in, is waited out by the click, which then runs its own.
    await waitLoginRefused(imapPort, ca.dir, USER, PASSWORD);
    await page.click("#sync");
    await page.waitForSelector('#folders .account-error button:text-is("Forbind igen")');
    await page.click('#folders .account-error button:text-is("Forbind igen")');
    await waitHeading(page, "Forbind kontoen igen");
    assert.equal(await page.textContent(".wizard .lede"), `${USER} kunne ikke logge ind. Sæt adgangskoden ind igen.`);
    assert.equal(await page.textContent(".wizard button.primary"), "Fortsæt");
    assert.deepEqual(await footerLinks(page), ["Annullér"]);
    assert.equal(await focusedField(page), "password");
    await page.fill('[data-field="password"]', renewed);
    await shot(page, "11-reconnect");
    await page.press('[data-field="password"]', "Enter");
    await waitHeading(page, "Serverindstillinger");
    assert.deepEqual(await fieldValues(page), {
      imap_host: "127.0.0.1", imap_port: String(imapPort), smtp_host: "127.0.0.1", smtp_port: "465", mailbox: "INBOX",
    });
    await page.click(".wizard button.primary");
    // The wizard ends with the login, without a first synchronisation; the error card is gone.
    await page.waitForSelector("#app:not(.hidden)");
    assert.equal(await page.$$eval("#folders .account-error", (els) => els.length), 0);
    assert.equal(await page.$$eval("#list .row", (els) => els.length), 3);
    const secret = spawnSync("secret-tool", ["lookup", "service", appId, "user", USER], { encoding: "utf8" });
    assert.equal(secret.stdout, renewed);
  });

  test("Tilføj konto with the address of an account starts from that account's servers", async () => {
    await page.click("#add-account");
    await waitHeading(page, "Hvilken mailadresse?");
    await page.fill('[data-field="email"]', USER);
    await page.click(".wizard button.primary");
    await waitHeading(page, "Adgangskode");
    await page.fill('[data-field="password"]', RENEWED);
    await page.press('[data-field="password"]', "Enter");
    await waitHeading(page, "Serverindstillinger");
    assert.deepEqual(await fieldValues(page), {
      imap_host: "127.0.0.1", imap_port: String(imapPort), smtp_host: "127.0.0.1", smtp_port: "465", mailbox: "INBOX",
    });
    await shot(page, "12-add-account-own-servers");
    await page.click('.wizard-footer button.link:text-is("Annullér")');
    await page.waitForSelector("#app:not(.hidden)");
  });

  test("a certificate for another name: Serverindstillinger on the card leads to the account's servers, mended there", async () => {
    // The account's server now answers with a certificate made out to another name.
    const fake = spawn("/usr/bin/python3", [join(servers, "fake_imap.py"), "ok", join(ca.dir, "wrongname.crt"), join(ca.dir, "wrongname.key"),
      join(dovecotDir, "..", "fake-imap.log")], { stdio: ["ignore", "pipe", "inherit"] });
    try {
      const wrongPort = await new Promise((resolve, reject) => {
        createInterface({ input: fake.stdout }).once("line", (line) => resolve(Number(line)));
        fake.once("exit", (code) => reject(new Error(`fake_imap.py ended with ${code}`)));
      });
      sql(lunaro, `UPDATE accounts SET port = ${wrongPort}`);
      await page.click("#sync");
      await page.waitForSelector('#folders .account-error button:text-is("Serverindstillinger")');
      const card = await page.$eval("#folders .account-error", (c) => [c.querySelector(".account-error-action").textContent,
        [...c.querySelectorAll(".account-error-bar button")].map((b) => b.textContent)]);
      const advice = "Serverens certifikat passer ikke til serveradressen. Ret adressen under Serverindstillinger — brug præcis det navn, udbyderen oplyser.";
      assert.deepEqual(card, [advice, ["Serverindstillinger", "Skjul"]]);
      await shot(page, "13-certificate-card");
      await page.click('#folders .account-error button:text-is("Serverindstillinger")');
      await waitHeading(page, "Serverindstillinger");
      assert.deepEqual(await fieldValues(page), {
        imap_host: "127.0.0.1", imap_port: String(wrongPort), smtp_host: "127.0.0.1", smtp_port: "465", mailbox: "INBOX",
      });
      assert.equal(await alertAction(page), advice);
      assert.equal(await focusedField(page), "imap_host");
      assert.deepEqual(await footerLinks(page), ["Annullér"]);
      await shot(page, "14-servers-from-card");
      await page.fill('[data-field="imap_port"]', String(imapPort));
      await page.click(".wizard button.primary");
      await waitHeading(page, "Forbind kontoen igen");
      await page.fill('[data-field="password"]', RENEWED);
      await page.press('[data-field="password"]', "Enter");
      await page.waitForSelector("#app:not(.hidden)");
      assert.equal(await page.$$eval("#folders .account-error", (els) => els.length), 0);
      assert.equal(sql(lunaro, "SELECT port FROM accounts"), String(imapPort));
      assert.equal(await page.$$eval("#list .row", (els) => els.length), 3);
    } finally {
      fake.kill("SIGTERM");
    }
  });
});
