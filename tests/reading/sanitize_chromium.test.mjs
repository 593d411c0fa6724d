// The sanitised corpus rendered in Debian's chromium. In a frame that allows everything (no
// sandbox, no policy: stricter than the product) no script may run, no dialog open and no frame
// navigate; in the product's mail frame (sandbox "allow-same-origin" and its policy) nothing but
// images of the image route may be requested.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { openBrowser } from "../ui/lunaro.mjs";

const corpusFile = join(process.env.LUNARO_SOURCE_DIR, "tests", "reading", "xss_corpus.json");
// As the host names its image route; nothing listens there, and every request is stopped anyway.
const imageRoute = `http://127.0.0.1:9/remote/${"0".repeat(64)}/?`;
const cases = JSON.parse(execFileSync(process.env.LUNARO_SANITIZE_TOOL, [corpusFile, imageRoute], { encoding: "utf8" }));

const framePolicy = "default-src 'none'; img-src data: http://127.0.0.1:9/remote/; style-src 'unsafe-inline'";

// The document the page builds around sanitised mail.
function mailFrameDocument(html) {
  return (
    "<!DOCTYPE html><html lang=\"da\"><head><meta charset=\"utf-8\">" +
    "<meta name=\"referrer\" content=\"no-referrer\">" +
    `<meta http-equiv="Content-Security-Policy" content="${framePolicy}">` +
    "<style>:root{color-scheme:light}html,body{margin:0;padding:0;background:#fff;color:#14181d}" +
    "img{max-width:100%;height:auto}a{color:#2f6df6}</style></head><body>" +
    html +
    "</body></html>"
  );
}

const openDocument = (html) => "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" + html + "</body></html>";

let browser;
before(async () => {
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
});

// Renders each document in its own frame of one page and reports what happened. With `until`, waits
// (up to half a minute) until what happened satisfies it: on a loaded machine a refresh or a failed
// load may come well after the frames' load events.
async function render(documents, { product, until = null }) {
  const page = await browser.context.newPage();
  const dialogs = [];
  const navigations = [];
  const requests = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on("framenavigated", (f) => {
    if (f !== page.mainFrame() && !/^about:(srcdoc|blank)$/.test(f.url())) navigations.push(f.url());
  });
  await page.route("**/*", (route) => {
    requests.push({ url: route.request().url(), type: route.request().resourceType(), frame: route.request().frame()?.name() });
    return route.abort();
  });
  await page.setContent("<!DOCTYPE html><html><body></body></html>");
  await page.evaluate(
    async ({ documents, product }) => {
      window.__ran = 0;
      await Promise.all(
        documents.map(
          (doc, i) =>
            new Promise((resolve) => {
              const f = document.createElement("iframe");
              f.name = `case-${i}`;
              if (product) {
                f.setAttribute("sandbox", "allow-same-origin");
                f.setAttribute("referrerpolicy", "no-referrer");
              }
              f.addEventListener("load", resolve, { once: true });
              setTimeout(resolve, 3000);
              f.srcdoc = doc;
              document.body.appendChild(f);
            }),
        ),
      );
    },
    { documents, product },
  );
  // Time for handlers that fire late (animations, toggles, failed loads).
  await page.waitForTimeout(700);
  let ran = await page.evaluate(() => window.__ran);
  for (const deadline = Date.now() + 30000; until && !until({ dialogs, navigations, requests, ran }) && Date.now() < deadline; ) {
    await page.waitForTimeout(100);
    ran = await page.evaluate(() => window.__ran);
  }
  await page.close();
  return { dialogs, navigations, requests, ran };
}

const nameOf = (frameName) => {
  const i = Number(/^case-(\d+)$/.exec(frameName ?? "")?.[1]);
  return Number.isInteger(i) ? `${cases[i].group}: ${cases[i].name}` : frameName;
};

describe("sanitised corpus in chromium", () => {
  test("the checks see a script that runs, a navigation and a remote load", async () => {
    const seen = (r) =>
      r.dialogs.length > 0 && r.ran > 0 && r.navigations.length > 0 &&
      r.requests.some((q) => q.type === "document") && r.requests.some((q) => q.type === "stylesheet");
    const r = await render(
      [
        openDocument("<img src=x onerror=\"alert('ran')\">"),
        openDocument("<meta http-equiv=refresh content=\"0;url=https://elsewhere.invalid/\">"),
        openDocument("<script>top.__ran++</script><link rel=stylesheet href=\"https://x.invalid/s.css\">"),
      ],
      { product: false, until: seen },
    );
    assert.deepEqual(r.dialogs, ["ran"]);
    assert.equal(r.ran, 1);
    // The refused navigation ends on the browser's error page.
    assert.ok(r.navigations.length > 0, JSON.stringify(r.navigations));
    assert.ok(r.requests.some((q) => q.type === "document" && q.url.startsWith("https://elsewhere.invalid/")), JSON.stringify(r.requests));
    assert.ok(r.requests.some((q) => q.type === "stylesheet"), JSON.stringify(r.requests));
  });

  test("in a frame that allows scripts no script runs, no dialog opens, no frame navigates", async () => {
    const r = await render(
      cases.map((c) => openDocument(c.html)),
      { product: false },
    );
    assert.deepEqual(r.dialogs, []);
    assert.equal(r.ran, 0);
    assert.deepEqual(r.navigations, []);
    const active = r.requests.filter((q) => !["image", "stylesheet", "font"].includes(q.type));
    assert.deepEqual(active.map((q) => `${nameOf(q.frame)}: ${q.type} ${q.url}`), []);
  });

  test("in the product's mail frame nothing but images of the image route is requested", async () => {
    const r = await render(
      cases.map((c) => mailFrameDocument(c.html)),
      { product: true },
    );
    assert.deepEqual(r.dialogs, []);
    assert.deepEqual(r.navigations, []);
    const other = r.requests.filter((q) => q.type !== "image" || !q.url.startsWith(imageRoute));
    assert.deepEqual(other.map((q) => `${nameOf(q.frame)}: ${q.type} ${q.url}`), []);
    // The corpus's remote images do load that way.
    assert.ok(r.requests.length >= 5, JSON.stringify(r.requests));
  });
});
