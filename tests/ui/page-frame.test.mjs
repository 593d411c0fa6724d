// The HTML mail frame and the attachment box as a person sees them, in Debian's chromium against
// `lunaro --no-window` over a database holding hostile HTML mail and attachments, some of them
// already in the attachment cache. A web server of the test's own stands for the rest of the
// internet: it records every request the mail makes. Screenshots are saved beside the build.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { callInPage, openBrowser, putAwayStartupCards, startLunaro } from "./lunaro.mjs";
import { png, shots, waitFor } from "./fixtures.mjs";
import { startDovecot } from "./sync-support.mjs";

const here = new URL(".", import.meta.url).pathname;

// The rest of the internet: every request is recorded with the headers that matter.
async function startRemote() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ path: req.url, referer: req.headers.referer ?? null, cookie: req.headers.cookie ?? null });
    if (req.url.endsWith(".png")) {
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(png(600, 60, [47, 109, 246]));
    } else {
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end("x");
    }
  });
  // Another loopback address than Lunaro's, its port made public for the image route
  // (--test-public-port): it stands for a sender's server on the internet.
  await new Promise((r) => server.listen(0, "127.0.0.2", r));
  const port = server.address().port;
  return { url: `http://127.0.0.2:${port}`, port, requests, close: () => new Promise((r) => server.close(r)) };
}

