// What the page's synchronisation tests share: a private Dovecot with a test CA in the system
// trust store, python-dbusmock's notification server on the private session bus, and the page
// started with accounts on that Dovecot, its status line recorded from the first script on.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { callInPage } from "./lunaro.mjs";
import { testCa, writeDovecotUsers, writeMaildirMessage } from "./fixtures.mjs";

const servers = join(process.env.LUNARO_SOURCE_DIR, "tests", "servers");

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  assert.equal(r.status, 0, `${cmd} ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

// A test CA in the system trust store and a Dovecot with the given users, both gone after the run.
export function startDovecot(users) {
  const root = mkdtempSync(join(tmpdir(), "lunaro-page-sync-"));
  chmodSync(root, 0o755);
  const ca = testCa();
  const srv = join(root, "srv");
  let ports;
  try {
    ports = JSON.parse(run("/usr/bin/python3", [join(servers, "dovecot.py"), "start", srv, ca.dir, ...users.map(([u, p]) => `${u}:${p}`)]).trim());
  } catch (e) {
    ca.release();
    throw e;
  }
  let counter = 0;
  return {
    port: ports.tls_port,
    deliver(email, folder, subject, body, ageSeconds = 0) {
      const n = ++counter;
      const date = new Date(Date.now() - ageSeconds * 1000).toUTCString().replace("GMT", "+0000");
      this.deliverMessage(
        email,
        folder,
        `From: Bodil Jensen <bodil@kunde.test>\r\nTo: ${email}\r\nSubject: ${subject}\r\nDate: ${date}\r\n` +
          `Message-ID: <m${n}.${process.pid}@kunde.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n${body}\r\n`,
      );
    },
    // A whole message as given (headers, MIME parts and CRLF line ends are the caller's).
    deliverMessage(email, folder, text) {
      let md = join(srv, "mail", email, "Maildir");
      if (folder !== "INBOX") md = join(md, `.${folder}`);
      writeMaildirMessage(md, text);
      for (let p = md; p !== join(srv, "mail"); p = join(p, "..")) chmodSync(p, 0o777);
    },
    // An empty folder (a Maildir with nothing in it), made before the account's folder list is read.
    makeFolder(email, folder) {
      const md = join(srv, "mail", email, "Maildir", `.${folder}`);
      for (const sub of ["cur", "new", "tmp"]) {
        mkdirSync(join(md, sub), { recursive: true });
        chmodSync(join(md, sub), 0o777);
      }
      for (let p = md; p !== join(srv, "mail"); p = join(p, "..")) chmodSync(p, 0o777);
    },
    setPassword(email, password) {
      writeDovecotUsers(join(srv, "users"), users.map(([u, p]) => `${u}:{PLAIN}${u === email ? password : p}::::::\n`).join(""));
    },
    stop() {
      spawnSync("/usr/bin/python3", [join(servers, "dovecot.py"), "stop", srv]);
      ca.release();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// The freedesktop notification server of the private session bus, as python-dbusmock fakes it.
export async function startNotifications() {
  const proc = spawn("/usr/bin/python3", ["-m", "dbusmock", "--template", "notification_daemon"], { stdio: "ignore" });
  const deadline = Date.now() + 10000;
  for (;;) {
    const r = spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"], { encoding: "utf8" });
    if (/boolean true/.test(r.stdout)) break;
    if (Date.now() > deadline) throw new Error("the notification mock did not start");
    await new Promise((r) => setTimeout(r, 50));
  }
  const mock = (method, ...args) =>
    spawnSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
      "/org/freedesktop/Notifications", "--method", `org.freedesktop.DBus.Mock.${method}`, ...args], { encoding: "utf8" });
  return {
    shown: () => (mock("GetCalls").stdout.match(/'Notify'/g) ?? []).length,
    click(id) {
      const r = mock("EmitSignal", "org.freedesktop.Notifications", "ActionInvoked", "us", `[<uint32 ${id}>, <'default'>]`);
      assert.equal(r.status, 0, r.stderr);
    },
    stop: () => new Promise((resolve) => {
      if (proc.exitCode !== null) return resolve();
      proc.once("exit", resolve);
      proc.kill("SIGTERM");
    }),
  };
}


// Every text the status line shows, with the progress bar's state at that moment, from the
// page's first script on.
function recordStatus() {
  window.__status = [];
  window.__progress = [];
  new MutationObserver(() => {
    const status = document.getElementById("status");
    const progress = document.getElementById("progress");
    if (!status || !progress) return;
    const last = window.__status[window.__status.length - 1];
    if (status.textContent !== last) window.__status.push(status.textContent);
    const shown = !progress.classList.contains("hidden");
    const p = `${shown ? "shown" : "hidden"} ${progress.getAttribute("aria-valuenow") ?? "-"}`;
    if (p !== window.__progress[window.__progress.length - 1]) window.__progress.push(p);
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

export const statusLog = (page) => page.evaluate(() => window.__status);
export const progressLog = (page) => page.evaluate(() => window.__progress);
// Waits for a status text shown since the one the last wait found: a text another timer replaced
// before a loaded page polled it still counts, and one found before never counts again.
export async function waitStatus(page, re) {
  try {
    await page.waitForFunction((src) => {
      const re = new RegExp(src);
      const i = window.__status.findIndex((s, k) => k >= (window.__statusFrom ?? 0) && re.test(s));
      if (i < 0) return false;
      window.__statusFrom = i + 1;
      return true;
    }, re.source, { timeout: 20000 });
  } catch (e) {
    throw new Error(`${e.message}\nwaited for ${re} in: ${(await statusLog(page)).join(" | ")}`);
  }
}
export const waitIdle = (page) =>
  page.waitForFunction(() => {
    const b = document.getElementById("sync");
    return !b.disabled && b.textContent === "Synkronisér" && document.getElementById("progress").classList.contains("hidden");
  }, null, { timeout: 20000 });


// Adds the accounts over the page's own transport on the first-run screen; the reload then starts
// the page with them, and start-up synchronises them. `port`: where the accounts reach the
// server (a proxy in front of it), else the Dovecot itself.
export async function openWithAccounts(browser, lunaro, dovecot, accounts, port = dovecot.port) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 860 });
  await page.addInitScript(recordStatus);
  await page.goto(lunaro.launchUrl);
  await page.waitForSelector("#setup:not(.hidden)");
  for (const [email, password] of accounts) {
    const added = await callInPage(page, [["add_account", {
      email, host: "127.0.0.1", port, mailbox: "INBOX", smtpHost: "127.0.0.1", smtpPort: 465, password,
    }]]);
    assert.equal(added.replies[0].ok, true, JSON.stringify(added.replies[0]));
  }
  await page.reload();
  await page.waitForSelector("#app:not(.hidden)");
  return page;
}

// The fake focus service over plain HTTP on loopback (the focus client admits that for loopback
// only); `script` queues answers that come before the automatic ones.
export async function startFakeFocus(invite, token) {
  const dir = mkdtempSync(join(tmpdir(), "lunaro-fake-focus-"));
  writeFileSync(join(dir, "tokens.json"), JSON.stringify({ [invite]: token }));
  const proc = spawn("/usr/bin/python3", [join(servers, "fake_focus.py"), dir], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once("line", (line) => resolve(Number(line.trim())));
    proc.once("exit", (code) => reject(new Error(`fake_focus.py ended with ${code}`)));
  });
  return {
    base: `http://127.0.0.1:${port}/api/v1/ai`,
    script: (answers) => writeFileSync(join(dir, "script.json"), JSON.stringify(answers)),
    async stop() {
      if (proc.exitCode === null) {
        proc.kill("SIGTERM");
        await new Promise((r) => proc.once("exit", r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
