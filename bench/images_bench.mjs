// The images benchmark (bench/images.sh): a newsletter of 50 remote images, each answered by the
// bench's own server after a delay. Each round opens a mail not shown before and times its text
// and its images from the click, and a call of the page's own sent while the images still load;
// then the same mail without its images, from the click to its text. The shown document is then
// put in two frames of its own, one after the other in alternating order: as the image route
// serves it, and with the images straight from the server (the direct load of before the route).
// Each frame is timed from its insertion to its text and to its last image.
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { join } from "node:path";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { chromium, chromiumFlags, openBrowser, putAwayStartupCards, startLunaro } from "../tests/ui/lunaro.mjs";
import { png } from "../tests/ui/png.mjs";

const ROUNDS = Number(process.env.LUNARO_IMAGES_ROUNDS ?? 20);
const DELAY_MS = Number(process.env.LUNARO_IMAGES_DELAY_MS ?? 200);
const IMAGES = 50;

async function startImageServer() {
  const image = png(120, 80, [58, 123, 213]);
  const server = createServer((req, res) => {
    if (req.url === "/") {
      // The reference browser's page, in which the copies are made.
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>Kopier</title>");
      return;
    }
    setTimeout(() => {
      res.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "no-store" });
      res.end(image);
    }, DELAY_MS);
  });
  server.keepAliveTimeout = 30000;
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  return { port, base: `http://127.0.0.1:${port}`, close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); } };
}

// With `base` null, the same mail without its images' addresses.
function newsletter(n, base) {
  const cells = Array.from({ length: IMAGES }, (_, k) =>
    `<td><img${base ? ` src="${base}/m${n}/${k}.png"` : ""} width="120" height="80" alt="Vare ${k + 1}"><br>Vare ${k + 1}</td>${k % 5 === 4 ? "</tr><tr>" : ""}`,
  ).join("");
  return (
    `<div style="font-family:Georgia,serif"><h2>Nyhedsbrev ${n}</h2>` +
    "<p>Ugens udvalg fra butikken, med billeder af hver vare.</p>".repeat(6) +
    `<table><tr>${cells}</tr></table><p>Venlig hilsen butikken</p></div>`
  );
}

function seed(lunaro, base) {
  const q = (s) => `'${s.replaceAll("'", "''")}'`;
  // Mails 1..ROUNDS with their images, then the same ones without.
  const rows = Array.from({ length: 2 * ROUNDS }, (_, i) => {
    const n = i + 1;
    const html = n <= ROUNDS ? newsletter(n, base) : newsletter(n, null);
    return `(${n}, 1, 1, ${n}, 'Nyhedsbrev ${n}', 'Butikken', 'nyt@butik.test', strftime('%s','now') - ${n * 600}, 1, 'Nyhedsbrev ${n} (tekst)', 'anna@firma.test', '<n${n}@butik.test>', ${n}, 0, ${q(html)}, 1)`;
  });
  const sql = `PRAGMA foreign_keys = ON;
INSERT INTO accounts (id, email, host, port, smtp_host, cred_kind) VALUES (1, 'anna@firma.test', '127.0.0.1', 1, 'smtp.firma.test', 'app_password');
INSERT INTO mailboxes (id, account_id, name, role, delimiter, uidvalidity, last_uid, history_done, remote_total) VALUES (1, 1, 'INBOX', 'inbox', '/', 7, ${2 * ROUNDS}, 1, ${2 * ROUNDS});
INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id, has_attachments, body_html, html_fetched) VALUES
${rows.join(",\n")};`;
  const r = spawnSync("/usr/bin/sqlite3", ["-bail", "-cmd", ".timeout 5000", join(lunaro.dataDir, "lunaro.db")], { input: sql, encoding: "utf8" });
  if (r.status !== 0) throw new Error(r.stderr);
}

// Installed in both pages: resolves with the time of the first frame in which `check` holds (a
// check that throws, as one that looks into a frame being replaced may, does not hold).
function untilHelper() {
  const holds = (check) => {
    try {
      return check();
    } catch {
      return false;
    }
  };
  window.__until = (check, what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), 30000);
      const look = () => {
        if (!holds(check)) return requestAnimationFrame(look);
        clearTimeout(timer);
        resolve(performance.now());
      };
      requestAnimationFrame(look);
    });
}

