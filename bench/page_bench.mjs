// The page benchmark (bench/page.sh): archive -> undo toast, undo -> row back, folder switch to a
// 300-row list, and a click on a row -> its body (plain text and HTML), each 20 times on a store
// of 5,000 messages. Every figure is printed beside the back end's own time for the same calls,
// sent one after another over the page's transport in the same run.
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { openBrowser, startLunaro } from "../tests/ui/lunaro.mjs";

const ROUNDS = Number(process.env.LUNARO_PAGE_ROUNDS ?? 20);
const INBOX = 1, ARCHIVE = 2, NEWS = 3;

// 2,500 messages in the inbox, 1,500 in the archive, 1,000 in a newsletter folder; every tenth
// message ends a conversation of three; every fifth carries HTML. Newest first by id.
const store = `
PRAGMA foreign_keys = ON;
INSERT INTO accounts (id, email, host, port, smtp_host, cred_kind) VALUES
  (1, 'anna@firma.test', '127.0.0.1', 1, 'smtp.firma.test', 'app_password');
INSERT INTO mailboxes (id, account_id, name, role, delimiter, uidvalidity, last_uid, history_done, remote_total) VALUES
  (${INBOX}, 1, 'INBOX', 'inbox', '/', 7, 2500, 1, 2500),
  (${ARCHIVE}, 1, 'Arkiv', 'archive', '/', 7, 1500, 1, 1500),
  (${NEWS}, 1, 'Nyhedsbreve', 'other', '/', 7, 1000, 1, 1000),
  (4, 1, 'Papirkurv', 'trash', '/', 7, 0, 1, 0);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body,
                      body_html, html_fetched, to_addrs, message_id, thread_id, has_attachments)
SELECT i, 1, CASE WHEN i <= 2500 THEN ${INBOX} WHEN i <= 4000 THEN ${ARCHIVE} ELSE ${NEWS} END,
       CASE WHEN i <= 2500 THEN i WHEN i <= 4000 THEN i - 2500 ELSE i - 4000 END,
       'Emne nummer ' || i || ' om kvartalets tal og næste uges møde',
       'Afsender ' || (i % 97), 'afsender' || (i % 97) || '@kunde.test',
       strftime('%s','now') - i * 600, 1,
       'Tekst nr ' || i || char(10) || char(10) || replace(hex(zeroblob(12)), '0', 'Hej Anna, her er tallene. ') || char(10) || 'Venlig hilsen',
       CASE WHEN i % 5 = 0 THEN '<div style="font-family: Georgia, serif"><h2 style="color:#1d4d2b">Nyhed ' || i || '</h2>'
            || replace(hex(zeroblob(20)), '0', '<p>Et afsnit med <a href="https://butik.test/">et link</a> og lidt tekst.</p>')
            || '<table border="1" cellpadding="6"><tr><th>Vare</th><th>Pris</th></tr><tr><td>Kaffe</td><td>45 kr.</td></tr></table></div>'
            ELSE '' END,
       1, 'anna@firma.test', '<m' || i || '@kunde.test>',
       CASE WHEN i % 10 IN (1, 2) THEN i - i % 10 + 10 ELSE i END, i % 7 = 0
FROM n;
PRAGMA optimize;
`;

function seed(lunaro) {
  const db = join(lunaro.dataDir, "lunaro.db");
  const r = spawnSync("/usr/bin/sqlite3", ["-bail", "-cmd", ".timeout 5000", db], { input: store, encoding: "utf8" });
  if (r.status !== 0) throw new Error(r.stderr);
}

// Records every command the page sends (name, arguments, when) and the keys of its transport,
// so that the same calls can be sent again without the page.
function recorder() {
  const calls = [];
  window.__calls = calls;
  const fetch0 = window.fetch.bind(window);
  window.fetch = (input, init) => {
    if (String(input).endsWith("/invoke") && init && typeof init.body === "string") {
      const body = JSON.parse(init.body);
      calls.push({ cmd: body.cmd, args: body.args, at: performance.now() });
      const headers = new Headers(init.headers);
      window.__secret = headers.get("X-Lunaro-Secret");
    }
    return fetch0(input, init);
  };
  const ES = window.EventSource;
  window.EventSource = class extends ES {
    constructor(url, options) {
      super(url, options);
      window.__eventsUrl ??= String(url);
    }
  };
}