function sqlite(lunaro, input) {
  const r = spawnSync("/usr/bin/sqlite3", ["-bail", "-cmd", ".timeout 5000", join(lunaro.dataDir, "lunaro.db")], { input, encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

// Files in the attachment cache, named as the back end names them, with their cache rows.
function cacheFiles(lunaro, files) {
  mkdirSync(lunaro.attachmentsDir, { recursive: true });
  const rows = [];
  for (const [id, ext, bytes, previewable] of files) {
    const path = join(lunaro.attachmentsDir, `vedhaeftning-${id}.${ext}`);
    writeFileSync(path, bytes);
    const sha256 = createHash("sha256").update(bytes).digest("hex");
    rows.push(`(${id}, '${path}', ${bytes.length}, '${previewable ? "image/png" : "application/octet-stream"}', ${previewable ? 1 : 0}, 1, '${sha256}')`);
  }
  sqlite(lunaro, `INSERT INTO attachment_cache (attachment_id, path, bytes, mime, previewable, accessed_at, sha256) VALUES ${rows.join(",\n")};`);
}


const openedLines = (lunaro) => {
  const file = join(lunaro.root, "opened.txt");
  return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter((l) => l !== "") : [];
};

// The page synchronises the account at start; its server does not exist, so the account ends
// with an error card, which is dismissed.
async function openPage(browser, lunaro) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(lunaro.launchUrl);
  await putAwayStartupCards(page);
  return page;
}

// Waits until the part of a file's attachment row shows the text (plain DOM, no Playwright selectors).
const waitRowText = (page, name, part, text) =>
  page.waitForFunction(
    ([name, part, text]) => {
      const row = [...document.querySelectorAll("#reader .attachment")].find((r) => r.querySelector(".attachment-name").textContent === name);
      return row?.querySelector(part)?.textContent === text;
    },
    [name, part, text],
  );

async function openRow(page, thread, subject) {
  await page.click(`#row-t${thread}`);
  await page.waitForFunction((s) => document.querySelector("#reader h2")?.textContent === s, subject);
}

const FORBIDDEN = [
  "/link.css", "/script.js", "/refresh", "/import.css", "/font.woff", "/onload", "/js-link", "/onerror", "/inline-script",
  "/iframe", "/object", "/embed", "/video.mp4", "/form", "/onfocus",
];

describe("HTML mail and attachments", () => {
  let lunaro, browser, page, remote;
  const saved = (root) => join(root, "gemt", "rapport.pdf");
  before(async () => {
    remote = await startRemote();
    lunaro = await startLunaro(["--test-dialogs", "{root}/dialogs.json", "--test-opener", "{root}/opened.txt", "--test-public-port", String(remote.port)], (root) => {
      mkdirSync(join(root, "gemt"));
      // The save dialog's answers, in the order the tests ask: cancelled, a path, an unwritable path.
      writeFileSync(join(root, "dialogs.json"), JSON.stringify([null, saved(root), join(root, "findes-ikke", "rapport.pdf")]));
    });
    const fixture = readFileSync(join(here, "fixture-frame.sql"), "utf8").replaceAll("{remote}", remote.url);
    sqlite(lunaro, fixture);
    const turquoise = png(160, 120, [24, 150, 140]);
    cacheFiles(lunaro, [
      [1, "png", png(160, 120, [200, 90, 40]), true],
      [2, "bin", Buffer.from("%PDF-1.4 " + "rapport ".repeat(3749)), false],
      [3, "bin", Buffer.from("ikke et billede, blot tekst"), false],
      [4, "png", png(300, 200, [120, 60, 160]), true],
      // Cached, so that saving it meets only the unwritable destination.
      [6, "bin", Buffer.from("heic ".repeat(200)), false],
      [7, "png", Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.from("ødelagt")]), true],
      [11, "png", turquoise, true],
      [12, "png", turquoise, true],
      [13, "png", turquoise, true],
      [14, "png", turquoise, true],
      [15, "png", turquoise, true],
      [21, "bin", Buffer.from("hej fra bilag"), false],
    ]);
    browser = await openBrowser();
    page = await openPage(browser, lunaro);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    await remote?.close();
  });

  test("a hostile newsletter shows in the sandboxed frame: images load through Lunaro without referrer or cookie, nothing else runs or loads", async () => {
    await openRow(page, 1, "Ugens tilbud med fælder");
    await page.waitForSelector("#reader .html-mail:not(.loading) iframe.html-frame");
    // The frame shows once its document is parsed; the banner comes through the image route in
    // its own time, and the frame's height follows it.
    await page.waitForFunction(() => {
      const f = document.querySelector("iframe.html-frame");
      const banner = f.contentDocument.querySelector('img[alt="Banner"]');
      return banner?.complete && banner.naturalWidth > 0 && f.getBoundingClientRect().height >= f.contentDocument.body.scrollHeight + 8;
    }, null, { timeout: 15000 });
    assert.equal(await page.isVisible("#reader .body"), false, "the plain body left the page");
    assert.equal(await page.textContent("#reader .html-mail .blocked-notice"), "2 billeder ligger som vedhæftninger i mailen og vises ikke.");
    const frame = await page.$eval("iframe.html-frame", (f) => ({
      sandbox: f.getAttribute("sandbox"),
      referrer: f.getAttribute("referrerpolicy"),
      title: f.title,
      height: f.getBoundingClientRect().height,
    }));
    assert.deepEqual({ ...frame, height: undefined }, { sandbox: "allow-same-origin", referrer: "no-referrer", title: "Mailens indhold", height: undefined });
    const inside = await page.$eval("iframe.html-frame", (f) => {
      const d = f.contentDocument;
      return {
        heading: d.querySelector("h1")?.textContent,
        scripts: d.querySelectorAll("script").length,
        forms: d.querySelectorAll("form, input, iframe, object, embed, video").length,
        banner: d.querySelector('img[alt="Banner"]')?.naturalWidth ?? 0,
        bodyHeight: d.body.scrollHeight,
        scrolls: d.documentElement.scrollHeight > d.documentElement.clientHeight,
      };
    });
    assert.equal(inside.heading, "Ugens tilbud");
    assert.equal(inside.scripts, 0);
    assert.equal(inside.forms, 0);
    assert.ok(inside.banner > 0, "the remote banner image loaded");
    assert.ok(frame.height >= inside.bodyHeight + 8 && !inside.scrolls, "the frame is as high as its content");
    await waitFor("the banner request", () => remote.requests.some((r) => r.path === "/pixel.png"));
    const paths = remote.requests.map((r) => r.path);
    for (const p of FORBIDDEN) assert.ok(!paths.includes(p), `${p} was requested`);
    // The images of the mail's style sheet and style attributes come through Lunaro too.
    await waitFor("the style's images", () => ["/bg.png", "/sheet-bg.png"].every((p) => remote.requests.some((r) => r.path === p)));
    const sources = await page.$eval("iframe.html-frame", (f) => [...f.contentDocument.images].map((i) => i.getAttribute("src") ?? ""));
    for (const src of sources.filter((s) => s !== "")) assert.ok(src.startsWith(`${lunaro.imageOrigin}/remote/`), src);
    for (const r of remote.requests) {
      assert.equal(r.cookie, null, `${r.path} carried a cookie`);
      assert.equal(r.referer, null, `${r.path} carried a referrer`);
    }
    assert.equal(await page.title(), "Lunaro");
    await page.screenshot({ path: join(shots, "frame-newsletter.png") });
  });

  test("the frame itself stops scripts, style sheets, fonts, frames, forms and images not of the image route that reach it", async () => {
    // As if the sanitiser had let everything through: the same frame, with hostile markup added,
    // and an image through the image route beside one straight from the sender's server.
    const result = await page.evaluate(async (remote) => {
      const shown = document.querySelector("iframe.html-frame");
      const hostile =
        `<script>document.body.dataset.ran = "script"; fetch("${remote}/raw-script");</script>` +
        `<link rel="stylesheet" href="${remote}/raw.css"><style>@import url("${remote}/raw-import.css");` +
        `@font-face { font-family: F; src: url("${remote}/raw-font.woff"); } p { font-family: F; }</style>` +
        `<iframe src="${remote}/raw-iframe"></iframe><embed src="${remote}/raw-embed">` +
        `<img src="x" onerror="document.body.dataset.ran = 'handler'">` +
        `<form action="${remote}/raw-form" method="post"><input name="q" value="1"></form>` +
        `<img src="${remote}/raw-pixel.png"><p style="background:url('${remote}/raw-bg.png')">tekst</p>`;
      const routed = shown.contentDocument.querySelector('img[alt="Banner"]').getAttribute("src").replace("%2Fpixel.png", "%2Frouted-pixel.png");
      const copy = document.createElement("iframe");
      for (const a of ["sandbox", "referrerpolicy", "title"]) copy.setAttribute(a, shown.getAttribute(a));
      // The shown document, loaded as the page loads it.
      const shownDoc = "<!doctype html>" + shown.contentDocument.documentElement.outerHTML;
      const body = `<body>${hostile}<img src="${routed}" alt="Omvej">`;
      copy.src = URL.createObjectURL(new Blob([shownDoc.replace("<body>", body)], { type: "text/html" }));
      // Its load comes once every image it asked for has loaded or failed.
      await new Promise((resolve) => {
        copy.addEventListener("load", resolve, { once: true });
        document.body.append(copy);
      });
      const doc = copy.contentDocument;
      doc.querySelector("form").submit();
      const ran = doc.body.dataset.ran ?? "";
      const stillThere = copy.contentDocument?.querySelector("p")?.textContent ?? "";
      const routedWidth = doc.querySelector('img[alt="Omvej"]').naturalWidth;
      copy.remove();
      return { ran, stillThere, routedWidth };
    }, remote.url);
    assert.deepEqual(result, { ran: "", stillThere: "tekst", routedWidth: 600 });
    const paths = remote.requests.map((r) => r.path);
    assert.ok(paths.includes("/routed-pixel.png"));
    for (const p of ["/raw-script", "/raw.css", "/raw-import.css", "/raw-font.woff", "/raw-iframe", "/raw-embed", "/raw-form", "/raw-pixel.png", "/raw-bg.png"])
      assert.ok(!paths.includes(p), `${p} was requested`);
  });

  test("links: web and mail addresses go to the opener; telephone, anchor and relative links do nothing", async () => {
    const mail = page.frameLocator("iframe.html-frame");
    await mail.locator('a[href="https://butik.test/tilbud"]').click();
    await mail.locator('img[alt="Banner"]').click();
    await mail.locator('a:text-is("Ring til os")').click();
    await mail.locator('a:text-is("Til bunden")').click();
    await mail.locator('a:text-is("Relativ")').click();
    await mail.locator('a:text-is("Klik her")').click();
    await mail.locator('a[href="mailto:kundeservice@butik.test"]').click();
    await waitFor("the mail link", () => openedLines(lunaro).some((l) => l.startsWith("url mailto:")));
    assert.deepEqual(openedLines(lunaro), [
      "url https://butik.test/tilbud",
      "url https://butik.test/billede",
      "url mailto:kundeservice@butik.test",
    ]);
    // Neither the frame nor the page went anywhere.
    assert.match(await page.$eval("iframe.html-frame", (f) => f.contentDocument.URL), new RegExp(`^blob:${lunaro.origin}/[0-9a-f-]+$`));
    assert.equal(await page.$eval("iframe.html-frame", (f) => f.contentDocument.querySelector("h1")?.textContent), "Ugens tilbud");
    assert.equal(new URL(page.url()).pathname, "/");
  });

  test("a middle or Ctrl click on a mail link goes to the opener, cleaned, and opens no tab", async () => {
    const mail = page.frameLocator("iframe.html-frame");
    const tabs = browser.context.pages().length;
    const before = openedLines(lunaro).length;
    await mail.locator('a[href="https://butik.test/tilbud"]').click({ button: "middle" });
    await mail.locator('a:text-is("Din konto")').click({ button: "middle" });
    await mail.locator('a:text-is("Skriv om ordren")').click({ modifiers: ["Control"] });
    await mail.locator('a:text-is("Ring til os")').click({ button: "middle" });
    // Longer than 2,000 characters: the host refuses it, and the status line says so.
    await mail.locator('a:text-is("Lang")').click({ button: "middle" });
    await page.waitForFunction(() => document.querySelector("#status").textContent === "Kunne ikke åbne linket");
    await waitFor("the mail link", () => openedLines(lunaro).some((l) => l.startsWith("url mailto:kundeservice@butik.test?")));
    assert.deepEqual(openedLines(lunaro).slice(before), [
      "url https://butik.test/tilbud",
      "url https://evil.example/konto",
      "url mailto:kundeservice@butik.test?subject=Ordre",
    ]);
    await page.screenshot({ path: join(shots, "frame-link-refused.png") });
    assert.equal(browser.context.pages().length, tabs);
    assert.match(await page.$eval("iframe.html-frame", (f) => f.contentDocument.URL), new RegExp(`^blob:${lunaro.origin}/[0-9a-f-]+$`));
    assert.equal(new URL(page.url()).pathname, "/");
  });

  test("the frame follows its content as it grows and shrinks; in a dark theme the mail stays light", async () => {
    await openRow(page, 2, "Kvittering for din ordre");
    await page.waitForSelector("#reader .html-mail:not(.loading) iframe.html-frame");
    assert.equal(await page.textContent("#reader .blocked-notice"), "1 billede ligger som vedhæftning i mailen og vises ikke.");
    await page.waitForFunction(() => !document.querySelector("#reader .skeleton"));
    const before = await page.$eval("iframe.html-frame", (f) => f.getBoundingClientRect().height);
    await page.$eval("iframe.html-frame", (f) => {
      const tall = f.contentDocument.createElement("div");
      tall.style.height = "700px";
      f.contentDocument.body.append(tall);
    });
    await page.waitForFunction((h) => {
      const f = document.querySelector("iframe.html-frame");
      const body = f.contentDocument.body.scrollHeight;
      return body > h + 600 && f.getBoundingClientRect().height >= body + 8;
    }, before);
    // Narrower and wider again: the frame takes its old height back instead of creeping.
    await page.setViewportSize({ width: 1100, height: 900 });
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.$eval("iframe.html-frame", (f) => f.contentDocument.body.lastElementChild.remove());
    await page.waitForFunction((h) => document.querySelector("iframe.html-frame").getBoundingClientRect().height === h, before);

    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === "rgb(20, 23, 28)");
    const colours = await page.$eval("iframe.html-frame", (f) => {
      const s = f.contentWindow.getComputedStyle(f.contentDocument.body);
      return [s.backgroundColor, s.color, getComputedStyle(f).backgroundColor];
    });
    assert.deepEqual(colours, ["rgb(255, 255, 255)", "rgb(20, 24, 29)", "rgb(255, 255, 255)"]);
    await page.screenshot({ path: join(shots, "frame-receipt-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
  });

  test("in a dark theme mail of plain text takes the dark colours where light mode puts it; the sender's HTML stays light, kept off its card's edge", async () => {
    // Where the first line of each shown mail starts on the page, and the colours it is drawn in.
    const look = () =>
      page.$$eval("#reader .html-mail:not(.loading)", (mails) =>
        mails.map((w) => {
          const f = w.querySelector("iframe.html-frame");
          const d = f.contentDocument;
          const range = d.createRange();
          range.selectNodeContents(d.body);
          const text = range.getClientRects()[0];
          const s = f.contentWindow.getComputedStyle(d.body);
          const box = f.getBoundingClientRect();
          return {
            text: d.body.textContent,
            x: Math.round(box.left + text.left),
            y: Math.round(box.top + text.top - w.getBoundingClientRect().top),
            colours: [s.backgroundColor, s.color, getComputedStyle(f).backgroundColor, getComputedStyle(w).backgroundColor],
          };
        }),
      );
    const shown = async (row, subject, frames) => {
      await openRow(page, row, subject);
      await page.waitForFunction((n) => document.querySelectorAll("#reader .html-mail:not(.loading)").length === n, frames);
      await page.waitForFunction(() => !document.querySelector("#reader .skeleton"));
    };
    const DARK_TEXT = ["rgb(20, 23, 28)", "rgb(231, 234, 238)", "rgb(20, 23, 28)", "rgba(0, 0, 0, 0)"];
    try {
      for (const [row, subject, frames, name, texts] of [
        [8, "Referat fra mødet", 1, "frame-text-dark.png", ["Hej AnnaHer er referatet fra mødet i går."]],
        [9, "Sv: Frokost på fredag", 2, "frame-conversation-dark.png", ["Ja, klokken tolv.", "Skal vi spise sammen på fredag?"]],
      ]) {
        await page.emulateMedia({ colorScheme: "light" });
        await shown(row, subject, frames);
        const light = await look();
        await page.emulateMedia({ colorScheme: "dark" });
        await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === "rgb(20, 23, 28)");
        const dark = await look();
        assert.deepEqual(dark.map((m) => m.text), texts);
        assert.deepEqual(dark.map((m) => m.colours), texts.map(() => DARK_TEXT), subject);
        assert.deepEqual(dark.map((m) => [m.x, m.y]), light.map((m) => [m.x, m.y]), subject);
        assert.equal(light[0].colours[0], "rgb(255, 255, 255)");
        await page.screenshot({ path: join(shots, name) });
      }

      // The receipt: its own colours on white, 16 px below and 18 px right of the card's edge.
      await page.emulateMedia({ colorScheme: "light" });
      await shown(2, "Kvittering for din ordre", 1);
      const light = await look();
      await page.emulateMedia({ colorScheme: "dark" });
      await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === "rgb(20, 23, 28)");
      const [dark] = await look();
      assert.deepEqual(dark.colours, ["rgb(255, 255, 255)", "rgb(20, 24, 29)", "rgb(255, 255, 255)", "rgb(255, 255, 255)"]);
      const inset = await page.$eval("#reader .html-mail", (w) => {
        const f = w.querySelector("iframe.html-frame").getBoundingClientRect();
        const b = w.getBoundingClientRect();
        return [f.left - b.left, b.right - f.right];
      });
      assert.deepEqual(inset, [18, 18]);
      assert.equal(dark.x, light[0].x + 18);
      await page.screenshot({ path: join(shots, "frame-html-dark.png") });
    } finally {
      await page.emulateMedia({ colorScheme: "light" });
    }
  });

  test("HTML never fetched: the bar says the original is fetched, then that it could not be, and the text stays", async () => {
    await openRow(page, 3, "Ikke hentet endnu");
    await page.waitForFunction(() => document.querySelector("#reader .original-bar")?.textContent === "Originalen kunne ikke hentes. Viser den gemte tekst.");
    assert.equal(await page.$eval("#reader .original-bar", (b) => b.nextElementSibling.className), "body");
    assert.equal(await page.textContent("#reader .body"), "Den gemte tekst af en mail, hvis HTML aldrig blev hentet.");
    assert.notEqual(await page.textContent("#status"), "");
    assert.equal(await page.$("#reader .html-mail"), null);
    assert.equal(sqlite(lunaro, "SELECT html_fetched FROM messages WHERE id = 3;"), "0");
    await page.screenshot({ path: join(shots, "frame-fetch-failed.png") });
  });

  test("the attachment box: rows, thumbnails within limits, refusals and a failed fetch", async () => {
    await openRow(page, 4, "Billeder fra turen");
    await page.waitForSelector("#reader .attachments .attachment");
    assert.equal(await page.textContent("#reader .attachments-heading"), "7 vedhæftninger");
    const row = (name) => `#reader .attachment:has(.attachment-name:text-is("${name}"))`;
    // The cached photo gets its thumbnail, loaded from the cache through the asset URL.
    await page.waitForFunction(() => document.querySelector("#reader .attachment-thumbnail img")?.naturalWidth > 0);
    const thumb = await page.$eval(`${row("foto.JPG")} .attachment-thumbnail`, (b) => ({
      label: b.getAttribute("aria-label"),
      title: b.title,
      src: b.querySelector("img").getAttribute("src"),
      alt: b.querySelector("img").alt,
    }));
    assert.equal(thumb.label, "Åbn foto.JPG med standardprogrammet");
    assert.equal(thumb.title, thumb.label);
    assert.equal(thumb.alt, "foto.JPG");
    assert.ok(thumb.src.startsWith(`/asset/${lunaro.assetsKey}/`), thumb.src);
    assert.equal(decodeURIComponent(thumb.src.slice(`/asset/${lunaro.assetsKey}/`.length)), join(lunaro.attachmentsDir, "vedhaeftning-1.png"));
    assert.equal(await page.textContent(`${row("foto.JPG")} .attachment-size`), "ca. 2 KB");
    // Not an image by content: "Åbn" is gone for good.
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#reader .attachment-state")].some((s) => s.textContent === "Filen kunne ikke genkendes som et sikkert billede"),
    );
    assert.equal(await page.textContent(`${row("falsk.png")} .attachment-actions`), "Gem");
    // Declared as images the page does not show: no "Åbn", no thumbnail.
    assert.equal(await page.textContent(`${row("billede.heic")} .attachment-actions`), "Gem");
    assert.equal(await page.textContent(`${row("billede.heic")} .attachment-visual`), "📎");
    assert.equal(await page.textContent(`${row("rapport.pdf")} .attachment-actions`), "Gem");
    // Not in the cache, and the server cannot be reached.
    await waitRowText(page, "mangler.png", ".attachment-state", "Kunne ikke hente");
    assert.equal(await page.textContent(`${row("mangler.png")} .attachment-actions button`), "Prøv igen");
    // A file that claims to be a PNG but cannot be drawn.
    await waitRowText(page, "ødelagt.png", ".attachment-state", "Miniaturen kunne ikke vises");
    assert.equal(await page.textContent(`${row("ødelagt.png")} .attachment-visual`), "🖼️");
    // Over 5 MiB: never a thumbnail.
    assert.equal(await page.textContent(`${row("stor.png")} .attachment-state`), "");
    assert.equal(await page.textContent(`${row("stor.png")} .attachment-visual`), "🖼️");
    await page.screenshot({ path: join(shots, "frame-attachments.png") });
  });

  test("opening an image hands the cached file to the default program; a large one still gets no thumbnail", async () => {
    const row = (name) => `#reader .attachment:has(.attachment-name:text-is("${name}"))`;
    const before = openedLines(lunaro).length;
    await page.click(`${row("stor.png")} .attachment-actions button:text-is("Åbn")`);
    await waitFor("the opened file", () => openedLines(lunaro).length > before);
    assert.equal(openedLines(lunaro).at(-1), `path ${join(lunaro.attachmentsDir, "vedhaeftning-4.png")}`);
    await waitRowText(page, "stor.png", ".attachment-state", "");
    assert.equal(await page.$(`${row("stor.png")} .attachment-thumbnail`), null);
    await page.click(`${row("foto.JPG")} .attachment-thumbnail`);
    await waitFor("the thumbnail's file", () => openedLines(lunaro).at(-1) === `path ${join(lunaro.attachmentsDir, "vedhaeftning-1.png")}`);
  });

  test("saving: a cancelled dialog changes nothing, a chosen path gets the file, an unwritable one can be tried again", async () => {
    const save = (name) => `#reader .attachment:has(.attachment-name:text-is("${name}")) .attachment-actions button:text-is("Gem")`;
    const button = (name) => `#reader .attachment:has(.attachment-name:text-is("${name}")) .attachment-actions button:last-child`;
    // Every text the button shows is recorded: the cancelled dialog (the first answer) must show none.
    await page.$eval(button("rapport.pdf"), (b) => {
      window.saveTexts = [];
      new MutationObserver(() => window.saveTexts.push(b.textContent)).observe(b, { childList: true, characterData: true, subtree: true });
    });
    await page.click(save("rapport.pdf"));
    await page.click(save("rapport.pdf"));
    await waitRowText(page, "rapport.pdf", ".attachment-actions button:last-child", "Gemt");
    assert.deepEqual(await page.evaluate(() => window.saveTexts), ["Gemmer…", "Gemt"]);
    assert.equal(await page.isDisabled(button("rapport.pdf")), true);
    assert.equal(await page.textContent("#status"), "rapport.pdf gemt · 29 KB");
    assert.deepEqual(readFileSync(saved(lunaro.root)), readFileSync(join(lunaro.attachmentsDir, "vedhaeftning-2.bin")));
    await page.click(save("billede.heic"));
    await page.waitForFunction(() => /kunne ikke kopiere .*findes-ikke/.test(document.querySelector("#status").textContent));
    assert.equal(await page.textContent(button("billede.heic")), "Gem");
    assert.equal(await page.isDisabled(button("billede.heic")), false);
  });

  test("five 5,000,000-byte images: four thumbnails fit the budget; the fifth shows its thumbnail once opened", async () => {
    await openRow(page, 5, "Fem store billeder");
    await page.waitForFunction(() => [...document.querySelectorAll("#reader .attachment-thumbnail img")].filter((i) => i.naturalWidth > 0).length === 4);
    const thumbs = await page.$$eval("#reader .attachment", (rows) => rows.map((r) => r.querySelector(".attachment-thumbnail") !== null));
    assert.deepEqual(thumbs, [true, true, true, true, false]);
    assert.equal(await page.textContent("#reader .attachment:last-child .attachment-size"), "ca. 4,8 MB");
    await page.screenshot({ path: join(shots, "frame-five-images.png") });
    await page.click('#reader .attachment:last-child .attachment-actions button:text-is("Åbn")');
    await page.waitForSelector("#reader .attachment:last-child .attachment-thumbnail img");
    await waitFor("the fifth file", () => openedLines(lunaro).at(-1) === `path ${join(lunaro.attachmentsDir, "vedhaeftning-15.png")}`);
  });

  test("headings: one attachment, and a message marked with attachments that recorded none", async () => {
    await openRow(page, 7, "Et enkelt bilag");
    await page.waitForSelector("#reader .attachments");
    assert.equal(await page.textContent("#reader .attachments-heading"), "1 vedhæftning");
    assert.equal(await page.textContent("#reader .attachment-visual"), "📎");
    await openRow(page, 6, "Gammel besked med bilag");
    await page.waitForSelector("#reader .attachments .attachment-note");
    assert.equal(await page.textContent("#reader .attachments-heading"), "Vedhæftninger");
    assert.equal(
      await page.textContent("#reader .attachment-note"),
      "Denne besked blev hentet, før Lunaro kunne se vedhæftninger. Synkronisér kontoen forfra for at få dem frem.",
    );
    assert.equal(await page.$("#reader .attachment"), null);
  });
});

