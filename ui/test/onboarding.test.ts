// The setup wizard against a fake bridge: its rules as tables, and the step flows whose server
// answers a real server cannot be made to give on demand (each failure class, warn and blocked
// verdicts, the Microsoft sign-in, late and out-of-order answers).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AccountInfo, DiscoveredConfig } from "../src/types";

type Call = { cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void };
const calls: Call[] = [];
const handlers = new Map<string, (ev: { payload: unknown }) => void>();
const opened: string[] = [];
let unsubscribed = 0;

vi.mock("../src/bridge", () => ({
  invokeCommand: (cmd: string, args: Record<string, unknown> = {}) =>
    new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject })),
  listenEvent: (name: string, handler: (ev: { payload: unknown }) => void) => {
    handlers.set(name, handler);
    return Promise.resolve(() => {
      unsubscribed++;
      handlers.delete(name);
    });
  },
  openExternalUrl: (url: string) => {
    opened.push(url);
    return Promise.reject("no opener here");
  },
}));

import { leaveOnboarding, runOnboarding } from "../src/onboarding/onboarding";
import * as rules from "../src/onboarding/rules";

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};
function take(cmd: string): Call {
  const i = calls.findIndex((c) => c.cmd === cmd);
  expect(i, `a ${cmd} call`).toBeGreaterThanOrEqual(0);
  return calls.splice(i, 1)[0];
}
const err = (cls: string, retryable = false) => ({ class: cls, retryable, action: `råd for ${cls}`, detail: `detalje for ${cls}` });

const account: AccountInfo = {
  id: 7, email: "anna@firma.test", host: "imap.firma.test", port: 993, mailbox: "INBOX", smtp_host: "smtp.firma.test",
  smtp_port: 465, sent_mailbox: null, uidvalidity: null, last_uid: 0, signature: "", cred_kind: "app_password",
};
const found = (over: Partial<DiscoveredConfig> = {}): DiscoveredConfig => ({
  ...rules.defaultConfig(), imap_host: "imap.firma.test", smtp_host: "smtp.firma.test", display_name: "Firma",
  source: "provider", ...over,
});

let host: HTMLElement;
const $ = <T extends Element = HTMLElement>(sel: string) => host.querySelector<T>(sel);
const field = (name: string) => $<HTMLInputElement>(`input[data-field="${name}"]`)!;
const heading = () => $("h1")?.textContent;
const primary = () => $<HTMLButtonElement>("button.primary")!;
const links = () => [...host.querySelectorAll(".wizard-footer button.link")].map((b) => b.textContent);
const link = (text: string) => [...host.querySelectorAll<HTMLButtonElement>("button.link")].find((b) => b.textContent === text)!;
const alertText = () => ($(".wizard-alert")!.classList.contains("hidden") ? null : $(".wizard-alert-action")!.textContent);
const type = (name: string, text: string) => {
  field(name).value = text;
};

type StartExtra = {
  account?: AccountInfo;
  accounts?: AccountInfo[];
  mend?: ReturnType<typeof err> & { repair?: string };
  version?: string;
  onSyncDone?: () => void;
};
function start(reason: rules.SetupReason, extra: StartExtra = {}) {
  let result: AccountInfo | null | undefined;
  const done = runOnboarding({
    host, reason, version: extra.version ?? "1.2.3", account: extra.account, accounts: extra.accounts, mend: extra.mend,
    onSyncDone: extra.onSyncDone,
  }).then((r) => (result = r));
  return { done, result: () => result };
}

async function toPassword(config: DiscoveredConfig, address = "anna@firma.test") {
  type("email", address);
  primary().click();
  take("discover_config").resolve(config);
  await flush();
}

beforeEach(() => {
  document.body.innerHTML = '<section id="setup"></section>';
  host = document.getElementById("setup")!;
  calls.length = 0;
  handlers.clear();
  opened.length = 0;
  unsubscribed = 0;
});
afterEach(() => {
  link("Annullér")?.click();
});

