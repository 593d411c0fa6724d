// The Focus view in Debian's chromium against `lunaro --no-window` and the fake focus service:
// the activation screen and its invitation, the cards of stored classifications with their
// corrections, the bulk mail left out, and switching Focus off.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { openBrowser, startLunaro } from "./lunaro.mjs";
import { seed, shots, sql } from "./fixtures.mjs";

const here = new URL(".", import.meta.url).pathname;

const INVITE = "PILOT-2026-ABCDEF";

// The fake service over plain HTTP on loopback, which the focus client admits for loopback only.
async function startFakeFocus() {
  const dir = mkdtempSync(join(tmpdir(), "lunaro-fake-focus-"));
  writeFileSync(join(dir, "tokens.json"), JSON.stringify({ [INVITE]: "enhed-token-1" }));
  const proc = spawn("/usr/bin/python3", [join(here, "..", "servers", "fake_focus.py"), dir], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once("line", (line) => resolve(Number(line.trim())));
    proc.once("exit", (code) => reject(new Error(`fake_focus.py ended with ${code}`)));
  });
  return {
    base: `http://127.0.0.1:${port}/api/v1/ai`,
    script: (answers) => writeFileSync(join(dir, "script.json"), JSON.stringify(answers)),
    requests: () => {
      const file = join(dir, "requests.jsonl");
      return existsSync(file) ? readFileSync(file, "utf8").trim().split("\n").filter((l) => l).map((l) => JSON.parse(l)) : [];
    },
    async stop() {
      if (proc.exitCode === null) {
        proc.kill("SIGTERM");
        await new Promise((r) => proc.once("exit", r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function hideAccountErrors(page) {
  // The fixture's mail server does not exist: the account ends with an error card, hidden here.
  await page.waitForSelector("#folders .account-error");
  await page.waitForFunction(() => document.querySelector("#sync").textContent === "Synkronisér");
  await page.click("#folders .account-error button:last-child");
  await page.waitForFunction(() => !document.querySelector("#folders .account-error"));
}

const cardStates = (page) => page.$$eval("#list .focus-card", (cards) => cards.map((c) => c.className.replace("focus-card state-", "")));
const focusCount = (page) => page.textContent("#folders .focus-folder .folder-count");
const cardOf = (subject) => `#list .focus-card:has(h2:text-is("${subject}"))`;

describe("focus view", () => {
  let fake, lunaro, browser, page;
  before(async () => {
    fake = await startFakeFocus();
    process.env.LUNARO_AI_API_URL = fake.base;
    lunaro = await startLunaro();
    delete process.env.LUNARO_AI_API_URL;
    seed(lunaro, "fixture-one.sql", "fixture-focus.sql");
    browser = await openBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 860 });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(lunaro.launchUrl);
    await page.waitForSelector("#app:not(.hidden)");
    await page.waitForSelector("#list .row");
    await hideAccountErrors(page);
  });
  after(async () => {
    await browser?.close();
    await lunaro?.stop();
    await fake?.stop();
  });

  test("before activation, the Fokus entry opens the activation screen across the reader's width", async () => {
    await page.click("#folders .focus-folder");
    await page.waitForSelector("#list .focus-activation");
    assert.equal(await page.getAttribute("#app", "class"), "app focus-mode focus-activation-mode");
    assert.equal(await page.getAttribute("#list", "class"), "list focus-list");
    assert.equal(await page.getAttribute("#list", "role"), "region");
    assert.equal(await page.getAttribute("#folders .focus-folder", "aria-current"), "true");
    assert.equal(await page.isHidden("#reader"), true);
    assert.equal(await page.isHidden("#focus-fyi-label"), true);
    assert.equal(await page.textContent(".focus-activation h1"), "Din indbakke ved, hvad der haster.");
    assert.equal(await page.textContent(".focus-eyebrow"), "Lunaro Fokus · Lukket AI-pilot");
    const samples = await page.$$eval(".focus-preview-card", (cards) => cards.map((c) => [c.className, c.querySelector("strong").textContent]));
    assert.deepEqual(samples, [
      ["focus-preview-card state-answer", "Budgettet venter på dig"],
      ["focus-preview-card state-deadline", "Godkend tilbuddet fredag"],
      ["focus-preview-card state-waiting", "Birk vender tilbage med en dato"],
    ]);
    assert.deepEqual(await page.$$eval(".focus-consent-facts span", (s) => s.map((e) => e.textContent)), ["Seneste 30 dage", "Fortsætter automatisk", "Kan slås helt fra"]);
    assert.equal(await page.getAttribute(".focus-activation-visual", "aria-hidden"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.id), "focus-invite-code");
    assert.equal(await page.isDisabled(".focus-activation-form button"), true);
    // The empty alert takes no room.
    assert.equal(await page.$eval(".focus-activation-error", (e) => getComputedStyle(e).display), "none");
    await page.screenshot({ path: join(shots, "focus-activation.png") });
    const tracks = (sel) => page.$eval(sel, (e) => getComputedStyle(e).gridTemplateColumns.split(" ").length);
    assert.equal(await tracks(".focus-activation-preview"), 3);
    // The smallest window leaves a list column of less than 560px: samples and form stack.
    await page.setViewportSize({ width: 820, height: 860 });
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".focus-activation-preview")).gridTemplateColumns.split(" ").length === 1);
    assert.equal(await tracks(".focus-activation-action"), 1);
    await page.screenshot({ path: join(shots, "focus-activation-narrow.png"), fullPage: true });
    await page.setViewportSize({ width: 1400, height: 860 });
  });

  test("the invitation button wants 12 characters after trimming; Enter on it disabled sends nothing", async () => {
    await page.fill("#focus-invite-code", "  ABCDEFGHIJK  ");
    assert.equal(await page.isDisabled(".focus-activation-form button"), true);
    await page.press("#focus-invite-code", "Enter");
    await page.fill("#focus-invite-code", "ABCDEFGHIJKL");
    assert.equal(await page.isDisabled(".focus-activation-form button"), false);
    assert.deepEqual(fake.requests(), []);
  });

  test("a refused invitation shows the advice and the detail, and the form can be used again", async () => {
    await page.fill("#focus-invite-code", "FORKERT-KODE-2026");
    await page.click(".focus-activation-form button");
    await page.waitForFunction(() => document.querySelector(".focus-activation-error").textContent !== "");
    const alert = await page.textContent(".focus-activation-error");
    assert.match(alert, /^.+ \(.*ukendt invitationskode.*\)$/);
    assert.equal(await page.getAttribute(".focus-activation-error", "role"), "alert");
    assert.equal(await page.isDisabled("#focus-invite-code"), false);
    assert.equal(await page.isDisabled(".focus-activation-form button"), false);
    assert.equal(await page.textContent(".focus-activation-form button"), "Åbn mit Fokus →");
    assert.equal(sql(lunaro, "SELECT enabled FROM focus_settings"), "0");
    await page.screenshot({ path: join(shots, "focus-activation-refused.png") });
    // Typing again clears the alert.
    await page.type("#focus-invite-code", "X");
    assert.equal(await page.textContent(".focus-activation-error"), "");
  });

  test("a valid invitation switches Focus on and shows the cards in the back end's order", async () => {
    // Every text the status line shows, in order: the run's own event may write one in between.
    await page.evaluate(() => {
      window.statusTexts = [];
      const status = document.querySelector("#status");
      new MutationObserver(() => window.statusTexts.push(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
    });
    await page.fill("#focus-invite-code", ` ${INVITE} `);
    await page.press("#focus-invite-code", "Enter");
    await page.waitForFunction(() => window.statusTexts.includes("Fokus analyserer de aktive samtaler…"));
    const texts = await page.evaluate(() => window.statusTexts);
    const fetching = texts.indexOf("Fokus aktiveret · henter Sendt til ventepositioner…");
    assert.ok(fetching >= 0 && fetching < texts.indexOf("Fokus analyserer de aktive samtaler…"), texts.join(" | "));
    await page.waitForFunction(() => document.querySelectorAll("#list .focus-card").length === 3);
    // The run the activation started ends with its event, which draws the list once more; later
    // tests start after that.
    await page.waitForFunction(() => window.statusTexts.includes("Fokus er opdateret"));
    assert.equal(sql(lunaro, "SELECT enabled FROM focus_settings"), "1");
    const activation = fake.requests().filter((r) => r.path.endsWith("/activate")).map((r) => JSON.parse(r.body).invite_code);
    assert.deepEqual(activation, ["FORKERT-KODE-2026", INVITE]);
    assert.deepEqual(await cardStates(page), ["deadline", "answer", "waiting"]);
    assert.equal(await page.getAttribute("#app", "class"), "app focus-mode");
    assert.equal(await page.isVisible("#reader"), true);
    assert.equal(await page.isVisible("#focus-fyi-label"), true);
    assert.equal(await page.isHidden("#sort"), true);
    assert.equal(await page.isHidden("#groups"), true);
    assert.equal(await page.textContent("#list .focus-header h1"), "Fokus");
    assert.deepEqual(await page.$$eval(".focus-header-actions button", (b) => b.map((e) => e.textContent)), ["Opdatér nu", "Slå fra"]);
    assert.equal(await focusCount(page), "3");
    await page.screenshot({ path: join(shots, "focus-list.png") });
  });

  test("each card shows its state, subject, account, reason, deadline and actions as text", async () => {
    const cards = await page.$$eval("#list .focus-card", (els) =>
      els.map((c) => ({
        state: c.querySelector(".focus-state").textContent,
        confidence: c.querySelector(".focus-confidence").textContent,
        subject: c.querySelector("h2").textContent,
        account: c.querySelector(".focus-account").textContent,
        reason: c.querySelector(".focus-reason").textContent,
        deadline: c.querySelector(".focus-deadline")?.textContent ?? null,
        buttons: [...c.querySelectorAll(".focus-card-actions button")].map((b) => b.textContent),
        select: c.querySelector(".focus-correction").value,
        options: [...c.querySelectorAll(".focus-correction option")].map((o) => `${o.value}=${o.textContent}`).join(" "),
        label: c.querySelector(".focus-correction").getAttribute("aria-label"),
      })),
    );
    assert.equal(cards[0].state, "Deadline");
    assert.equal(cards[0].subject, "Sv: Kvartalsrapport for tredje kvartal");
    assert.equal(cards[0].account, "anna@firma.test");
    assert.equal(cards[0].reason, "Bodil beder om en gennemlæsning før mødet på torsdag.");
    assert.match(cards[0].deadline, /^Mulig deadline · 18\. dec\. 2026.* · “før mødet på torsdag”$/);
    assert.deepEqual(cards[0].buttons, ["Svar", "Se kilde"]);
    assert.equal(cards[0].confidence, "");
    assert.equal(cards[0].label, "Ret vurderingen af Sv: Kvartalsrapport for tredje kvartal");
    assert.equal(cards[0].options, "answer=Svar waiting=Venter deadline=Deadline fyi=FYI");
    assert.equal(cards[0].select, "deadline");
    assert.equal(cards[1].confidence, "Usikker vurdering");
    assert.equal(cards[1].deadline, null);
    assert.deepEqual(cards[1].buttons, ["Følg op", "Se kilde"]);
    assert.equal(cards[2].state, "Venter");
    assert.equal(cards[2].deadline, "Mulig deadline · dato ikke sikkert udledt · “i næste uge”");
    assert.deepEqual(cards[2].buttons, ["Åbn kildemail", "Se kilde"]);
  });

  test("Svar writes a reply to the sender, Følg op a follow-up to the source mail's recipients", async () => {
    const fields = () =>
      page.$eval("#reader .compose", (form) => {
        const f = {};
        for (const label of form.querySelectorAll(".compose-field")) f[label.querySelector(".compose-label").textContent] = label.querySelector("input").value;
        return f;
      });
    await page.click(`${cardOf("Sv: Kvartalsrapport for tredje kvartal")} button:text-is("Svar")`);
    await page.waitForSelector("#reader .compose");
    let f = await fields();
    assert.equal(f.Til, "Bodil Jensen <bodil@kunde.test>");
    assert.equal(f.Cc, "");
    assert.equal(f.Emne, "Re: Kvartalsrapport for tredje kvartal");
    assert.equal(await page.getAttribute("#app", "class"), "app focus-mode");
    await page.screenshot({ path: join(shots, "focus-reply.png") });
    // The follow-up goes to the mail's own recipients, without the user's address: nobody here.
    await page.click(`${cardOf("Frokost på fredag")} button:text-is("Følg op")`);
    await page.waitForFunction(() => document.querySelector("#reader .compose .compose-field input")?.value === "");
    f = await fields();
    assert.equal(f.Emne, "Re: Frokost på fredag");
    assert.equal((await cardStates(page)).length, 3);
    await page.click('#reader .compose [data-action="close"]');
    await page.waitForSelector("#reader > .empty");
  });

  test("Se kilde and Åbn kildemail open the source mail beside the cards", async () => {
    await page.click(`${cardOf("Tilbud på nye stole")} button:text-is("Se kilde")`);
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Tilbud på nye stole");
    await page.click(`${cardOf("Sv: Kvartalsrapport for tredje kvartal")} button:text-is("Se kilde")`);
    await page.waitForFunction(() => document.querySelector("#reader .meta")?.textContent === "3 beskeder i samtalen");
    await page.click(`${cardOf("Tilbud på nye stole")} button:text-is("Åbn kildemail")`);
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Tilbud på nye stole");
    assert.equal(await page.getAttribute("#app", "class"), "app focus-mode");
    assert.equal((await cardStates(page)).length, 3);
  });

  test("Vis FYI adds the FYI card, whose source buttons do nothing without a source", async () => {
    await page.check("#focus-fyi");
    await page.waitForFunction(() => document.querySelectorAll("#list .focus-card").length === 4);
    assert.deepEqual(await cardStates(page), ["deadline", "answer", "waiting", "fyi"]);
    const fyi = cardOf("(intet emne)");
    assert.equal(await page.isDisabled(`${fyi} button:text-is("Se kilde")`), true);
    await page.click(`${fyi} button:text-is("Åbn kildemail")`);
    assert.equal(await page.textContent("#reader h2"), "Tilbud på nye stole");
    await page.uncheck("#focus-fyi");
    await page.waitForFunction(() => document.querySelectorAll("#list .focus-card").length === 3);
  });

  test("the bulk mail left out is counted, folded away, and opens from its row", async () => {
    const toggle = "#list .focus-filtered-toggle";
    assert.equal(await page.textContent(toggle), "1 masseudsendelse blev ikke vurderet");
    assert.equal(await page.getAttribute(toggle, "aria-expanded"), "false");
    assert.equal(await page.getAttribute(toggle, "aria-controls"), "focus-filtered-list");
    assert.equal(await page.isHidden("#focus-filtered-list"), true);
    await page.click(toggle);
    assert.equal(await page.getAttribute(toggle, "aria-expanded"), "true");
    const row = await page.$eval("#focus-filtered-list .focus-filtered-row", (r) => [
      r.querySelector(".focus-filtered-subject").textContent,
      r.querySelector(".focus-filtered-author").textContent,
      r.querySelector("time").textContent !== "",
    ]);
    assert.deepEqual(row, ["Nyhedsbrev: Ugens tilbud", "Butikken", true]);
    await page.screenshot({ path: join(shots, "focus-list-bulk.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shots, "focus-list-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await page.click("#focus-filtered-list .focus-filtered-row");
    await page.waitForFunction(() => document.querySelector("#reader h2")?.textContent === "Nyhedsbrev: Ugens tilbud");
    await page.click(toggle);
    assert.equal(await page.isHidden("#focus-filtered-list"), true);
    assert.equal(await page.$$eval("#list .focus-filtered", (s) => s.length), 1);
  });

  test("a correction to FYI takes the card away and lowers the Fokus count", async () => {
    // The focus run the correction starts fails on the service, so the stored failure can be shown next.
    fake.script([0, 1, 2, 3, 4, 5].map(() => ({ status: 500, body: JSON.stringify({ error: "tjenesten er nede" }) })));
    await page.selectOption(`${cardOf("Frokost på fredag")} .focus-correction`, "fyi");
    await page.waitForFunction(() => document.querySelectorAll("#list .focus-card").length === 2);
    assert.deepEqual(await cardStates(page), ["deadline", "waiting"]);
    await page.waitForFunction(() => document.querySelector("#folders .focus-folder .folder-count").textContent === "2");
    assert.equal(sql(lunaro, "SELECT override_state FROM focus_items WHERE thread_id = 2"), "fyi");
  });

  test("a stored failure shows the stale notice above the cards, which stay", async () => {
    const deadline = Date.now() + 20000;
    let lastError = "";
    while ((lastError = sql(lunaro, "SELECT last_error FROM focus_settings")) === "") {
      assert.ok(Date.now() < deadline, "the failed focus run was never recorded");
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.match(lastError, /tjenesten er nede/);
    // A fresh page reads the status at start and opens in the Focus view.
    await page.reload();
    await page.waitForSelector("#list .focus-stale");
    await hideAccountErrors(page);
    assert.equal(await page.textContent("#list .focus-stale"), `${lastError} De seneste vurderinger bliver stående.`);
    assert.deepEqual(await cardStates(page), ["deadline", "waiting"]);
    assert.equal(await page.$eval("#list .focus-header + .focus-stale", (e) => e !== null), true);
    await page.screenshot({ path: join(shots, "focus-stale.png") });
  });

  test("during the day's quota wait, Opdatér nu says that nothing runs before tomorrow", async () => {
    const quota = "Dagens Fokus-kvote er brugt; der prøves igen i morgen (kvote)";
    // A run that the background loop started may still end and clear the wait: set until it holds.
    for (let held = false; !held; ) {
      sql(lunaro, `UPDATE focus_settings SET quota_wait_until = strftime('%s','now') + 3600, last_error = '${quota}'`);
      await new Promise((r) => setTimeout(r, 300));
      held = sql(lunaro, "SELECT quota_wait_until > 0 FROM focus_settings") === "1";
    }
    // As after the run that the service refused: its text stands above the cards.
    await page.reload();
    await page.waitForFunction((t) => document.querySelector("#list .focus-stale")?.textContent.startsWith(t), quota);
    await hideAccountErrors(page);
    const sent = fake.requests().length;
    await page.click('.focus-header-actions button:text-is("Opdatér nu")');
    const text = `Fokus-serveren har brugt dagens kvote. Lunaro spørger den ikke igen før i morgen og prøver så igen af sig selv. (${quota})`;
    await page.waitForFunction((t) => document.getElementById("status").textContent === t, text);
    assert.equal(fake.requests().length, sent, "no run asked the service");
    await page.screenshot({ path: join(shots, "focus-quota-wait.png") });
    sql(lunaro, "UPDATE focus_settings SET quota_wait_until = 0, last_error = ''");
    await page.waitForFunction(() => !document.querySelector(".focus-header-actions button").disabled, null, { timeout: 5000 });
  });

  test("Opdatér nu asks for a run and rests for a moment", async () => {
    const button = '.focus-header-actions button:text-is("Opdatér nu")';
    // The run's own event may write "Fokus er opdateret" right after the click's text.
    await page.evaluate(() => {
      window.statusTexts = [];
      const status = document.querySelector("#status");
      new MutationObserver(() => window.statusTexts.push(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
    });
    await page.click(button);
    await page.waitForFunction(() => window.statusTexts.includes("Fokus analyserer ændrede samtaler…"));
    assert.equal(await page.isDisabled(button), true);
    await page.waitForFunction((s) => !document.querySelector(".focus-header-actions button").disabled, button, { timeout: 5000 });
  });

  test("with nothing to act on, the list says so", async () => {
    sql(lunaro, "DELETE FROM focus_items");
    await page.check("#focus-fyi");
    await page.waitForSelector("#list .focus-empty");
    assert.equal(await page.textContent("#list .focus-empty"), "Ingen aktive handlinger fundet. Slå “Vis FYI” til for resten.");
    await page.uncheck("#focus-fyi");
    assert.equal(await page.$$eval("#list .focus-header", (h) => h.length), 1);
  });

  test("choosing a folder leaves the Focus view; Slå fra switches Focus off", async () => {
    await page.click('#folders [data-id="1"]');
    await page.waitForSelector("#list > .group");
    assert.equal(await page.$eval("#list", (l) => l.classList.contains("focus-list")), false);
    assert.equal(await page.getAttribute("#list", "role"), "listbox");
    assert.equal(await page.getAttribute("#app", "class"), "app");
    assert.equal(await page.isVisible("#sort"), true);
    assert.equal(await page.isHidden("#focus-fyi-label"), true);

    await page.click("#folders .focus-folder");
    await page.waitForSelector("#list .focus-header");
    await page.click('.focus-header-actions button:text-is("Slå fra")');
    await page.waitForSelector("#list > .group");
    assert.equal(sql(lunaro, "SELECT enabled FROM focus_settings"), "0");
    assert.equal(await page.getAttribute("#folders .focus-folder", "aria-current"), "false");
    assert.equal(await page.getAttribute('#folders [data-id="1"]', "aria-current"), "true");
    assert.equal(await page.textContent("#folders .focus-folder .folder-count"), "");
    await page.click("#folders .focus-folder");
    await page.waitForSelector("#list .focus-activation");
  });
});
