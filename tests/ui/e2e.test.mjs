// The page in Debian's chromium against `lunaro --no-window`: policy, bridge, events, the asset
// route, the host services and the server's access checks.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { after, before, describe, test } from "node:test";
import { createRequire } from "node:module";
import { callInPage, exe, openBrowser, startLunaro } from "./lunaro.mjs";

// The page's own bridge module, bundled as the page build bundles it and made one global, so
// that a test drives exactly the code the page calls.
function bundledBridge() {
  const require = createRequire(join(process.env.LUNARO_SOURCE_DIR, "ui", "package.json"));
  const esbuild = require("esbuild");
  const out = esbuild.buildSync({
    entryPoints: [join(process.env.LUNARO_SOURCE_DIR, "ui", "src", "bridge.ts")],
    bundle: true,
    format: "iife",
    globalName: "lunaroBridge",
    target: "es2022",
    write: false,
    logLevel: "silent",
  });
  return `${out.outputFiles[0].text}\nglobalThis.lunaroBridge = lunaroBridge;`;
}

const bundle = readFileSync(join(process.env.LUNARO_UI_DIST, "assets", "index-DITfSrPw.js"));
const bundleHash = createHash("sha256").update(bundle).digest("base64");
// No image from the web: a mail's remote images come through the image route alone.
const expectedPolicy = (lunaro) =>
  `default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: ${lunaro.imageOrigin}/remote/; ` +
  `script-src 'self' 'sha256-${bundleHash}'; frame-src blob:`;