// The click on row n, timed to the frame whose mail shows its text, then to its last image; a
// call (list_accounts) is sent as soon as the text shows, and timed to its reply.
async function openMail(page, n, images = IMAGES) {
  return page.evaluate(
    async ({ n, images }) => {
      const bounded = (p, what) =>
        Promise.race([p, new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), 30000))]);
      // The page's keys, where the bridge keeps them for a reload.
      const keys = new URLSearchParams(sessionStorage.getItem("lunaro-bridge") ?? "");
      const es = new EventSource(`/events/${keys.get("events")}`);
      const client = await bounded(
        new Promise((resolve, reject) => {
          es.addEventListener("hello", (e) => resolve(JSON.parse(e.data).client));
          es.onerror = () => reject(new Error("event stream failed"));
        }),
        "the event stream",
      );
      const frame = () => document.querySelector("#reader .html-mail:not(.loading) iframe");
      const started = performance.now();
      document.getElementById(`row-t${n}`).click();
      const text = await window.__until(() => {
        const d = frame()?.contentDocument;
        return d?.querySelector("h2")?.textContent === `Nyhedsbrev ${n}` && d.body.getBoundingClientRect().height > 0;
      }, "the text");
      const loaded = () => [...frame().contentDocument.images].filter((i) => i.complete).length;
      const pendingAtCall = images === 0 ? 0 : images - loaded();
      const callStarted = performance.now();
      const reply = new Promise((resolve) => es.addEventListener("reply", (e) => JSON.parse(e.data).id === 1 && resolve()));
      await bounded(
        fetch("/invoke", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Lunaro-Secret": keys.get("secret") },
          body: JSON.stringify({ client, id: 1, cmd: "list_accounts", args: {} }),
        }),
        "the call's request",
      );
      await bounded(reply, "the call's reply");
      const call = performance.now() - callStarted;
      es.close();
      const all = images === 0 ? text : await window.__until(() => loaded() === images && [...frame().contentDocument.images].every((i) => i.naturalWidth === 120), "the images");
      return { text: text - started, images: all - started, call, pendingAtCall, html: "<!doctype html>" + frame().contentDocument.documentElement.outerHTML };
    },
    { n, images },
  );
}

// The shown document in a frame of its own, with the mail frame's attributes, in a page of a
// browser of its own that enforces no content-security policy (a frame from a blob: address takes
// its creator's policy, and the program's would stop the direct load): the route's document as
// it is, or with the direct addresses. `tag` makes every image address one not asked before.
async function showCopy(page, html, { direct, tag, route, attributes }) {
  return page.evaluate(
    async ({ html, direct, tag, route, images, attributes }) => {
      const pattern = new RegExp(route.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "([^\"'()\\s&]+)", "g");
      let doc = html.replace(pattern, (_, encoded) => {
        const url = `${decodeURIComponent(encoded)}?${tag}`;
        return direct ? url : route + encodeURIComponent(url);
      });
      const copy = document.createElement("iframe");
      for (const [a, v] of Object.entries(attributes)) copy.setAttribute(a, v);
      copy.style.cssText = "width:800px;height:600px";
      const url = URL.createObjectURL(new Blob([doc], { type: "text/html" }));
      const started = performance.now();
      copy.src = url;
      document.body.append(copy);
      const d = () => (copy.contentDocument?.URL === url ? copy.contentDocument : null);
      const text = await window.__until(() => !!d()?.body && d().body.textContent.includes("Venlig hilsen") && d().body.getBoundingClientRect().height > 0, "the copy's text");
      const all = await window.__until(() => [...d().images].filter((i) => i.complete && i.naturalWidth === 120).length === images, "the copy's images");
      copy.remove();
      URL.revokeObjectURL(url);
      return { text: text - started, images: all - started };
    },
    { html, direct, tag, route, images: IMAGES, attributes },
  );
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.9) - 1)];