// Sends the calls one after another over a stream of its own; answers the milliseconds taken and
// the last answer of each command. `batch` stands in for an undo's batch number.
async function replay(page, calls) {
  return page.evaluate(async (calls) => {
    const es = new EventSource(window.__eventsUrl);
    const client = await new Promise((resolve, reject) => {
      es.addEventListener("hello", (e) => resolve(JSON.parse(e.data).client));
      es.onerror = () => reject(new Error("event stream failed"));
    });
    const waiting = new Map();
    es.addEventListener("reply", (e) => {
      const r = JSON.parse(e.data);
      waiting.get(r.id)?.(r);
    });
    let batch = null;
    const started = performance.now();
    for (let i = 0; i < calls.length; i++) {
      const args = { ...calls[i].args };
      if (calls[i].cmd === "undo_ops" && batch !== null) args.batch = batch;
      const answer = new Promise((resolve) => waiting.set(i + 1, resolve));
      await fetch("/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Lunaro-Secret": window.__secret },
        body: JSON.stringify({ client, id: i + 1, cmd: calls[i].cmd, args }),
      });
      const reply = await answer;
      const result = reply.value;
      if (result && typeof result === "object" && "batch" in result) batch = result.batch;
    }
    const ms = performance.now() - started;
    es.close();
    return ms;
  }, calls);
}

// Runs `act` in the page and waits for the frame in which `done` first holds; answers the
// milliseconds from the click to that frame and the calls sent in between.
async function timed(page, act, done, arg) {
  return page.evaluate(
    async ({ act, done, arg }) => {
      const actFn = new Function("arg", act);
      const doneFn = new Function("arg", done);
      window.__calls.length = 0;
      const started = performance.now();
      actFn(arg);
      const ended = await new Promise((resolve, reject) => {
        const deadline = started + 10000;
        const look = () => {
          if (doneFn(arg)) resolve(performance.now());
          else if (performance.now() > deadline) reject(new Error(`timed out: ${done}`));
          else requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      });
      const calls = window.__calls.filter((c) => c.at <= ended).map(({ cmd, args }) => ({ cmd, args }));
      return { ms: ended - started, calls };
    },
    { act, done, arg },
  );
}

// Waits until the page has sent nothing for a while, so one round's late calls do not fall into
// the next one's time.
async function settle(page) {
  await page.waitForTimeout(150);
  for (;;) {
    const before = await page.evaluate(() => window.__calls.length);
    await page.waitForTimeout(150);
    if ((await page.evaluate(() => window.__calls.length)) === before) return;
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.9) - 1)];

async function openFolder(page, id) {
  await page.click(`#folders [data-id="${id}"]`);
  await page.waitForFunction((id) => document.querySelector(`#folders [data-id="${id}"]`)?.getAttribute("aria-current") === "true", id);
  await page.waitForSelector("#list [role=option]");
  await settle(page);
}

const CLICK_ROW = "document.getElementById('row-t' + arg.key).click();";