describe("rules", () => {
  it.each([
    ["anna@firma.test", true],
    ["anna@firma", false],
    ["anna@@firma.test", false],
    ["a@b@firma.test", false],
    ["@firma.test", false],
    ["anna@", false],
    ["", false],
    ["a@.", true],
  ])("isCompleteAddress(%j) is %s", (text, want) => expect(rules.isCompleteAddress(text)).toBe(want));

  it.each([
    ["auth", "builtin", "password", "password"],
    ["mailbox_gone", "builtin", "servers", "mailbox"],
    ["protocol", "builtin", "servers", "imap_host"],
    ["unknown", "builtin", "servers", "imap_host"],
    ["network", "manual", "servers", "imap_host"],
    ["network", "ispdb", "connect", null],
    ["rate_limit", "manual", "connect", null],
    ["local", "manual", "connect", null],
    ["busy", "manual", "connect", null],
  ])("a %s failure with source %s goes to %s", (cls, source, step, fieldName) =>
    expect(rules.stepForError(err(cls), found({ source }))).toEqual({ step, field: fieldName }),
  );

  it.each([
    ["", 0, false],
    ["0", 0, false],
    ["65536", 65536, false],
    ["993", 993, true],
    ["1", 1, true],
    ["65535", 65535, true],
    ["99.5", 99.5, false],
  ])("port text %j is %s, accepted %s", (text, n, ok) => {
    expect(rules.portFromText(text)).toBe(n);
    expect(rules.isValidPort(rules.portFromText(text))).toBe(ok);
  });
  it("a port text that is no number is refused", () => expect(rules.isValidPort(rules.portFromText("abc"))).toBe(false));

  it("needs the server fields for no config, manual entry, a manual source and a warning", () => {
    expect(rules.needsServerCheck(null, false)).toBe(true);
    expect(rules.needsServerCheck(found(), true)).toBe(true);
    expect(rules.needsServerCheck(found({ source: "manual" }), false)).toBe(true);
    expect(rules.needsServerCheck(found({ verdict: { kind: "warn", reason: "x" } }), false)).toBe(true);
    expect(rules.needsServerCheck(found(), false)).toBe(false);
  });

  it.each([
    [{ mailbox: "INBOX", fetched: 120, total: 500 }, 24, "INBOX: 120 af 500"],
    [{ mailbox: "Sent", fetched: 0, total: 0 }, 0, "Søger efter post i Sent…"],
    [{ mailbox: "INBOX", fetched: 9, total: 5 }, 100, "INBOX: 9 af 5"],
  ])("progress %j is %s %% reading %j", (p, share, note) => {
    expect(rules.progressShare(p)).toBe(share);
    expect(rules.progressNote(p)).toBe(note);
  });

  it("describes where the settings were found", () => {
    expect(["builtin", "provider", "ispdb", "manual"].map(rules.describeSource)).toEqual([
      "på listen i Lunaro", "hos udbyderen", "i Mozillas udbyderregister", "",
    ]);
  });
});