function request(lunaro, { method = "GET", path = "/", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: lunaro.port, method, path, headers: { Host: `127.0.0.1:${lunaro.port}`, ...headers } },
      (res) => {
        let data = "";
        res.on("data", (d) => (data += d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
      },
    );
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const secretOf = (l) => ({ "X-Lunaro-Secret": l.secret });

// Reads server-sent events from a plain HTTP stream until `until` says enough.
function readEvents(lunaro, headers, until) {
  return new Promise((resolve, reject) => {
    const req = http.get(
      { host: "127.0.0.1", port: lunaro.port, path: `/events/${lunaro.eventsKey}`, headers: { Host: `127.0.0.1:${lunaro.port}`, ...headers } },
      (res) => {
        let buf = "";
        const frames = [];
        res.on("data", (d) => {
          buf += d;
          let end;
          while ((end = buf.indexOf("\n\n")) >= 0) {
            const frame = {};
            for (const line of buf.slice(0, end).split("\n")) {
              const i = line.indexOf(": ");
              if (i > 0) frame[line.slice(0, i)] = line.slice(i + 2);
            }
            buf = buf.slice(end + 2);
            if (frame.event) frames.push(frame);
          }
          if (until(frames)) {
            req.destroy();
            resolve(frames);
          }
        });
      },
    );
    req.on("error", (e) => (e.code === "ECONNRESET" ? null : reject(e)));
  });
}

describe("the page in a browser", () => {
  let lunaro, browser, page, response;
  before(async () => {
    lunaro = await startLunaro(
      ["--test-emit-event", "test-tick", "--test-opener", "{root}/opened.txt", "--test-dialogs", "{root}/dialogs.json"],
      (root) => writeFileSync(join(root, "dialogs.json"), JSON.stringify(["/tmp/gemt.txt", null])),
    );
    browser = await openBrowser();
    page = await browser.context.newPage();
    response = await page.goto(lunaro.launchUrl);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
  });

  test("loads under its policy, without the keys in the address, with the version beside the name", async () => {
    assert.equal(statSync(lunaro.urlFile).mode & 0o777, 0o600);
    assert.equal(page.url(), `${lunaro.origin}/`);
    assert.equal(response.status(), 200);
    const h = response.headers();
    assert.equal(h["content-security-policy"], expectedPolicy(lunaro));
    assert.equal(h["x-content-type-options"], "nosniff");
    assert.equal(h["referrer-policy"], "no-referrer");
    // Without an account the first-run setup shows; the version is already in the top bar.
    await page.waitForSelector("#setup:not(.hidden)");
    assert.equal(await page.textContent(".brand"), "Lunaro 0.1.1");
    assert.equal(await page.title(), "Lunaro");
    assert.equal(await page.isHidden("#app"), true);
  });

  test("an inline script does not run", async () => {
    const result = await page.evaluate(async () => {
      const violation = new Promise((r) => document.addEventListener("securitypolicyviolation", (e) => r(e.violatedDirective), { once: true }));
      const s = document.createElement("script");
      s.textContent = "window.inlineRan = true";
      document.head.append(s);
      return { directive: await violation, ran: window.inlineRan === true };
    });
    assert.equal(result.ran, false);
    assert.match(result.directive, /^script-src/);
  });

  test("commands round-trip; unknown commands and malformed arguments get the dispatcher's texts", async () => {
    const { statuses, replies } = await callInPage(page, [
      ["app_version", {}],
      ["no_such_command", {}],
      ["list_mailboxes", {}],
      ["list_mailboxes", { accountId: "x" }],
      ["list_accounts", {}],
      ["stats", { accountIds: [] }],
    ]);
    assert.deepEqual(statuses, [202, 202, 202, 202, 202, 202]);
    assert.deepEqual(replies[0], { id: 1, ok: true, value: "0.1.1" });
    assert.deepEqual(replies[1], { id: 2, ok: false, error: "Command no_such_command not found" });
    assert.equal(replies[2].ok, false);
    assert.equal(
      replies[2].error,
      "invalid args `accountId` for command `list_mailboxes`: command list_mailboxes missing required key accountId",
    );
    assert.match(replies[3].error, /^invalid args `accountId` for command `list_mailboxes`: invalid type: .*expected i64$/);
    assert.deepEqual(replies[4], { id: 5, ok: true, value: [] });
    // Records reach the page with their keys in the order the command wrote them.
    assert.deepEqual(Object.keys(replies[5].value), ["messages", "db_bytes"]);
  });

  test("back-end events reach a listener, in the order they were emitted", async () => {
    const seqs = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const keys = new URLSearchParams(sessionStorage.getItem("lunaro-bridge") ?? "");
          const es = new EventSource(`/events/${keys.get("events")}`);
          const got = [];
          es.addEventListener("event", (e) => {
            const m = JSON.parse(e.data);
            if (m.event !== "test-tick") return;
            got.push(m.payload.seq);
            if (got.length === 3) {
              es.close();
              resolve(got);
            }
          });
        }),
    );
    assert.equal(seqs.length, 3);
    assert.ok(seqs[0] < seqs[1] && seqs[1] < seqs[2], `${seqs}`);
  });

  test("a trial login waiting on a silent server freezes nothing: other calls answer and events arrive", { timeout: 120000 }, async () => {
    // Accepts and never says a byte: the trial login waits in its TLS handshake.
    const held = [];
    const silent = net.createServer((s) => held.push(s));
    await new Promise((r) => silent.listen(0, "127.0.0.1", r));
    try {
      const seen = await page.evaluate(async (port) => {
        const keys = new URLSearchParams(sessionStorage.getItem("lunaro-bridge") ?? "");
        const es = new EventSource(`/events/${keys.get("events")}`);
        const client = await new Promise((resolve) => es.addEventListener("hello", (e) => resolve(JSON.parse(e.data).client)));
        const seen = [];
        let enough;
        const ready = new Promise((r) => (enough = r));
        window.addAccountAnswer = new Promise((resolve) => {
          es.addEventListener("reply", (e) => {
            const r = JSON.parse(e.data);
            seen.push(`reply ${r.id}`);
            if (r.id === 1) {
              es.close();
              resolve(r);
            }
          });
        });
        es.addEventListener("event", (e) => {
          if (JSON.parse(e.data).event !== "test-tick") return;
          seen.push("tick");
          const after = seen.slice(seen.indexOf("reply 2") + 1);
          if (seen.includes("reply 2") && after.filter((x) => x === "tick").length >= 2) enough();
        });
        const post = (id, cmd, args) =>
          fetch("/invoke", {
            method: "POST",
            headers: { "Content-Type": "application/json", "X-Lunaro-Secret": keys.get("secret") },
            body: JSON.stringify({ client, id, cmd, args }),
          });
        await post(1, "add_account", { email: "stille@example.test", host: "127.0.0.1", port, mailbox: "INBOX", smtpHost: "127.0.0.1", smtpPort: 465, password: "x" });
        await post(2, "list_accounts", {});
        await Promise.race([ready, window.addAccountAnswer]);
        return [...seen];
      }, silent.address().port);
      // The list answered and ticks came while the trial login still waited. On a busy machine
      // its pool thread may reach the connect only after the ticks: it is given time to.
      for (const until = Date.now() + 30000; held.length < 1 && Date.now() < until; )
        await new Promise((r) => setTimeout(r, 50));
      assert.ok(held.length >= 1, "the trial login never connected");
      assert.ok(seen.includes("reply 2"), JSON.stringify(seen));
      assert.ok(!seen.includes("reply 1"), `add_account answered before the others: ${JSON.stringify(seen)}`);
      // Ending the silent connection ends the trial login with its error.
      for (const s of held) s.destroy();
      const answer = await page.evaluate(() => window.addAccountAnswer);
      assert.equal(answer.ok, false, JSON.stringify(answer));
      assert.equal(answer.error.class, "network", JSON.stringify(answer));
    } finally {
      for (const s of held) s.destroy();
      silent.close();
    }
  });

  test("the asset route serves regular files inside the attachment cache only", async () => {
    const dir = lunaro.attachmentsDir;
    mkdirSync(join(dir, "sub"), { recursive: true });
    writeFileSync(join(dir, "sub", "bild.png"), "PNGDATA");
    writeFileSync(join(lunaro.cacheDir, "udenfor.txt"), "hemmelig");
    writeFileSync(join(lunaro.root, "hemmelig.txt"), "hemmelig");
    symlinkSync(join(lunaro.root, "hemmelig.txt"), join(dir, "genvej.txt"));
    const results = await page.evaluate(async ([key, paths]) => {
      const out = [];
      for (const p of paths) {
        const r = await fetch(`/asset/${key}/${encodeURIComponent(p)}`);
        out.push({ status: r.status, body: await r.text(), csp: r.headers.get("content-security-policy"), nosniff: r.headers.get("x-content-type-options") });
      }
      return out;
    }, [lunaro.assetsKey, [
      join(dir, "sub", "bild.png"),
      join(lunaro.cacheDir, "udenfor.txt"),
      join(dir, "genvej.txt"),
      `${dir}/../udenfor.txt`,
      `${dir}/sub/../../udenfor.txt`,
      dir,
      join(lunaro.root, "hemmelig.txt"),
      "relative/path.png",
    ]]);
    assert.deepEqual(results[0], { status: 200, body: "PNGDATA", csp: "sandbox", nosniff: "nosniff" });
    for (const r of results.slice(1)) assert.deepEqual([r.status, r.body], [403, ""]);

    // A cached image shows as the page's thumbnail would show it.
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR4nGP4z8DwH4QZYAwAR8oH+WdZbrcAAAAASUVORK5CYII=";
    writeFileSync(join(dir, "vedhaeftning-3.png"), Buffer.from(png, "base64"));
    const width = await page.evaluate(
      ([key, p]) =>
        new Promise((resolve) => {
          const img = document.createElement("img");
          img.onload = () => resolve(img.naturalWidth);
          img.onerror = () => resolve(-1);
          img.src = `/asset/${key}/${encodeURIComponent(p)}`;
        }),
      [lunaro.assetsKey, join(dir, "vedhaeftning-3.png")],
    );
    assert.equal(width, 2);
  });

  test("the opener takes allowed URLs and cached files only; other host services are refused", async () => {
    mkdirSync(lunaro.attachmentsDir, { recursive: true });
    const cached = join(lunaro.attachmentsDir, "vedhaeftning-7.pdf");
    writeFileSync(cached, "%PDF");
    const { replies } = await callInPage(page, [
      ["host.open_url", { url: "https://example.com/side" }],
      ["host.open_url", { url: "mailto:a@example.com" }],
      ["host.open_url", { url: "file:///etc/passwd" }],
      ["host.open_path", { path: cached }],
      ["host.open_path", { path: "/etc/passwd" }],
      ["host.notify", { title: "x" }],
      ["host.pick_save_path", { defaultPath: "rapport.txt" }],
      ["host.pick_files", { multiple: true }],
    ]);
    assert.deepEqual(replies.map((r) => r.ok), [true, true, false, true, false, false, true, true]);
    assert.equal(replies[2].error, "kun http-, https-, mailto- og tel-adresser kan åbnes");
    assert.equal(replies[4].error, "kun filer i vedhæftningsmappen kan åbnes");
    assert.equal(replies[5].error, "host.notify er ikke tilladt");
    assert.equal(replies[6].value, "/tmp/gemt.txt");
    assert.equal(replies[7].value, null);
    const opened = readFileSync(join(lunaro.root, "opened.txt"), "utf8");
    assert.equal(opened, `url https://example.com/side\nurl mailto:a@example.com\npath ${cached}\n`);
  });

  test("files are saved to and attached from only the paths the host's dialogs answered", async () => {
    // The save dialog answered /tmp/gemt.txt in the test before; nothing answered the others.
    const { replies } = await callInPage(page, [
      ["save_attachment", { attachmentId: 1, destination: "/tmp/gemt.txt" }],
      ["save_attachment", { attachmentId: 1, destination: `${process.env.HOME ?? "/root"}/.bashrc` }],
      ["send_message", { accountId: 1, to: "a@example.com", cc: "", bcc: "", subject: "", body: "", inReplyTo: "", refs: "", attachments: ["/etc/passwd"] }],
    ]);
    assert.equal(replies[0].error.detail, "vedhæftningen findes ikke", "the picked path passes the check");
    assert.equal(replies[1].error.detail, `der kan kun gemmes et sted, du har valgt i Lunaros gem-dialog: ${process.env.HOME ?? "/root"}/.bashrc`);
    assert.equal(replies[1].error.class, "local");
    assert.equal(replies[2].error.detail, "der kan kun vedhæftes filer, du har valgt i Lunaros dialog: /etc/passwd — vælg filen igen med Vedhæft");
  });
});

