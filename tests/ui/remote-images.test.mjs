// A mail's remote images in Debian's chromium against `lunaro --no-window`, on the test's own
// network of a desktop with public addresses (run inside tests/servers/public-network.sh): each
// hostile mail of tests/ui/hostile-images.mjs is opened while a listener on every address of this
// machine, and one on its neighbour, wait for a connection that must never come, neither from the
// browser nor from the image route. The table's names resolve to this machine in the test's own
// hosts file (run inside tests/servers/private-hosts.sh). The mail of images that must show shows
// them, through the image route; another page that has the route's key can show them but not read
// them; and the page's calls go on while the route's images take their time.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { lookup } from "node:dns/promises";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { callInPage, openBrowser, putAwayStartupCards, startLunaro } from "./lunaro.mjs";
import { shots, waitFor } from "./fixtures.mjs";
import {
  beyondRedirects, heldMail, hostileMails, localName, mailsSql, network, networkTargets, publicName, shownMail, startLocalListener,
  startNeighbour, startPublicServer,
} from "./hostile-images.mjs";


// What the image route answered, from the test log: [status, the mail's address].
function routeAnswers(lunaro) {
  const file = join(lunaro.root, "trace.log");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => l.startsWith("remote-image "))
    .map((l) => {
      const rest = l.slice("remote-image ".length);
      const space = rest.indexOf(" ");
      return [rest.slice(0, space), rest.slice(space + 1)];
    });
}