describe("the steps", () => {
  it("first run: welcome, no Annullér anywhere, the version in every footer", async () => {
    start("first-run");
    expect(heading()).toBe("Lunaro");
    expect(document.activeElement).toBe(primary());
    expect($(".wizard-version")!.textContent).toBe("Lunaro 1.2.3");
    primary().click();
    expect(heading()).toBe("Hvilken mailadresse?");
    expect(links()).toEqual(["Jeg indtaster serverindstillingerne selv"]);
    expect($(".wizard-footer")!.lastElementChild!.textContent).toBe("Lunaro 1.2.3");
    await toPassword(rules.defaultConfig());
    expect(links()).toEqual([]);
    expect(host.querySelectorAll(".wizard-version").length).toBe(1);
  });

  it("first run with an empty version has an empty footer", () => {
    start("first-run", { version: "" });
    expect($(".wizard-footer")!.childElementCount).toBe(0);
  });

  it("refuses an incomplete address before any lookup, marked and selected", () => {
    start("add-account");
    type("email", "anna@firma");
    field("email").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    expect(alertText()).toBe("Skriv hele mailadressen, for eksempel navn@eksempel.dk.");
    expect(field("email").classList.contains("invalid")).toBe(true);
    expect(document.activeElement).toBe(field("email"));
    expect(calls.length).toBe(0);
  });

  it("a lookup that finds nothing leads through the manual password step to empty server fields", async () => {
    start("add-account");
    type("email", "  anna@firma.test ");
    primary().click();
    expect(primary().disabled).toBe(true);
    expect(primary().textContent).toBe("Slår op…");
    const lookup = take("discover_config");
    expect(lookup.args).toEqual({ email: "anna@firma.test" });
    lookup.resolve(rules.defaultConfig());
    await flush();
    expect(heading()).toBe("Adgangskode");
    expect($(".lede")!.textContent).toBe("Adgangskoden til din udbyder.");
    expect($(".wizard-note")!.textContent).toMatch(/^Bruger du to-trinsbekræftelse/);
    expect(primary().textContent).toBe("Fortsæt");
    expect(links()).toEqual(["Annullér"]);
    type("password", "   ");
    primary().click();
    expect(alertText()).toBe("Sæt adgangskoden ind, før du forbinder.");
    type("password", "hemmelig kode");
    primary().click();
    expect(heading()).toBe("Serverindstillinger");
    expect(["imap_host", "imap_port", "smtp_host", "smtp_port", "mailbox"].map((n) => field(n).value)).toEqual([
      "", "993", "", "465", "INBOX",
    ]);
    expect(document.activeElement).toBe(field("imap_host"));
  });

  it("a failed lookup is manual entry without a message", async () => {
    start("add-account");
    type("email", "anna@firma.test");
    primary().click();
    take("discover_config").reject("serveropslaget brød sammen");
    await flush();
    expect(heading()).toBe("Adgangskode");
    expect(alertText()).toBe(null);
  });

  it("a built-in provider with an app-password page skips the server fields", async () => {
    start("add-account");
    await toPassword(found({ display_name: "Gmail", source: "builtin", app_password_url: "https://example.test/app", needs_app_password: true }));
    expect(heading()).toBe("App-adgangskode");
    expect($(".lede")!.textContent).toBe("Gmail vil have en app-adgangskode — ikke den, du logger på hjemmesiden med.");
    expect([...host.querySelectorAll(".guide li")].map((li) => li.textContent)).toEqual([
      "Åbn siden med app-adgangskoder hos Gmail.",
      "Opret en ny adgangskode, og kald den »Lunaro«.",
      "Kopiér de 16 tegn, og sæt dem ind herunder.",
    ]);
    link("Åbn siden hos Gmail").click();
    await flush();
    expect(opened).toEqual(["https://example.test/app"]);
    expect(primary().textContent).toBe("Forbind");
    expect(links()).toEqual(["Serverindstillinger", "Annullér"]);
    type("password", "abcd efgh");
    primary().click();
    expect(heading()).toBe("Forbinder");
    expect(take("add_account").args).toEqual({
      email: "anna@firma.test", host: "imap.firma.test", port: 993, mailbox: "INBOX", smtpHost: "smtp.firma.test", smtpPort: 465,
      password: "abcd efgh",
    });
  });

  it("a blocked verdict stops at the address with its reason", async () => {
    start("add-account");
    await toPassword(found({ verdict: { kind: "blocked", reason: "Spærret." } }));
    expect(heading()).toBe("Hvilken mailadresse?");
    expect(alertText()).toBe("Spærret.");
    expect(primary().disabled).toBe(false);
    expect(primary().textContent).toBe("Fortsæt");
  });

  it("a warning leads through the server fields, and a pending error replaces it", async () => {
    start("add-account");
    await toPassword(found({ verdict: { kind: "warn", reason: "Kun STARTTLS." } }));
    type("password", "x");
    primary().click();
    expect(heading()).toBe("Serverindstillinger");
    expect($(".lede")!.textContent).toBe("Fundet hos udbyderen. Se dem efter, før du forbinder.");
    expect(alertText()).toBe("Kun STARTTLS.");
    expect($(".wizard-alert details")).toBe(null);
    primary().click();
    take("add_account").reject(err("mailbox_gone"));
    await flush();
    expect(heading()).toBe("Serverindstillinger");
    expect(alertText()).toBe("råd for mailbox_gone");
    expect($(".wizard-alert summary")!.textContent).toBe("Teknisk detalje");
    expect($(".wizard-alert-detail")!.textContent).toBe("detalje for mailbox_gone");
    expect(document.activeElement).toBe(field("mailbox"));
    expect(field("mailbox").classList.contains("invalid")).toBe(true);
  });

  it("server fields: empty fields and ports out of range are refused in order", async () => {
    start("add-account");
    link("Jeg indtaster serverindstillingerne selv").click();
    type("password", "x");
    primary().click();
    const cases: Array<[Record<string, string>, string, string]> = [
      [{ imap_host: " " }, "imap_host", "Feltet skal udfyldes, før Lunaro kan forbinde."],
      [{ imap_host: "imap.a.test" }, "smtp_host", "Feltet skal udfyldes, før Lunaro kan forbinde."],
      [{ smtp_host: "smtp.a.test", mailbox: "" }, "mailbox", "Feltet skal udfyldes, før Lunaro kan forbinde."],
      [{ mailbox: "INBOX", imap_port: "" }, "imap_port", "Porten er et tal mellem 1 og 65535 — typisk 993 og 465."],
      [{ imap_port: "0" }, "imap_port", "Porten er et tal mellem 1 og 65535 — typisk 993 og 465."],
      [{ imap_port: "993", smtp_port: "65536" }, "smtp_port", "Porten er et tal mellem 1 og 65535 — typisk 993 og 465."],
    ];
    for (const [values, marked, message] of cases) {
      for (const [k, v] of Object.entries(values)) type(k, v);
      primary().click();
      expect(alertText()).toBe(message);
      expect(host.querySelectorAll("input.invalid").length).toBe(1);
      expect(field(marked).classList.contains("invalid")).toBe(true);
      expect(document.activeElement).toBe(field(marked));
    }
    type("smtp_port", "465");
    primary().click();
    expect(take("add_account").args).toMatchObject({ host: "imap.a.test", port: 993, smtpHost: "smtp.a.test", smtpPort: 465 });
  });

  it("an empty password taken by Serverindstillinger comes back as an auth failure on the password step", async () => {
    start("add-account");
    await toPassword(found({ source: "builtin" }));
    link("Serverindstillinger").click();
    expect(heading()).toBe("Serverindstillinger");
    expect(field("imap_host").value).toBe("imap.firma.test");
    primary().click();
    const login = take("add_account");
    expect(login.args.password).toBe("");
    login.reject(err("auth"));
    await flush();
    expect(heading()).toBe("Adgangskode");
    expect(alertText()).toBe("råd for auth");
    expect(field("password").value).toBe("");
    expect(document.activeElement).toBe(field("password"));
    expect(field("password").classList.contains("invalid")).toBe(true);
  });

  it.each([
    ["network", "provider", true, "Forbinder"],
    ["network", "manual", false, "Serverindstillinger"],
    ["local", "provider", false, "Forbinder"],
    ["rate_limit", "provider", true, "Forbinder"],
  ])("a %s failure with source %s: retry %s on %s", async (cls, source, retry, where) => {
    start("add-account");
    await toPassword(found({ source }));
    type("password", "x");
    primary().click();
    if (heading() === "Serverindstillinger") primary().click();
    take("add_account").reject(err(cls, cls === "network" || cls === "rate_limit"));
    await flush();
    expect(heading()).toBe(where);
    if (where === "Forbinder") {
      expect(alertText()).toBe(`råd for ${cls}`);
      expect(primary().disabled).toBe(!retry);
      expect($(".wizard-spinner")!.classList.contains("hidden")).toBe(false);
    } else {
      expect(document.activeElement).toBe(field("imap_host"));
    }
  });

  it("retry on connect logs in again; Tilbage goes back to the password step", async () => {
    start("add-account");
    await toPassword(found());
    type("password", "x");
    primary().click();
    take("add_account").reject(err("network", true));
    await flush();
    primary().click();
    expect(primary().disabled).toBe(true);
    expect(alertText()).toBe(null);
    take("add_account");
    link("Tilbage").click();
    expect(heading()).toBe("Adgangskode");
  });

  it("Microsoft: Tilbage keeps the address; a failed sign-in offers Prøv igen; success follows the sync", async () => {
    const synced = vi.fn();
    const run = start("add-account", { onSyncDone: synced });
    await toPassword(found({ auth: "oauth_microsoft", source: "builtin" }), "anna@outlook.com");
    expect(heading()).toBe("Log ind hos Microsoft");
    link("Tilbage").click();
    expect(field("email").value).toBe("anna@outlook.com");
    await toPassword(found({ auth: "oauth_microsoft", source: "builtin" }), "anna@outlook.com");
    primary().click();
    expect(primary().textContent).toBe("Venter på browseren…");
    expect($(".wizard-spinner")!.classList.contains("hidden")).toBe(false);
    take("add_microsoft_account").reject(err("local"));
    await flush();
    expect(primary().textContent).toBe("Prøv igen");
    expect(primary().disabled).toBe(false);
    expect($(".wizard-spinner")!.classList.contains("hidden")).toBe(true);
    expect(alertText()).toBe("råd for local");
    primary().click();
    take("add_microsoft_account").resolve({ ...account, cred_kind: "oauth2" });
    await flush();
    expect(heading()).toBe("Henter din post");
    expect(take("sync_account").args).toEqual({ accountId: 7 });
    expect(run.result()).toBe(undefined);
  });

  it("sync: the bar follows every event, Åbn indbakken finishes at once and onSyncDone still runs", async () => {
    const synced = vi.fn();
    const run = start("add-account", { onSyncDone: synced });
    await toPassword(found());
    type("password", "x");
    primary().click();
    take("add_account").resolve(account);
    await flush();
    expect(heading()).toBe("Henter din post");
    expect(document.activeElement).toBe(primary());
    const bar = $("[role=progressbar]")!;
    expect($(".wizard-progress .wizard-note, .wizard-body > .wizard-note")!.textContent).toBe("Forbinder…");
    const sync = take("sync_account");
    handlers.get("sync-progress")!({ payload: { account_id: 99, mailbox: "INBOX", fetched: 120, total: 500 } });
    expect(bar.getAttribute("aria-valuenow")).toBe("24");
    expect($<HTMLElement>(".wizard-progress-bar")!.style.width).toBe("24%");
    expect($(".wizard-body > .wizard-note")!.textContent).toBe("INBOX: 120 af 500");
    handlers.get("sync-progress")!({ payload: { mailbox: "Archive", fetched: 0, total: 0 } });
    expect($(".wizard-body > .wizard-note")!.textContent).toBe("Søger efter post i Archive…");
    primary().click();
    await run.done;
    expect(run.result()).toEqual(account);
    expect(host.childElementCount).toBe(0);
    expect(unsubscribed).toBe(1);
    expect(synced).not.toHaveBeenCalled();
    sync.resolve({ fetched: 3 });
    await flush();
    expect(synced).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["the main view takes the window back", () => leaveOnboarding()],
    ["a newer wizard starts", () => void runOnboarding({ host, reason: "add-account", version: "" })],
  ])("left on its sync step (%s): the listener goes and the run answers null", async (_how, leave) => {
    const run = start("add-account");
    await toPassword(found());
    type("password", "x");
    primary().click();
    take("add_account").resolve(account);
    await flush();
    expect(heading()).toBe("Henter din post");
    expect(handlers.has("sync-progress")).toBe(true);
    leave();
    await run.done;
    expect(run.result()).toBe(null);
    expect(unsubscribed).toBe(1);
    expect(handlers.has("sync-progress")).toBe(false);
  });

  it("sync failure: the alert and the note, and the account still finishes", async () => {
    const run = start("add-account");
    await toPassword(found());
    type("password", "x");
    primary().click();
    take("add_account").resolve(account);
    await flush();
    take("sync_account").reject(err("network", true));
    await flush();
    expect(alertText()).toBe("råd for network");
    expect($(".wizard-body > .wizard-note")!.textContent).toBe("Hentningen blev afbrudt.");
    primary().click();
    await run.done;
    expect(run.result()).toEqual(account);
  });

  it("Annullér finishes with null and a late lookup answer draws nothing", async () => {
    const run = start("add-account");
    type("email", "anna@firma.test");
    primary().click();
    link("Annullér").click();
    await run.done;
    expect(run.result()).toBe(null);
    take("discover_config").resolve(found());
    await flush();
    expect(host.childElementCount).toBe(0);
  });

  it("Enter while a lookup runs starts no second lookup", async () => {
    start("add-account");
    type("email", "anna@firma.test");
    primary().click();
    field("email").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    expect(calls.filter((c) => c.cmd === "discover_config").length).toBe(1);
  });

  it("reconnect with an app password: password, the stored servers, then finished without sync", async () => {
    const run = start("reconnect", { account });
    expect(heading()).toBe("Forbind kontoen igen");
    expect($(".lede")!.textContent).toBe("anna@firma.test kunne ikke logge ind. Sæt adgangskoden ind igen.");
    expect(primary().textContent).toBe("Fortsæt");
    type("password", "ny kode");
    primary().click();
    expect(heading()).toBe("Serverindstillinger");
    expect($(".lede")!.textContent).toBe("Værdierne står i din udbyders vejledning under »IMAP« og »SMTP«.");
    expect(field("imap_host").value).toBe("imap.firma.test");
    primary().click();
    const login = take("add_account");
    expect(login.args).toMatchObject({ email: "anna@firma.test", password: "ny kode" });
    login.resolve(account);
    await run.done;
    expect(run.result()).toEqual(account);
    expect(calls.some((c) => c.cmd === "sync_account")).toBe(false);
  });

  const servers = () => ["imap_host", "imap_port", "smtp_host", "smtp_port", "mailbox"].map((n) => field(n).value);

  it.each([
    ["a certificate for another name", "protocol", "imap_host"],
    ["a folder gone", "mailbox_gone", "mailbox"],
  ])("Serverindstillinger from the card for %s: the account's servers, the advice, then the password; no sync", async (_, cls, marked) => {
    const mend = { ...err(cls), repair: "servers" };
    const run = start("servers", { account, mend });
    expect(heading()).toBe("Serverindstillinger");
    expect($(".lede")!.textContent).toBe(
      "Serverindstillingerne for anna@firma.test, som de er nu. Ret dem, og forbind igen — kontoens post og kladder bliver, hvor de er.",
    );
    expect(servers()).toEqual(["imap.firma.test", "993", "smtp.firma.test", "465", "INBOX"]);
    expect(alertText()).toBe(`råd for ${cls}`);
    expect(document.activeElement).toBe(field(marked));
    expect(links()).toEqual(["Annullér"]);
    expect(primary().textContent).toBe("Fortsæt");
    type("imap_host", "mail.firma.test");
    primary().click();
    expect(heading()).toBe("Forbind kontoen igen");
    expect($(".lede")!.textContent).toBe("Sæt adgangskoden til anna@firma.test ind, så forbinder Lunaro med de nye serverindstillinger.");
    expect(primary().textContent).toBe("Forbind");
    type("password", "kode");
    primary().click();
    const login = take("add_account");
    expect(login.args).toEqual({
      email: "anna@firma.test", host: "mail.firma.test", port: 993, mailbox: "INBOX", smtpHost: "smtp.firma.test", smtpPort: 465,
      password: "kode",
    });
    // Refused again for the address: back to the fields, the password kept.
    login.reject(err("protocol"));
    await flush();
    expect(heading()).toBe("Serverindstillinger");
    expect(primary().textContent).toBe("Forbind");
    type("imap_host", "imap.firma.test");
    primary().click();
    take("add_account").resolve(account);
    await run.done;
    expect(run.result()).toEqual(account);
    expect(calls.some((c) => c.cmd === "sync_account")).toBe(false);
  });

  it("Log ind med Microsoft from the card: the sign-in in place of the password login, then finished", async () => {
    const run = start("microsoft", { account });
    expect(heading()).toBe("Log ind hos Microsoft");
    expect($(".lede")!.textContent).toBe(
      "Udbyderen af anna@firma.test har slået login med adgangskode fra. Log ind hos Microsoft i stedet: Lunaro åbner din browser, og kontoens post og kladder bliver, hvor de er.",
    );
    expect(links()).toEqual(["Annullér"]);
    primary().click();
    const signedIn = { ...account, cred_kind: "oauth2" };
    take("add_microsoft_account").resolve(signedIn);
    await run.done;
    expect(run.result()).toEqual(signedIn);
    expect(calls.some((c) => c.cmd === "sync_account")).toBe(false);
  });

  it.each([["Fortsæt"], ["Jeg indtaster serverindstillingerne selv"]])(
    "Tilføj konto for an address that has an account starts from its servers (%s), without a lookup",
    async (how) => {
      const own = { ...account, host: "127.0.0.1", port: 1993, smtp_host: "smtp.firma.test", smtp_port: 587, mailbox: "Indbakke" };
      start("add-account", { accounts: [own] });
      type("email", " Anna@Firma.test ");
      if (how === "Fortsæt") primary().click();
      else link(how).click();
      expect(calls.some((c) => c.cmd === "discover_config")).toBe(false);
      expect(heading()).toBe("Adgangskode");
      type("password", "kode");
      primary().click();
      expect(heading()).toBe("Serverindstillinger");
      expect($(".lede")!.textContent).toBe(
        "Serverindstillingerne for anna@firma.test, som de er nu. Ret dem, og forbind igen — kontoens post og kladder bliver, hvor de er.",
      );
      expect(servers()).toEqual(["127.0.0.1", "1993", "smtp.firma.test", "587", "Indbakke"]);
      // The login changes that account, under its own spelling.
      primary().click();
      expect(take("add_account").args).toMatchObject({ email: "anna@firma.test", host: "127.0.0.1", port: 1993, smtpPort: 587 });
    },
  );

  it("Tilføj konto for the address of a Microsoft account goes to the Microsoft sign-in; another address is looked up", async () => {
    const microsoft = { ...account, email: "anna@outlook.dk", cred_kind: "oauth2" };
    start("add-account", { accounts: [microsoft, account] });
    type("email", "anna@outlook.dk");
    primary().click();
    expect(heading()).toBe("Log ind hos Microsoft");
    link("Tilbage").click();
    type("email", "bo@firma.test");
    primary().click();
    expect(take("discover_config").args).toEqual({ email: "bo@firma.test" });
  });

  it("reconnect of a Microsoft account signs in and finishes", async () => {
    const run = start("reconnect", { account: { ...account, cred_kind: "oauth2" } });
    expect(heading()).toBe("Log ind hos Microsoft igen");
    expect(links()).toEqual(["Annullér"]);
    primary().click();
    take("add_microsoft_account").resolve(account);
    await run.done;
    expect(run.result()).toEqual(account);
  });
});
