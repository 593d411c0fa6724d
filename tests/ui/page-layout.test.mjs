// The main view at the window's widths, in light and dark, in Debian's chromium against
// `lunaro --no-window` over two accounts: the panes share the width readably, the mail's text
// lines up with its header, HTML mail shows while a remote image hangs, the status line leaves
// the search field alone, and confirmations stay bound to their target. Screenshots are saved.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { openBrowser, startLunaro } from "./lunaro.mjs";
import { seed, shots, sql, waitFor } from "./fixtures.mjs";

// A sender's server that takes every request and answers none: a black-holed tracking pixel.
async function startBlackHole() {
  const open = [];
  const server = createServer((req, res) => open.push({ path: req.url, res }));
  await new Promise((r) => server.listen(0, "127.0.0.2", r));
  return {
    url: `http://127.0.0.2:${server.address().port}`,
    port: server.address().port,
    open,
    close: () => {
      for (const o of open) o.res.destroy();
      server.closeAllConnections?.();
      return new Promise((r) => server.close(r));
    },
  };
}

async function openPage(browser, lunaro) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(lunaro.launchUrl);
  await page.waitForSelector("#app:not(.hidden)");
  await page.waitForSelector("#list .row");
  await page.waitForFunction(() => document.querySelectorAll("#folders .account-error").length === 2);
  await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér");
  for (let i = 0; i < 2; i++) await page.click("#folders .account-error button:last-child");
  await page.waitForFunction(() => document.querySelectorAll("#folders .account-error").length === 0);
  return page;
}

// Everything a person must be able to read in the open conversation, measured in the page.
const measure = (page) =>
  page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect();
    const reader = document.querySelector("#reader");
    const pad = parseFloat(getComputedStyle(reader).paddingRight);
    const inner = { left: box(reader).left + parseFloat(getComputedStyle(reader).paddingLeft), right: box(reader).right - pad };
    const senders = [...reader.querySelectorAll(".thread-msg.open .sender")].map((s) => {
      const name = s.querySelector(".sender-name");
      const when = s.querySelector(".sender-when");
      const line = parseFloat(getComputedStyle(name).lineHeight) || 20;
      return {
        nameWidth: box(name).width,
        nameLines: Math.round(box(name).height / line),
        whenInside: box(when).right <= inner.right + 1 && box(when).left >= inner.left - 1,
        whenWhole: when.scrollWidth <= when.clientWidth + 1,
      };
    });
    const buttons = [...reader.querySelectorAll(".thread-msg.open .reader-actions button")].map((b) => box(b).right <= inner.right + 1 && b.scrollWidth <= b.clientWidth + 1);
    return {
      folders: box(document.querySelector("#folders")).width,
      list: box(document.querySelector(".list-pane")).width,
      reader: box(reader).width,
      overflow: document.documentElement.scrollWidth > window.innerWidth,
      // The search field and the top bar's buttons never lie over each other.
      searchClear: box(document.querySelector("#search")).right <= Math.min(...[...document.querySelectorAll(".topbar-right button")].map((b) => box(b).left)),
      senders,
      buttons,
      rowsInside: [...document.querySelectorAll("#list .row, .list-toolbar")].every((r) => box(r).right <= box(document.querySelector(".list-pane")).right + 1),
      rowDates: [...document.querySelectorAll("#list .row-date")].every((d) => d.scrollWidth <= d.clientWidth + 1 && box(d).right <= box(document.querySelector("#list")).right + 1),
    };
  });