describe("the page's bridge module against the host", () => {
  let lunaro, browser, page;
  before(async () => {
    lunaro = await startLunaro(
      ["--test-emit-event", "test-tick", "--test-opener", "{root}/opened.txt", "--test-dialogs", "{root}/dialogs.json"],
      (root) => writeFileSync(join(root, "dialogs.json"), JSON.stringify([["/tmp/a.pdf", "/tmp/b.png"], "/tmp/rapport.txt", null])),
    );
    browser = await openBrowser();
    page = await browser.context.newPage();
    await page.goto(lunaro.launchUrl);
    await page.evaluate(bundledBridge());
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
  });

  test("listenEvent delivers back-end events in order until it is unsubscribed", { timeout: 30000 }, async () => {
    const result = await page.evaluate(async () => {
      const got = [];
      let done;
      const three = new Promise((resolve) => (done = resolve));
      const stop = await lunaroBridge.listenEvent("test-tick", (e) => {
        got.push(e.payload.seq);
        if (got.length === 3) done();
      });
      await three;
      stop();
      const count = got.length;
      await new Promise((r) => setTimeout(r, 600));
      return { got, count, after: got.length };
    });
    assert.ok(result.got.length >= 3);
    assert.ok(result.got[0] < result.got[1] && result.got[1] < result.got[2], `${result.got}`);
    assert.equal(result.after, result.count, "a handler still ran after its unsubscribe");
  });

  test("commands, the opener and the pickers answer through the bridge's promises", { timeout: 30000 }, async () => {
    mkdirSync(lunaro.attachmentsDir, { recursive: true });
    const cached = join(lunaro.attachmentsDir, "vedhaeftning-9.png");
    writeFileSync(cached, "x");
    const r = await page.evaluate(async (cached) => {
      const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
      return {
        version: await settle(lunaroBridge.invokeCommand("app_version")),
        missing: await settle(lunaroBridge.invokeCommand("no_such_command")),
        url: await settle(lunaroBridge.openExternalUrl("https://example.com/fra-siden")),
        fileUrl: await settle(lunaroBridge.openExternalUrl("file:///etc/passwd")),
        path: await settle(lunaroBridge.openLocalPath(cached)),
        files: await settle(lunaroBridge.pickFiles({ multiple: true, filters: [{ name: "Alle", extensions: ["*"] }] })),
        save: await settle(lunaroBridge.pickSavePath({ defaultPath: "rapport.txt" })),
        cancelled: await settle(lunaroBridge.pickSavePath({})),
        asset: lunaroBridge.assetUrl(cached),
      };
    }, cached);
    assert.deepEqual(r.version, { ok: true, v: "0.1.1" });
    assert.deepEqual(r.missing, { ok: false, e: "Command no_such_command not found" });
    assert.deepEqual(r.url, { ok: true, v: null });
    assert.deepEqual(r.fileUrl, { ok: false, e: "kun http-, https-, mailto- og tel-adresser kan åbnes" });
    assert.deepEqual(r.path, { ok: true, v: null });
    assert.deepEqual(r.files, { ok: true, v: ["/tmp/a.pdf", "/tmp/b.png"] });
    assert.deepEqual(r.save, { ok: true, v: "/tmp/rapport.txt" });
    assert.deepEqual(r.cancelled, { ok: true, v: null });
    assert.equal(r.asset, `/asset/${lunaro.assetsKey}/${encodeURIComponent(cached)}`);
    assert.equal(readFileSync(join(lunaro.root, "opened.txt"), "utf8"), `url https://example.com/fra-siden\npath ${cached}\n`);
  });
});