async function main() {
  const lunaro = await startLunaro();
  const browser = await openBrowser();
  const figures = {};
  try {
    seed(lunaro);
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.addInitScript(recorder);
    await page.goto(lunaro.launchUrl);
    await page.waitForSelector("#app:not(.hidden)");
    await page.waitForSelector("#list [role=option]");
    // The store's server does not exist: its error card comes and is put away, as a person would.
    await page.waitForSelector("#folders .account-error");
    await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér");
    await page.click("#folders .account-error button:last-child");
    await settle(page);
    const rows = await page.$$eval("#list [role=option]", (r) => r.length);
    if (rows !== 300) throw new Error(`the inbox shows ${rows} rows, not 300`);

    const results = { toast: [], undo: [], folder: [], plain: [], html: [] };
    const backend = { toast: [], undo: [], folder: [], plain: [], html: [] };
    const record = async (name, r) => {
      results[name].push(r.ms);
      return r.calls;
    };

    // Archive a one-message conversation from the reader, then take it back from the toast.
    for (let i = 0; i < ROUNDS; i++) {
      const key = 3 + 10 * i; // a conversation of one plain message
      await page.evaluate((key) => document.getElementById(`row-t${key}`).click(), key);
      await page.waitForSelector(`#reader [data-action="archive"]`);
      await settle(page);
      const archive = await record(
        "toast",
        await timed(
          page,
          "document.querySelector('#reader [data-action=\"archive\"]').click();",
          "const t = document.querySelector('.undo'); return !!t && !t.classList.contains('hidden');",
        ),
      );
      await settle(page);
      const undo = await record(
        "undo",
        await timed(page, "document.querySelector('.undo button').click();", "return !!document.getElementById('row-t' + arg.key);", { key }),
      );
      await settle(page);
      backend.toast.push(await replay(page, archive));
      backend.undo.push(await replay(page, undo));
    }

    // Folder switches between two lists of 300 conversations.
    for (let i = 0; i < ROUNDS; i++) {
      const target = i % 2 === 0 ? ARCHIVE : INBOX;
      const calls = await record(
        "folder",
        await timed(
          page,
          "window.__oldFirst = document.getElementById('list').firstElementChild; document.querySelector('#folders [data-id=\"' + arg.target + '\"]').click();",
          "const l = document.getElementById('list'); return l.firstElementChild !== window.__oldFirst && l.querySelectorAll('[role=option]').length === 300;",
          { target },
        ),
      );
      await settle(page);
      backend.folder.push(await replay(page, calls));
    }
    await openFolder(page, INBOX);

    // A click on a row until its body shows: plain text, and HTML drawn in its frame.
    for (let i = 0; i < ROUNDS; i++) {
      const key = 10 * i + [4, 6, 7][i % 3]; // plain messages alone in their conversation
      const calls = await record(
        "plain",
        await timed(
          page,
          CLICK_ROW,
          "const b = document.querySelector('#reader .body'); return !!b && b.textContent.startsWith('Tekst nr ' + arg.key + '\\n');",
          { key },
        ),
      );
      await settle(page);
      backend.plain.push(await replay(page, calls));
    }
    for (let i = 0; i < ROUNDS; i++) {
      const key = 5 + 10 * i; // every fifth message has HTML; none of these was shown before
      const calls = await record(
        "html",
        await timed(
          page,
          CLICK_ROW,
          "const w = document.querySelector('#reader .html-mail:not(.loading) iframe'); const d = w && w.contentDocument; return !!d && !!d.body && d.body.textContent.includes('Nyhed ' + arg.key);",
          { key },
        ),
      );
      await settle(page);
      backend.html.push(await replay(page, calls));
    }

    const names = {
      toast: "archive -> undo toast",
      undo: "undo -> row back",
      folder: "folder switch (300 rows)",
      plain: "row click -> plain body",
      html: "row click -> HTML body",
    };
    for (const k of Object.keys(names)) {
      const p = median(results[k]);
      const b = median(backend[k]);
      console.log(
        `${names[k].padEnd(26)} page p50 ${p.toFixed(1).padStart(6)} ms  p90 ${p90(results[k]).toFixed(1).padStart(6)} ms` +
          `   back end p50 ${b.toFixed(1).padStart(6)} ms   page's share ${(p - b).toFixed(1).padStart(6)} ms`,
      );
      figures[`${k}_ms`] = p.toFixed(1);
      figures[`${k}_backend_ms`] = b.toFixed(1);
    }
  } finally {
    await browser.close();
    await lunaro.stop();
  }
  console.log(`page: ${Object.entries(figures).map(([k, v]) => `${k}=${v}`).join(" ")}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