describe("the main view at every width", () => {
  let lunaro, browser, page, hole;
  before(async () => {
    hole = await startBlackHole();
    // Its port stands for the internet: the image route fetches from it.
    lunaro = await startLunaro(["--test-public-port", String(hole.port)]);
    seed(lunaro, "fixture-one.sql", "fixture-two.sql");
    // One HTML mail whose banner never arrives.
    sql(
      lunaro,
      `INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id, body_html, html_fetched) VALUES
       (50, 1, 1, 50, 'Nyhedsbrev med sporingspixel', 'Butikken', 'nyt@butik.test', strftime('%s','now') - 60, 1, 'Tekst', 'anna@firma.test', '<n50@butik.test>', 50,
        '<p id="first">Første linje af brevet, som skal stå lige under afsenderen.</p><img src="${hole.url}/pixel.png" width="1" height="1"><p>${"Mere tekst. ".repeat(40)}</p>', 1);`,
    );
    browser = await openBrowser();
    page = await openPage(browser, lunaro);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    await hole?.close();
  });

  test("from 820 to 1600 px the panes share the width: names, dates and buttons stay whole", async () => {
    await page.click("#row-t1");
    await page.waitForSelector("#reader .thread-msg.open .sender");
    for (const theme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: theme });
      for (const width of [820, 900, 1024, 1400, 1600]) {
        await page.setViewportSize({ width, height: 900 });
        await page.waitForFunction((w) => window.innerWidth === w, width);
        const m = await measure(page);
        const at = `${width} px, ${theme}`;
        assert.equal(m.overflow, false, `nothing sticks out of the window at ${at}`);
        assert.ok(m.searchClear, `the search field ends before the buttons at ${at}`);
        assert.ok(m.folders >= 159 && m.list >= 259, `folder pane and list keep their floors at ${at}: ${m.folders}/${m.list}`);
        assert.ok(m.reader >= 400, `the reader keeps room at ${at}: ${m.reader}`);
        if (width >= 1140) assert.ok(m.folders >= 199 && m.list >= 379, `full panes at ${at}`);
        if (width >= 980 && width < 1140) assert.ok(m.reader >= 559, `the reader keeps 560 px at ${at}: ${m.reader}`);
        assert.ok(m.senders.length > 0);
        for (const s of m.senders) {
          assert.ok(s.nameWidth >= 150, `the sender's name has room at ${at}: ${s.nameWidth}`);
          assert.ok(s.nameLines <= 2, `the sender's name wraps at most once at ${at}: ${s.nameLines}`);
          assert.ok(s.whenInside && s.whenWhole, `the date is whole and inside the reader at ${at}`);
        }
        assert.ok(m.buttons.length > 0 && m.buttons.every(Boolean), `every action button is whole at ${at}`);
        assert.ok(m.rowsInside, `the list's rows and toolbar stay inside its pane at ${at}`);
        assert.ok(m.rowDates, `every list date is whole at ${at}`);
        await page.screenshot({ path: join(shots, `layout-${width}-${theme}.png`) });
      }
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 1400, height: 900 });
  });

  test("HTML mail shows while a remote image hangs, and its text starts where the header does", async () => {
    await page.click("#row-t50");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Nyhedsbrev med sporingspixel");
    await page.waitForSelector("#reader .html-mail:not(.loading)", { timeout: 15000 });
    // The route's own fetch comes in its own time, after the frame may have loaded.
    await waitFor("the pixel's request to reach the sender's server", () => hole.open.some((o) => o.path === "/pixel.png"), 15000);
    assert.ok(hole.open.every((o) => !o.res.writableEnded), "the pixel's request is still unanswered");
    const at = await page.evaluate(() => {
      const sender = document.querySelector("#reader .sender").getBoundingClientRect();
      const frame = document.querySelector("#reader iframe.html-frame");
      const f = frame.getBoundingClientRect();
      const p = frame.contentDocument.querySelector("#first").getBoundingClientRect();
      return { senderLeft: sender.left, senderRight: sender.right, textLeft: f.left + p.left, textRight: f.left + p.right, frameRight: f.right };
    });
    assert.ok(Math.abs(at.textLeft - at.senderLeft) <= 1, `frame text at ${at.textLeft}, header at ${at.senderLeft}`);
    assert.ok(at.textRight <= at.senderRight + 1 && at.frameRight <= at.senderRight + 1, `frame text ends by the header's edge: ${at.textRight}/${at.senderRight}`);
    await page.screenshot({ path: join(shots, "layout-html-inset.png") });

    // Plain mail has the same inset.
    await page.click("#row-t2");
    await page.waitForSelector("#reader .body");
    const plain = await page.evaluate(() => {
      const sender = document.querySelector("#reader .sender").getBoundingClientRect();
      const body = document.querySelector("#reader .body").getBoundingClientRect();
      return { senderLeft: sender.left, senderRight: sender.right, bodyLeft: body.left, bodyRight: body.right };
    });
    assert.ok(Math.abs(plain.bodyLeft - plain.senderLeft) <= 1 && plain.bodyRight <= plain.senderRight + 1, JSON.stringify(plain));
  });

  test("a frame still loading takes no clicks", async () => {
    const style = await page.evaluate(() => {
      const wrap = document.createElement("div");
      wrap.className = "html-mail loading";
      const frame = document.createElement("iframe");
      frame.className = "html-frame";
      wrap.append(frame);
      document.querySelector("#reader").append(wrap);
      const s = getComputedStyle(frame);
      const out = { pointer: s.pointerEvents, visibility: s.visibility };
      wrap.remove();
      return out;
    });
    assert.deepEqual(style, { pointer: "none", visibility: "hidden" });
  });

  test("a long status text leaves the search field its width", async () => {
    const width = () => page.$eval("#search", (s) => s.getBoundingClientRect().width);
    await page.evaluate(() => (document.querySelector("#status").textContent = "kort"));
    const short = await width();
    await page.evaluate(() => (document.querySelector("#status").textContent = "Lunaro kunne ikke nå serveren. Tjek din forbindelse og prøv igen. ".repeat(4)));
    assert.equal(await width(), short);
    assert.ok(short >= 400, `the search field at 1400 px: ${short}`);
  });

  test("switching folders closes the previous folder's message", async () => {
    await page.click('#folders [data-id="1"]');
    await page.waitForSelector('#folders [data-id="1"][aria-current="true"]');
    await page.click("#row-t2");
    await page.waitForSelector('#reader [data-action="archive"]');
    await page.click('#folders [data-id="4"]');
    await page.waitForSelector('#folders [data-id="4"][aria-current="true"]');
    await page.waitForFunction(() => document.querySelector("#reader .empty")?.textContent === "Vælg en besked");
    assert.equal(await page.$('#reader [data-action="archive"]'), null);
  });

  test("removal armed for one account is disarmed, visibly, when another account's folder is chosen", async () => {
    await page.click('#folders [data-id="1"]');
    await page.waitForFunction(() => document.querySelector("#remove").textContent === "Fjern anna");
    await page.click("#remove");
    assert.equal(await page.textContent("#remove"), "Fjern anna@firma.test? Klik igen");
    await page.click('#folders [data-id="7"]');
    await page.waitForSelector('#folders [data-id="7"][aria-current="true"]');
    assert.equal(await page.textContent("#remove"), "Fjern bo");
    assert.equal(await page.$eval("#remove", (b) => b.classList.contains("armed")), false);
    // The next click asks again, for the account now shown.
    await page.click("#remove");
    assert.equal(await page.textContent("#remove"), "Fjern bo@andet.test? Klik igen");
    assert.equal(sql(lunaro, "SELECT count(*) FROM accounts"), "2");
    await page.click('#folders [data-id="8"]');
    await page.waitForFunction(() => !document.querySelector("#remove").classList.contains("armed"));
  });

  test("in a browser, attaching says it needs the window instead of 'try again'", async () => {
    await page.click("#compose");
    await page.waitForSelector("#reader .compose");
    await page.click('#reader .compose button:text-is("Vedhæft")');
    await page.waitForSelector("#reader .compose .error:not(.hidden)");
    const text = await page.textContent("#reader .compose .error");
    assert.match(text, /kan kun gøres i Lunaros vindue/);
    assert.doesNotMatch(text, /Prøv igen/);
  });
});