describe("the server's access checks", () => {
  let lunaro;
  before(async () => {
    lunaro = await startLunaro();
  });
  after(async () => {
    await lunaro?.stop();
  });

  test("refuses calls without the secret, streams and assets without their keys, another Host, a foreign origin", async () => {
    const secret = secretOf(lunaro);
    const origin = lunaro.origin;
    const zero = "0".repeat(64);
    const cookie = { Cookie: `lunaro_${lunaro.port}=${lunaro.secret}` };
    const cases = [
      ["the page's markup, which holds nothing of the user's", {}, 200],
      ["the page with another Host", { headers: { Host: `localhost:${lunaro.port}` } }, 421],
      ["event stream without its key", { path: "/events" }, 401],
      ["event stream with a wrong key", { path: `/events/${zero}` }, 401],
      ["event stream with the secret in its place", { path: `/events/${lunaro.secret}` }, 401],
      ["event stream with the secret as a cookie", { path: "/events", headers: cookie }, 401],
      ["asset without its key", { path: `/asset/${encodeURIComponent("/etc/hosts")}` }, 401],
      ["asset with a wrong key", { path: `/asset/${zero}/${encodeURIComponent("/etc/hosts")}` }, 401],
      ["asset with its key, outside the cache", { path: `/asset/${lunaro.assetsKey}/${encodeURIComponent("/etc/hosts")}` }, 403],
      ["post without the secret", { method: "POST", path: "/invoke", headers: { Origin: origin }, body: "{}" }, 401],
      ["post with the secret as a cookie", { method: "POST", path: "/invoke", headers: { Origin: origin, ...cookie }, body: "{}" }, 401],
      ["post with a wrong secret", { method: "POST", path: "/invoke", headers: { Origin: origin, "X-Lunaro-Secret": zero }, body: "{}" }, 401],
      ["post with the event key as secret", { method: "POST", path: "/invoke", headers: { Origin: origin, "X-Lunaro-Secret": lunaro.eventsKey }, body: "{}" }, 401],
      ["post from a foreign origin", { method: "POST", path: "/invoke", headers: { ...secret, Origin: "http://evil.example" }, body: "{}" }, 403],
      ["post from another loopback port", { method: "POST", path: "/invoke", headers: { ...secret, Origin: "http://127.0.0.1:12281" }, body: "{}" }, 403],
      ["post without origin", { method: "POST", path: "/invoke", headers: secret, body: "{}" }, 403],
      ["malformed call", { method: "POST", path: "/invoke", headers: { ...secret, Origin: origin }, body: "nope" }, 400],
      ["the former launch route", { path: `/launch?token=${lunaro.secret}` }, 404],
      ["unknown file", { path: "/missing.js" }, 404],
      ["delete", { method: "DELETE" }, 405],
    ];
    for (const [what, opts, status] of cases) {
      const r = await request(lunaro, opts);
      assert.equal(r.status, status, what);
      assert.equal(r.headers["set-cookie"], undefined, what);
    }
  });

  test("a reconnecting stream gets the replies it missed, after its hello", async () => {
    const first = await readEvents(lunaro, {}, (f) => f.length >= 1);
    const client = JSON.parse(first[0].data).client;
    assert.equal(first[0].id, `${client}:0`);
    const call = (id, cmd) =>
      request(lunaro, {
        method: "POST",
        path: "/invoke",
        headers: { ...secretOf(lunaro), Origin: lunaro.origin, "Content-Type": "application/json" },
        body: JSON.stringify({ client, id, cmd, args: {} }),
      });
    assert.equal((await call(1, "app_version")).status, 202);
    assert.equal((await call(2, "missing_command")).status, 202);
    const again = await readEvents(lunaro, { "Last-Event-ID": `${client}:0` }, (f) => f.length >= 3);
    assert.equal(again[0].event, "hello");
    assert.equal(JSON.parse(again[0].data).client, client);
    assert.deepEqual(again.slice(1).map((f) => [f.event, f.id, JSON.parse(f.data)]), [
      ["reply", `${client}:1`, { id: 1, ok: true, value: "0.1.1" }],
      ["reply", `${client}:2`, { id: 2, ok: false, error: "Command missing_command not found" }],
    ]);
    // A resumed hello keeps the seq the page already has, so a second drop asks only for newer frames.
    const resumed = await readEvents(lunaro, { "Last-Event-ID": `${client}:1` }, (f) => f.length >= 2);
    assert.deepEqual(resumed.map((f) => f.id), [`${client}:1`, `${client}:2`]);
    const caughtUp = await readEvents(lunaro, { "Last-Event-ID": `${client}:2` }, (f) => f.length >= 1);
    assert.equal(caughtUp[0].event, "hello");
    assert.equal(caughtUp[0].id, `${client}:2`);
  });
});

describe("start-up", () => {
  test("a failing setup ends the process with the host's fatal error before anything is served", () => {
    const root = mkdtempSync(join(tmpdir(), "lunaro-fatal-"));
    try {
      // The data folder cannot be created below a regular file, so the database cannot be opened.
      writeFileSync(join(root, "data"), "not a folder");
      const urlFile = join(root, "url");
      const r = spawnSync(exe, ["--no-window", "--url-file", urlFile], {
        env: { ...process.env, XDG_DATA_HOME: join(root, "data"), XDG_CACHE_HOME: join(root, "cache") },
        encoding: "utf8",
        timeout: 30000,
      });
      assert.equal(r.status, 101, r.stderr);
      assert.match(r.stderr, /^Lunaro kunne ikke starte: kunne ikke åbne databasen \S*lunaro\.db/m);
      assert.equal(r.stdout, "");
      assert.throws(() => readFileSync(urlFile));
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});
