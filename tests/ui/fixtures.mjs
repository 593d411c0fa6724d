// What the page tests share: the screenshot folder, small PNG images, the test database filled
// from .sql files or read with a query, folders the servers' own users can reach, the test CA, a
// test server started until its first line, and a port nothing listens on.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { connect as tlsConnect } from "node:tls";
import { tmpdir } from "node:os";
import { join } from "node:path";

const here = new URL(".", import.meta.url).pathname;

export const shots = process.env.LUNARO_SCREENSHOTS ?? join(process.env.LUNARO_BINARY_DIR ?? "/tmp", "screenshots");
mkdirSync(shots, { recursive: true });

export { png } from "./png.mjs";

export function seed(lunaro, ...files) {
  const db = join(lunaro.dataDir, "lunaro.db");
  for (const f of files) {
    const r = spawnSync("/usr/bin/sqlite3", ["-bail", "-cmd", ".timeout 5000", db, `.read ${join(here, f)}`], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
  }
}

export function sql(lunaro, query) {
  const r = spawnSync("/usr/bin/sqlite3", ["-cmd", ".timeout 5000", join(lunaro.dataDir, "lunaro.db"), query], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

// The servers' own users must reach their files.
export function serverDir(prefix) {
  const d = mkdtempSync(join(tmpdir(), prefix));
  chmodSync(d, 0o755);
  return d;
}

// The run's test CA (LUNARO_TEST_CA_DIR, made and trusted once by scripts/test.sh), or, for a test
// started alone, one of its own, trusted until release().
export function testCa() {
  const shared = process.env.LUNARO_TEST_CA_DIR;
  if (shared && existsSync(join(shared, "ca.crt"))) return { dir: shared, release() {} };
  const script = join(here, "..", "servers", "test-ca.sh");
  const dir = serverDir("lunaro-ca-");
  const made = spawnSync("/bin/bash", [script, "create", dir], { encoding: "utf8" });
  const release = () => {
    spawnSync("/bin/bash", [script, "remove", dir]);
    rmSync(dir, { recursive: true, force: true });
  };
  if (made.status !== 0) {
    release();
    assert.fail(`test-ca.sh create: ${made.stderr}`);
  }
  return { dir, release };
}

// Writes one message into a Maildir folder (made, with its cur/new/tmp, writable by the server's own
// user). Dovecot gives new files their UIDs in the order of their names (the seconds, then the rest
// as text), so the name carries a zero-padded count: messages written one after another get rising
// UIDs, and no two names meet.
let maildirCount = 0;
export function writeMaildirMessage(folder, text) {
  for (const sub of ["cur", "new", "tmp"]) {
    mkdirSync(join(folder, sub), { recursive: true });
    chmodSync(join(folder, sub), 0o777);
  }
  const n = String(++maildirCount).padStart(8, "0");
  const file = join(folder, "new", `${Math.floor(Date.now() / 1000)}.page${process.pid}_${n}.test`);
  writeFileSync(file, text, { mode: 0o666 });
  chmodSync(file, 0o666);
}

// Writes the test Dovecot's passwd-file. Dovecot reads it again only where its modification second
// or its size differ from what it read last, so the file is dated at least a second past before.
export function writeDovecotUsers(file, text) {
  const before = existsSync(file) ? Math.floor(statSync(file).mtimeMs / 1000) : 0;
  writeFileSync(file, text);
  const when = Math.max(Date.now() / 1000, before + 1);
  utimesSync(file, when, when);
}

// One LOGIN at the test Dovecot's TLS port: its answer, "OK", "NO" or "BAD".
function imapLogin(port, ca, user, password) {
  return new Promise((resolve, reject) => {
    const socket = tlsConnect({ host: "127.0.0.1", port, ca });
    let text = "";
    let asked = false;
    socket.setEncoding("utf8");
    socket.on("data", (d) => {
      text += d;
      if (!asked && text.includes("\r\n")) {
        asked = true;
        socket.write(`a LOGIN "${user}" "${password}"\r\n`);
      }
      const answer = /^a (OK|NO|BAD)/m.exec(text);
      if (answer) {
        socket.end("b LOGOUT\r\n");
        resolve(answer[1]);
      }
    });
    socket.on("error", reject);
  });
}

// Waits until the test Dovecot refuses the password (one changed with writeDovecotUsers): Dovecot
// looks at its passwd-file at most once a second, so for the rest of the second in which it last
// looked, a login with the old password is still taken.
export async function waitLoginRefused(port, caDir, user, password) {
  const ca = readFileSync(join(caDir, "ca.crt"));
  await waitFor(`Dovecot to refuse the old password of ${user}`, async () => (await imapLogin(port, ca, user, password)) === "NO");
}

// Polls `check` (sync or async) every 25 ms until it answers something truthy, which it returns.
export async function waitFor(what, check, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A loopback port that nothing listens on: taken from the OS, then let go.
export function closedPort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The first line a server prints (its port), while it goes on serving.
export function startServer(argv) {
  const proc = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  return new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve({ proc, info: JSON.parse(out.slice(0, nl)) });
    });
    proc.once("exit", (code) => reject(new Error(`${argv[1]} ended with ${code}: ${err}`)));
  });
}