async function main() {
  const server = await startImageServer();
  const lunaro = await startLunaro(["--test-public-port", String(server.port)]);
  const browser = await openBrowser();
  const referenceProfile = mkdtempSync(join(tmpdir(), "lunaro-chromium-"));
  const reference = await chromium.launchPersistentContext(referenceProfile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags,
    bypassCSP: true,
  });
  const r = { plain_text: [], click_text: [], click_images: [], call: [], pending: [], route_text: [], direct_text: [], route_images: [], direct_images: [] };
  try {
    seed(lunaro, server.base);
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.addInitScript(untilHelper);
    await page.goto(lunaro.launchUrl);
    // The store's server does not exist: its error card is put away.
    await putAwayStartupCards(page);
    await page.waitForTimeout(300);
    const copies = await reference.newPage();
    await copies.addInitScript(untilHelper);
    await copies.setViewportSize({ width: 1400, height: 900 });
    await copies.goto(`${server.base}/`);
    for (let i = 0; i < ROUNDS; i++) {
      const n = i + 1;
      const opened = await openMail(page, n);
      r.click_text.push(opened.text);
      r.click_images.push(opened.images);
      r.call.push(opened.call);
      r.pending.push(opened.pendingAtCall);
      const base = /\/remote\/[0-9a-f]{64}\/\?/.exec(opened.html);
      if (!base) throw new Error("the mail's images do not go through the image route");
      const routeBase = `${lunaro.imageOrigin}${base[0]}`;
      const attributes = await page.$eval("#reader .html-mail iframe", (f) =>
        Object.fromEntries(["sandbox", "referrerpolicy", "title"].filter((a) => f.hasAttribute(a)).map((a) => [a, f.getAttribute(a)])),
      );
      const order = i % 2 === 0 ? [false, true] : [true, false];
      for (const direct of order) {
        const c = await showCopy(copies, opened.html, { direct, tag: `${direct ? "d" : "r"}${n}`, route: routeBase, attributes });
        r[direct ? "direct_text" : "route_text"].push(c.text);
        r[direct ? "direct_images" : "route_images"].push(c.images);
      }
      r.plain_text.push((await openMail(page, ROUNDS + n, 0)).text);
    }
  } finally {
    await browser.close();
    await reference.close();
    rmSync(referenceProfile, { recursive: true, force: true });
    await lunaro.stop();
    await server.close();
  }
  const f = (xs) => median(xs).toFixed(1);
  console.log(`${IMAGES} images, each answered after ${DELAY_MS} ms; ${ROUNDS} rounds`);
  console.log(`row click -> text          p50 ${f(r.click_text).padStart(7)} ms  p90 ${p90(r.click_text).toFixed(1).padStart(7)} ms`);
  console.log(`  the same, without images  p50 ${f(r.plain_text).padStart(7)} ms  p90 ${p90(r.plain_text).toFixed(1).padStart(7)} ms`);
  console.log(`row click -> all images    p50 ${f(r.click_images).padStart(7)} ms  p90 ${p90(r.click_images).toFixed(1).padStart(7)} ms`);
  console.log(`a call while images load   p50 ${f(r.call).padStart(7)} ms  p90 ${p90(r.call).toFixed(1).padStart(7)} ms  (images still loading at the call, p50 ${median(r.pending)})`);
  console.log(`frame -> text              route p50 ${f(r.route_text).padStart(7)} ms   direct p50 ${f(r.direct_text).padStart(7)} ms`);
  console.log(`frame -> all images        route p50 ${f(r.route_images).padStart(7)} ms   direct p50 ${f(r.direct_images).padStart(7)} ms`);
  const figures = {
    click_text_ms: f(r.click_text),
    click_text_no_images_ms: f(r.plain_text),
    text_route_ms: f(r.route_text),
    text_direct_ms: f(r.direct_text),
    text_vs_direct: (median(r.route_text) / median(r.direct_text)).toFixed(2),
    call_ms: f(r.call),
    images_route_ms: f(r.route_images),
    images_direct_ms: f(r.direct_images),
  };
  console.log(`images: ${Object.entries(figures).map(([k, v]) => `${k}=${v}`).join(" ")}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
