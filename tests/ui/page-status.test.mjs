// The status line as a person meets it, in Debian's chromium against `lunaro --no-window`: a
// failure told only there is readable at 820 and at 1600 px, a list reload's store figures wait
// until it has been read, and a text cut at the line's end shows whole on a click. The page's
// clock is held, so that "until it has been read" is a step of the test, not a race with it.
// Screenshots are saved.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { openBrowser, putAwayStartupCards, startLunaro } from "./lunaro.mjs";
import { seed, shots, sql, waitFor } from "./fixtures.mjs";

const WINDOW_ONLY =
  "Det kan kun gøres i Lunaros vindue. Start Lunaro som program i stedet for i en browser. (dialoger kan kun vises i Lunaros vindue)";
// As the page reckons it: 4 s, and 60 ms for each character beyond 50.
const readingMs = (text) => 4000 + Math.max(0, [...text].length - 50) * 60;


// Which commands the page sent and which of them were answered: the status line's waiting texts
// leave no trace of their own, so the test knows from the answers that the figures were written.
function recordCalls() {
  window.__sent = new Map();
  window.__answered = [];
  const post = window.fetch;
  window.fetch = (url, init) => {
    try {
      const call = JSON.parse(init?.body ?? "null");
      if (call && typeof call.id === "number") window.__sent.set(call.id, call.cmd);
    } catch {
      // not a command
    }
    return post(url, init);
  };
  const Stream = window.EventSource;
  window.EventSource = class extends Stream {
    constructor(...args) {
      super(...args);
      this.addEventListener("reply", (e) => window.__answered.push(window.__sent.get(JSON.parse(e.data).id)));
    }
  };
}
const answeredCount = (page, cmd) => page.evaluate((cmd) => window.__answered.filter((c) => c === cmd).length, cmd);

// Where the status line is, how much of its text it shows, and whether it lies clear of the
// search field and the buttons, all inside the window.
const measureStatus = (page) =>
  page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect();
    const status = document.getElementById("status");
    const s = box(status);
    const overlaps = (o) => s.left < o.right && o.left < s.right && s.top < o.bottom && o.top < s.bottom;
    const others = [document.getElementById("search"), ...document.querySelectorAll(".topbar button")].map(box);
    const line = parseFloat(getComputedStyle(status).lineHeight);
    return {
      text: status.textContent,
      width: s.width,
      lines: Math.round(s.height / line),
      whole: status.scrollHeight <= status.clientHeight + 1 && status.scrollWidth <= status.clientWidth + 1,
      cut: status.classList.contains("cut"),
      inside: s.left >= 0 && s.right <= window.innerWidth && s.top >= 0,
      clear: !others.some(overlaps),
      aboveTheList: s.bottom <= box(document.querySelector(".list-toolbar")).top,
      searchWidth: box(document.getElementById("search")).width,
    };
  });
const statusText = (page) => page.evaluate(() => document.getElementById("status").textContent);

