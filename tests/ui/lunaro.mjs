// Starts `lunaro --no-window` with its own XDG folders and reads its launch URL.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const sourceDir = process.env.LUNARO_SOURCE_DIR;
const require = createRequire(join(sourceDir, "ui", "package.json"));
export const { chromium } = require("playwright-core");

export const exe = process.env.LUNARO_EXE;
export const appId = "dk.lunaro.app";

// A name the browser resolves to Lunaro's own address, as a name rebound to this machine would.
export const reboundHost = "genbundet.afsender.test";

export const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  `--host-resolver-rules=MAP ${reboundHost} 127.0.0.1`,
];

export async function startLunaro(extraArgs = [], prepare = () => {}) {
  const root = mkdtempSync(join(tmpdir(), "lunaro-e2e-"));
  prepare(root);
  const dataHome = join(root, "data");
  const cacheHome = join(root, "cache");
  mkdirSync(dataHome);
  mkdirSync(cacheHome);
  const urlFile = join(root, "url");
  const args = ["--no-window", "--url-file", urlFile, ...extraArgs.map((a) => a.replaceAll("{root}", root))];
  const env = { ...process.env, XDG_DATA_HOME: dataHome, XDG_CACHE_HOME: cacheHome };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // One run of the program on the folders above: its process and the keys of its launch line.
  const run = async () => {
    rmSync(urlFile, { force: true });
    const proc = spawn(exe, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    proc.stderr.on("data", (d) => (stderr += d));
    const deadline = Date.now() + 30000;
    while (!existsSync(urlFile)) {
      if (proc.exitCode !== null) throw new Error(`lunaro ended with ${proc.exitCode}: ${stderr}`);
      if (Date.now() > deadline) throw new Error(`lunaro printed no URL: ${stderr}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    const line = readFileSync(urlFile, "utf8");
    const m = /^Lunaro: (http:\/\/127\.0\.0\.1:(\d+))\/#secret=([0-9a-f]{64})&events=([0-9a-f]{64})&assets=([0-9a-f]{64})&images=(\d+)\n$/.exec(line);
    if (!m) throw new Error(`unexpected launch line: ${JSON.stringify(line)}`);
    return {
      proc,
      stderr: () => stderr,
      keys: {
        launchUrl: line.slice("Lunaro: ".length).trim(),
        origin: m[1],
        port: Number(m[2]),
        secret: m[3],
        eventsKey: m[4],
        assetsKey: m[5],
        imagePort: Number(m[6]),
        imageOrigin: `http://127.0.0.1:${m[6]}`,
      },
    };
  };
  const end = async (proc, signal) => {
    if (proc.exitCode === null && proc.signalCode === null) {
      const ended = new Promise((r) => proc.once("exit", r));
      proc.kill(signal);
      await ended;
    }
  };
  let current = await run();
  // The data folder's own attachment folder, which start-up made in the shared one.
  const shared = join(cacheHome, appId, "attachments");
  const own = readdirSync(shared, { withFileTypes: true }).filter((e) => e.isDirectory());
  if (own.length !== 1) throw new Error(`expected one attachment folder in ${shared}, found ${own.length}`);
  const lunaro = {
    root,
    urlFile,
    ...current.keys,
    cacheDir: join(cacheHome, appId),
    dataDir: join(dataHome, appId),
    attachmentsDir: join(shared, own[0].name),
    stderr: () => current.stderr(),
    // Ends the program by `signal` and starts it again on the same folders: new keys, the port
    // the sequence gives it then.
    async restart(signal = "SIGTERM") {
      await end(current.proc, signal);
      current = await run();
      Object.assign(lunaro, current.keys);
    },
    async stop() {
      await end(current.proc, "SIGTERM");
      rmSync(root, { recursive: true, force: true });
    },
  };
  return lunaro;
}

export async function openBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "lunaro-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The fixtures' servers do not exist: start-up's synchronisation leaves every account an error
// card, which is put away once the synchronisation is over.
export async function putAwayStartupCards(page, accounts = 1) {
  await page.waitForSelector("#list .row");
  await page.waitForFunction((n) => document.querySelectorAll("#folders .account-error").length === n, accounts);
  await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér");
  for (let i = 0; i < accounts; i++) await page.click("#folders .account-error button:last-child");
  await page.waitForFunction(() => document.querySelectorAll("#folders .account-error").length === 0);
}

// Calls a command over the page's own transport from inside the page (the keys the page took
// from its launch address, its origin and its event stream, as the page itself uses them).
export async function callInPage(page, calls) {
  return page.evaluate(async (calls) => {
    const keys = new URLSearchParams(sessionStorage.getItem("lunaro-bridge") ?? "");
    const es = new EventSource(`/events/${keys.get("events")}`);
    const client = await new Promise((resolve, reject) => {
      es.addEventListener("hello", (e) => resolve(JSON.parse(e.data).client));
      es.onerror = () => reject(new Error("event stream failed"));
    });
    const replies = new Map();
    const done = new Promise((resolve) => {
      es.addEventListener("reply", (e) => {
        const r = JSON.parse(e.data);
        replies.set(r.id, r);
        if (replies.size === calls.length) resolve();
      });
    });
    const statuses = [];
    for (let i = 0; i < calls.length; i++) {
      const res = await fetch("/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Lunaro-Secret": keys.get("secret") },
        body: JSON.stringify({ client, id: i + 1, cmd: calls[i][0], args: calls[i][1] }),
      });
      statuses.push(res.status);
    }
    await done;
    es.close();
    return { statuses, replies: calls.map((_, i) => replies.get(i + 1)) };
  }, calls);
}