const base64Lines = (buf) => buf.toString("base64").replace(/.{1,76}/g, "$&\r\n");

describe("HTML and attachments fetched from the server", () => {
  const user = "anna@firma.test";
  const password = "app-adgangskode";
  let imap, remote, lunaro, browser, page;
  const photo = png(320, 200, [30, 120, 200]);
  const report = Buffer.from("%PDF-1.4\n" + "Kvartalsrapport fra serveren. ".repeat(400));
  const saveTo = (root) => join(root, "rapport-fra-serveren.pdf");

  before(async () => {
    remote = await startRemote();
    imap = startDovecot([[user, password]]);
    const date = new Date(Date.now() - 600000).toUTCString().replace("GMT", "+0000");
    imap.deliverMessage(
      user,
      "INBOX",
      [
        "From: =?UTF-8?Q?S=C3=B8ren_=C3=86r=C3=B8?= <soren@firma.test>",
        `To: ${user}`,
        "Subject: Fra serveren: billeder og rapport",
        `Date: ${date}`,
        "Message-ID: <srv1@firma.test>",
        "MIME-Version: 1.0",
        'Content-Type: multipart/mixed; boundary="ydre"',
        "",
        "--ydre",
        'Content-Type: multipart/alternative; boundary="indre"',
        "",
        "--indre",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: 8bit",
        "",
        "Tekstudgaven af mailen fra serveren.",
        "--indre",
        "Content-Type: text/html; charset=utf-8",
        "Content-Transfer-Encoding: 8bit",
        "",
        `<div><h2 style="color:#1d4d2b">Hej Anna</h2><p>Her er <b>HTML-udgaven</b>, hentet fra serveren, med et billede udefra:</p><img src="${remote.url}/srv-pixel.png" alt="Udefra"><script>fetch("${remote.url}/srv-script")</script></div>`,
        "--indre--",
        "--ydre",
        'Content-Type: image/png; name="strand.png"',
        'Content-Disposition: attachment; filename="strand.png"',
        "Content-Transfer-Encoding: base64",
        "",
        base64Lines(photo) + "--ydre",
        'Content-Type: application/pdf; name="rapport.pdf"',
        'Content-Disposition: attachment; filename="rapport.pdf"',
        "Content-Transfer-Encoding: base64",
        "",
        base64Lines(report) + "--ydre--",
        "",
      ].join("\r\n"),
    );
    lunaro = await startLunaro(["--test-dialogs", "{root}/dialogs.json", "--test-public-port", String(remote.port)], (root) => {
      writeFileSync(join(root, "dialogs.json"), JSON.stringify([saveTo(root)]));
    });
    browser = await openBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    // Counts finished synchronisations of the page (the sync button returns to its idle text).
    await page.addInitScript(() => {
      window.syncsDone = 0;
      document.addEventListener("DOMContentLoaded", () => {
        const button = document.getElementById("sync");
        let busy = false;
        new MutationObserver(() => {
          if (button.disabled) busy = true;
          else if (busy) {
            busy = false;
            window.syncsDone += 1;
          }
        }).observe(button, { attributes: true, childList: true, subtree: true, characterData: true });
      });
    });
    await page.goto(lunaro.launchUrl);
    await page.waitForSelector("#setup:not(.hidden)");
    const added = await callInPage(page, [
      ["add_account", { email: user, host: "127.0.0.1", port: imap.port, mailbox: "INBOX", smtpHost: "127.0.0.1", smtpPort: 465, password }],
    ]);
    assert.equal(added.replies[0].ok, true, JSON.stringify(added.replies[0]));
    const synced = await callInPage(page, [["sync_account", { accountId: added.replies[0].value.id }]]);
    assert.equal(synced.replies[0].ok, true, JSON.stringify(synced.replies[0]));
    assert.equal(sqlite(lunaro, "SELECT count(*) FROM attachments;"), "2");
    await page.reload();
    await page.waitForSelector("#list .row");
    await page.waitForFunction(() => window.syncsDone >= 1);
    // As if the mail had been fetched before its HTML was (a synchronisation fetches it ahead):
    // the reader must fetch it itself.
    sqlite(lunaro, "UPDATE messages SET body_html = '', html_fetched = 0;");
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    imap?.stop();
    await remote?.close();
  });

  test("the HTML is fetched when the mail is opened, stored, and shown in the frame", async () => {
    assert.equal(sqlite(lunaro, "SELECT html_fetched FROM messages;"), "0");
    await page.click("#list .row");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Fra serveren: billeder og rapport");
    await page.waitForSelector("#reader .html-mail:not(.loading) iframe.html-frame");
    // The image comes through the image route after the frame shows.
    await page.waitForFunction(() => document.querySelector("iframe.html-frame").contentDocument.querySelector('img[alt="Udefra"]')?.complete, null, { timeout: 15000 });
    assert.equal(await page.$("#reader .original-bar"), null);
    const inside = await page.$eval("iframe.html-frame", (f) => ({
      heading: f.contentDocument.querySelector("h2")?.textContent,
      scripts: f.contentDocument.querySelectorAll("script").length,
      image: f.contentDocument.querySelector('img[alt="Udefra"]')?.naturalWidth ?? 0,
    }));
    assert.deepEqual(inside, { heading: "Hej Anna", scripts: 0, image: 600 });
    assert.deepEqual(remote.requests.map((r) => [r.path, r.referer]), [["/srv-pixel.png", null]]);
    assert.equal(sqlite(lunaro, "SELECT html_fetched, body_html LIKE '%HTML-udgaven%' FROM messages;"), "1|1");
  });

  test("the photo's thumbnail is fetched from the server into the cache; the report is saved from it", async () => {
    await page.waitForFunction(() => document.querySelector("#reader .attachment-thumbnail img")?.naturalWidth === 320);
    assert.equal(await page.textContent("#reader .attachments-heading"), "2 vedhæftninger");
    const cached = join(lunaro.attachmentsDir, `vedhaeftning-${sqlite(lunaro, "SELECT id FROM attachments WHERE filename = 'strand.png';")}.png`);
    assert.deepEqual(readFileSync(cached), photo);
    await page.screenshot({ path: join(shots, "frame-from-server.png") });
    await page.click('#reader .attachment:has(.attachment-name:text-is("rapport.pdf")) .attachment-actions button:text-is("Gem")');
    await waitRowText(page, "rapport.pdf", ".attachment-actions button:last-child", "Gemt");
    assert.equal(await page.textContent("#status"), "rapport.pdf gemt · 12 KB");
    assert.deepEqual(readFileSync(saveTo(lunaro.root)), report);
  });
});