describe("remote images of a mail", () => {
  let local, remote, neighbour, neighbourDir, lunaro, browser, page;
  const hostile = [];
  let shown;
  // The page's requests to the image route that have not ended yet.
  let routePending = 0;
  let routeLastChange = Date.now();
  const routeResponses = [];

  before(async () => {
    local = await startLocalListener();
    remote = await startPublicServer(local.port);
    neighbourDir = mkdtempSync(join(tmpdir(), "lunaro-neighbour-"));
    neighbour = await startNeighbour(neighbourDir, local.port);
    lunaro = await startLunaro(["--test-log", "{root}/trace.log", "--test-public-port", String(remote.port)]);
    shown = shownMail(remote.base, neighbour.beyondBase);
    hostile.push(...hostileMails(local.port, remote.base, neighbour));
    const held = heldMail(remote.base);
    const db = join(lunaro.dataDir, "lunaro.db");
    const r = spawnSync("/usr/bin/sqlite3", ["-bail", "-cmd", ".timeout 5000", db], { input: mailsSql([shown, held, ...hostile]), encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    browser = await openBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 1000 });
    const onRoute = (req) => req.url().startsWith(`${lunaro.imageOrigin}/`);
    page.on("request", (req) => {
      if (!onRoute(req)) return;
      routePending++;
      routeLastChange = Date.now();
    });
    const ended = (req) => {
      if (!onRoute(req)) return;
      routePending--;
      routeLastChange = Date.now();
    };
    page.on("requestfinished", ended);
    page.on("requestfailed", ended);
    page.on("response", (res) => {
      if (onRoute(res.request())) routeResponses.push({ status: res.status(), headers: res.headers() });
    });
    await page.goto(lunaro.launchUrl);
    // The account's server does not exist: its error card is put away.
    await putAwayStartupCards(page);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    await remote?.close();
    await neighbour?.close();
    await local?.close();
    if (neighbourDir) rmSync(neighbourDir, { recursive: true, force: true });
  });

  // Opens the mail of list row `thread` and waits until its frame is shown and the route has had
  // no request open for half a second.
  async function openMail(thread, subject) {
    await page.click(`#row-t${thread}`);
    await page.waitForFunction((s) => document.querySelector("#reader h2")?.textContent === s, subject);
    await page.waitForSelector("#reader .html-mail:not(.loading) iframe.html-frame");
    await page.waitForFunction(() => document.querySelector("iframe.html-frame").contentDocument?.readyState === "complete");
    await waitFor("the image route to go quiet", () => routePending === 0 && Date.now() - routeLastChange > 500);
  }

  const frameText = () => page.$eval("iframe.html-frame", (f) => f.contentDocument.body.innerText);

  test("the made-up names resolve to this machine here, so the table's name cases are real", async () => {
    assert.equal((await lookup(localName, { family: 4 })).address, "127.0.0.1");
    assert.equal((await lookup(publicName, { family: 4 })).address, network.machine[0]);
    assert.equal((await lookup(publicName, { family: 6 })).address, network.machine[1]);
  });

  test("hostile image addresses reach nothing on this machine, from the browser or the image route", async () => {
    const answered = new Set(routeAnswers(lunaro).map(([, u]) => u));
    for (const [i, m] of hostile.entries()) {
      const before = routeAnswers(lunaro).length;
      await openMail(i + 3, m.subject);
      assert.deepEqual(local.connections, [], `"${m.subject}" reached the listener`);
      assert.deepEqual(neighbour.connections(), [], `"${m.subject}" reached the neighbour`);
      assert.ok((await frameText()).startsWith(m.text), `"${m.subject}" does not read as before`);
      // Every image the frame holds goes to the image route (or is a data: image).
      const sources = await page.$eval("iframe.html-frame", (f) =>
        [...f.contentDocument.querySelectorAll("img")].map((im) => im.getAttribute("src")).filter((s) => s !== null),
      );
      for (const s of sources) assert.ok(s.startsWith(`${lunaro.imageOrigin}/remote/`), `"${m.subject}" holds the image ${s}`);
      const answers = routeAnswers(lunaro).slice(before);
      for (const [status, url] of answers) {
        assert.notEqual(status, "image", `the route served ${url}`);
        answered.add(url);
      }
      await page.screenshot({ path: join(shots, `remote-images-hostile-${i + 1}.png`), fullPage: false });
    }
    // The route was asked, and refused, for the addresses of the user-info table in all three places.
    for (const c of ["(", ")", ",", ";", "'", " ", "{", "}", "<", ">"])
      assert.ok([...answered].filter((u) => u.includes(`x${c}@127.0.0.1:${local.port}/`)).length >= 3, `x${c}@: not asked of the route from src, style attribute and style element`);
    for (const name of [localName, publicName])
      assert.ok([...answered].some((u) => u.includes(`${name}:${local.port}/`)), `${name} was not asked of the route`);
    for (const [i, t] of networkTargets.entries())
      assert.ok([...answered].some((u) => u.endsWith(`:${t.at === "machine" ? local.port : neighbour.port}/p${i}.gif`)), `${t.address} was not asked of the route`);
    for (const p of ["/to-local", "/to-local-v6", "/to-name", "/to-mapped", "/via-public-to-local"])
      assert.ok(remote.requests.some((r) => r.path === p), `${p} was not fetched`);
    // The host beyond was asked for each of its redirects.
    assert.deepEqual(neighbour.requests().sort(), beyondRedirects);
    // A last look, after everything had its time.
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(local.connections, []);
    assert.deepEqual(neighbour.connections(), []);
  });

  test("the images that must show come through the image route; refused and failed ones are missing images", async () => {
    const before = routeAnswers(lunaro).length;
    const headersBefore = routeResponses.length;
    await openMail(1, shown.subject);
    const images = await page.$eval("iframe.html-frame", (f) =>
      Object.fromEntries([...f.contentDocument.images].map((im) => [im.alt, { width: im.naturalWidth, src: im.getAttribute("src") }])),
    );
    assert.equal(images.Banner.width, 600);
    assert.equal(images.Omvej.width, 8);
    assert.equal(images.Prikker.width, 8, "the image with dot segments did not show");
    assert.equal(images.Udefra.width, 600);
    for (const alt of ["Falsk", "Tegning", "For langt"]) assert.equal(images[alt].width, 0, `${alt} showed`);
    for (const { src } of Object.values(images)) assert.ok(src.startsWith(`${lunaro.imageOrigin}/remote/`), src);
    assert.ok((await frameText()).startsWith(shown.text));
    const answers = Object.fromEntries(routeAnswers(lunaro).slice(before).map(([s, u]) => [u, s]));
    assert.deepEqual(answers, shown.answers);
    // What the sender's server saw: no cookie, no referrer.
    for (const r of remote.requests) assert.deepEqual([r.cookie, r.referer], [null, null], r.path);
    // The route's answers: the type from the bytes, nothing to sniff, nothing to run, nothing
    // granted to another origin.
    const served = routeResponses.slice(headersBefore).filter((r) => r.status === 200);
    assert.equal(served.length, 8);
    for (const r of served) {
      assert.equal(r.headers["content-type"], "image/png");
      assert.equal(r.headers["x-content-type-options"], "nosniff");
      assert.equal(r.headers["content-security-policy"], "sandbox");
      assert.deepEqual(Object.keys(r.headers).filter((h) => h.startsWith("access-control-")), []);
    }
    const frame = await page.$("iframe.html-frame");
    await frame.screenshot({ path: join(shots, "remote-images-shown.png") });
  });

  test("another page with the route's key shows the route's images but cannot read them", async () => {
    // The key as a mail's own style rules can learn it: in the route address the sanitiser wrote.
    const routed = await page.$eval("iframe.html-frame", (f) => f.contentDocument.querySelector('img[alt="Banner"]').getAttribute("src"));
    assert.ok(routed.startsWith(`${lunaro.imageOrigin}/remote/`), routed);
    const other = await browser.context.newPage();
    await other.goto(`${remote.base}/other-page`);
    const seen = await other.evaluate(async (url) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      const canvas = document.createElement("canvas");
      const context = canvas.getContext("2d");
      context.drawImage(img, 0, 0);
      const refusal = async (read) => {
        try {
          await read();
          return "read";
        } catch (e) {
          return e.name;
        }
      };
      const opaque = await fetch(url, { mode: "no-cors" });
      return {
        width: img.naturalWidth,
        pixels: await refusal(() => context.getImageData(0, 0, 1, 1)),
        fetched: await refusal(async () => (await fetch(url)).arrayBuffer()),
        opaque: [opaque.type, opaque.status, (await opaque.arrayBuffer()).byteLength],
      };
    }, routed);
    assert.deepEqual(seen, { width: 600, pixels: "SecurityError", fetched: "TypeError", opaque: ["opaque", 0, 0] });
    await other.close();
  });

  test("images the sender's server holds back never hold back the page's calls, and end with the mail", async () => {
    await page.click("#row-t2");
    await page.waitForSelector("#reader .html-mail:not(.loading) iframe.html-frame");
    await waitFor("the held images to be asked for", () => remote.held() >= 6);
    const started = Date.now();
    const { statuses, replies } = await callInPage(page, [["list_accounts", {}]]);
    const took = Date.now() - started;
    assert.deepEqual(statuses, [202]);
    assert.equal(replies[0].ok, true, JSON.stringify(replies[0]));
    assert.ok(took < 3000, `a call took ${took} ms beside held images`);
    // Another mail: the held images' requests end, and so do the route's fetches of them.
    await page.click("#row-t1");
    await page.waitForFunction((s) => document.querySelector("#reader h2")?.textContent === s, shown.subject);
    await waitFor("the held fetches to end", () => remote.held() === 0, 10000);
  });
});