describe("the status line at the window's widths", () => {
  let lunaro, browser, page;
  before(async () => {
    // No scripted dialogs: a browser has none, so saving an attachment says it needs the window.
    lunaro = await startLunaro();
    seed(lunaro, "fixture-one.sql");
    // A long address makes the synchronisation's failure, which names it, longer than two lines.
    sql(lunaro, `UPDATE accounts SET email = 'anna.holm.fra.regnskabsafdelingen@firma.test' WHERE id = 1;
                 UPDATE messages SET has_attachments = 1 WHERE id = 4;
                 INSERT INTO attachments (id, message_id, path, filename, mime, size) VALUES (1, 4, '2', 'menukort.pdf', 'application/pdf', 20480);`);
    browser = await openBrowser();
    await browser.context.clock.install();
    page = await browser.context.newPage();
    await page.addInitScript(recordCalls);
    await page.setViewportSize({ width: 820, height: 700 });
    await page.goto(lunaro.launchUrl);
    await putAwayStartupCards(page);
    await page.click("#row-t2");
    await page.waitForSelector('#reader .attachment-actions button:text-is("Gem")');
    // From here the page's time moves only when the test moves it.
    await browser.context.clock.pauseAt(Date.now() + 10_000);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
  });

  test("at 820 px a failure told only in the status line is whole, clear of the buttons, and outlasts a list reload", async () => {
    await page.click('#reader .attachment-actions button:text-is("Gem")');
    await waitFor("the failure in the status line", async () => (await statusText(page)) === WINDOW_ONLY);
    const m = await measureStatus(page);
    assert.ok(m.width >= 280, `the line is readable wide: ${m.width}`);
    assert.ok(m.whole && !m.cut, `all of the text shows: ${JSON.stringify(m)}`);
    assert.ok(m.lines <= 2, `at most two lines: ${m.lines}`);
    assert.ok(m.inside && m.clear && m.aboveTheList, JSON.stringify(m));
    await page.screenshot({ path: join(shots, "status-820.png") });

    // Another folder: its reload ends with the store figures, which wait while the failure is read.
    const figuresBefore = await answeredCount(page, "stats");
    await page.click('#folders [data-id="4"]');
    await waitFor("the folder's list and its figures", async () => (await answeredCount(page, "stats")) > figuresBefore);
    assert.equal(await statusText(page), WINDOW_ONLY);
    await browser.context.clock.runFor(readingMs(WINDOW_ONLY) - 100);
    assert.equal(await statusText(page), WINDOW_ONLY);
    await browser.context.clock.runFor(200);
    await waitFor("the store figures once the failure has been read", async () => /^\d+ beskeder · [\d.,]+ KB$/.test(await statusText(page)));
  });

  test("at 1600 px the line stands beside the buttons, wraps, and shows a cut text whole on a click", async () => {
    await page.setViewportSize({ width: 1600, height: 900 });
    await page.waitForFunction(() => window.innerWidth === 1600);
    await page.click('#folders [data-id="1"]');
    await page.click("#row-t2");
    await page.waitForSelector('#reader .attachment-actions button:text-is("Gem")');
    await page.click('#reader .attachment-actions button:text-is("Gem")');
    await waitFor("the failure in the status line", async () => (await statusText(page)) === WINDOW_ONLY);
    const m = await measureStatus(page);
    assert.ok(m.width >= 280, `the line is readable wide: ${m.width}`);
    assert.ok(m.whole && m.lines <= 2, `all of the text shows on two lines at most: ${JSON.stringify(m)}`);
    assert.ok(m.inside && m.clear, JSON.stringify(m));
    assert.ok(m.searchWidth >= 500, `the search field keeps its width: ${m.searchWidth}`);
    const topbar = await page.$eval(".topbar", (t) => t.getBoundingClientRect().height);
    assert.ok(topbar <= 62, `the top bar keeps its height beside the buttons: ${topbar}`);
    await page.screenshot({ path: join(shots, "status-1600.png") });

    // The synchronisation's failure (no password in the keyring) is longer than two lines hold
    // here: cut at the end, whole on a click, cut again on another.
    await page.click("#sync");
    await waitFor("the synchronisation's failure", async () =>
      page.evaluate(() => document.getElementById("sync").textContent === "Synkronisér" && /\(ingen adgangskode gemt for /.test(document.getElementById("status").textContent)));
    const cut = await measureStatus(page);
    assert.ok(cut.cut && !cut.whole && cut.lines === 2, JSON.stringify(cut));
    await page.screenshot({ path: join(shots, "status-1600-cut.png"), clip: { x: 0, y: 0, width: 1600, height: 120 } });
    await page.click("#status");
    const open = await measureStatus(page);
    assert.ok(open.whole && open.lines > 2 && open.inside && open.clear, JSON.stringify(open));
    assert.equal(open.text, cut.text);
    await page.screenshot({ path: join(shots, "status-1600-whole.png") });
    // While it is open it is kept, also past its reading time.
    await browser.context.clock.runFor(30_000);
    assert.equal(await statusText(page), cut.text);
    await page.click("#status");
    const closed = await measureStatus(page);
    assert.ok(closed.cut && closed.lines === 2, JSON.stringify(closed));
  });
});
