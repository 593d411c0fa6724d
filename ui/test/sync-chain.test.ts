// The page's synchronisation chain and the back end's events, over a fake bridge: the loaders are
// answered at once, each synchronisation command waits until the test answers it.
import markup from "../index.html?raw";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

type Held = { cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void };
const held: Held[] = [];
const invoked: Array<{ cmd: string; args: Record<string, unknown> }> = [];
const handlers = new Map<string, (e: { payload: unknown }) => void>();
const subscribed: string[] = [];
// The bridge's link to the program, as the test drops it, brings it back or loses it for good.
const linkWatchers = new Set<(linked: boolean) => void>();
const lostWatchers = new Set<(reason: unknown) => void>();

const accounts = [
  { id: 1, email: "anna@firma.test" },
  { id: 2, email: "bo@andet.test" },
];
const folders = [
  { id: 1, account_id: 1, name: "INBOX", display_name: "INBOX", role: "inbox", delimiter: "/", selectable: true, synced: true, total: 0, unread: 0, history_done: true, remote_total: 0 },
  { id: 2, account_id: 1, name: "Arkiv", display_name: "Arkiv", role: "archive", delimiter: "/", selectable: true, synced: false, total: 0, unread: 0, history_done: true, remote_total: 0 },
  { id: 3, account_id: 2, name: "INBOX", display_name: "INBOX", role: "inbox", delimiter: "/", selectable: true, synced: true, total: 0, unread: 0, history_done: true, remote_total: 0 },
  { id: 4, account_id: 1, name: "Drafts", display_name: "Drafts", role: "drafts", delimiter: "/", selectable: true, synced: false, total: 0, unread: 0, history_done: true, remote_total: 0 },
];
// The drafts list_drafts answers (kept on this machine only), and the accounts list_accounts does.
let drafts: unknown[] = [];
let storedAccounts: unknown[] = accounts;
let focusStatus = { enabled: false, active: 0, last_success: null as number | null, last_error: "" };

function answer(cmd: string, args: Record<string, unknown>): unknown {
  switch (cmd) {
    case "list_accounts":
      return storedAccounts;
    case "list_mailboxes":
      return folders.filter((f) => f.account_id === args.accountId);
    case "list_drafts":
      return drafts;
    case "list_threads":
    case "list_mailbox_messages":
    case "search_messages":
    case "failed_ops":
      return [];
    case "stats":
      return { messages: 7, db_bytes: 2048 };
    case "focus_status":
      return focusStatus;
    case "refresh_focus":
      return focusStatus;
    default:
      return undefined;
  }
}

vi.mock("../src/bridge", () => ({
  invokeCommand: (cmd: string, args: Record<string, unknown> = {}) => {
    invoked.push({ cmd, args });
    if (cmd === "sync_account" || cmd === "sync_mailbox")
      return new Promise((resolve, reject) => held.push({ cmd, args, resolve, reject }));
    return Promise.resolve(answer(cmd, args));
  },
  listenEvent: (name: string, handler: (e: { payload: unknown }) => void) => {
    subscribed.push(name);
    handlers.set(name, handler);
    return Promise.resolve(() => undefined);
  },
  pickSavePath: () => Promise.resolve(null),
  watchLink: (w: (linked: boolean) => void) => {
    linkWatchers.add(w);
    return () => linkWatchers.delete(w);
  },
  watchLost: (w: (reason: unknown) => void) => {
    lostWatchers.add(w);
    return () => lostWatchers.delete(w);
  },
}));

const body = markup.slice(markup.indexOf("<body>") + 6, markup.indexOf("</body>"));
let sync: typeof import("../src/main/sync");
let st: typeof import("../src/main/state");
let folderPane: typeof import("../src/main/folders");

const result = (over: Partial<Record<string, number>> = {}, newSubjects: string[] = []) => ({
  fetched: 0, stored: 0, new_subjects: newSubjects, elapsed_ms: 1500, mailboxes: 1, html_backfilled: 0, connections: 1, ms_structural: 0, ms_body: 0,
  fetches_structural: 0, fetches_body: 0, bytes_header: 0, bytes_body: 0, ...over,
});

// Timers are fake: the stats refresh a run schedules seconds ahead never fires in a later test, however
// slowly the machine runs them. Settling runs what is due now and lets the promise chains move on.
const settle = async () => {
  for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(0);
};
const status = () => document.getElementById("status")!.textContent;
// Stats refreshes left out: they only rewrite the status line.
const commandsBesidesStats = () => invoked.map((c) => c.cmd).filter((c) => c !== "stats");
const syncCalls = () => invoked.filter((c) => c.cmd === "sync_account" || c.cmd === "sync_mailbox").map((c) => `${c.cmd} ${JSON.stringify(c.args)}`);
function next(cmd: string): Held {
  const i = held.findIndex((h) => h.cmd === cmd);
  expect(i, `a held ${cmd}`).toBeGreaterThanOrEqual(0);
  return held.splice(i, 1)[0];
}

beforeAll(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  document.body.innerHTML = body;
  st = await import("../src/main/state");
  folderPane = await import("../src/main/folders");
  sync = await import("../src/main/sync");
  await import("../src/main/router");
  sync.subscribeBackendEvents();
});

beforeEach(async () => {
  await settle();
  vi.clearAllTimers();
  // An empty text is nothing to read: no text of an earlier test holds the line.
  st.setStatus("");
  expect(held).toEqual([]);
  invoked.length = 0;
  st.state.accountList = accounts as never;
  st.state.currentAccount = accounts[0] as never;
  st.state.unifiedMode = false;
  st.state.focusMode = false;
  st.state.mailboxList = folders as never;
  st.state.selectedMailboxId = 1;
  (document.getElementById("search") as HTMLInputElement).value = "";
  folderPane.accountErrors.clear();
  focusStatus = { enabled: false, active: 0, last_success: null, last_error: "" };
  st.state.focusStatus = focusStatus;
  drafts = [];
  storedAccounts = accounts;
});

describe("the sync chain", () => {
  it("subscribes to the six events once, in order", () => {
    expect(subscribed).toEqual(["sync-progress", "background-sync-completed", "background-sync-failed", "focus-updated", "focus-failed", "open-message"]);
  });

  it("runs jobs one at a time; a failed job does not stop the next, and its caller still sees the failure", async () => {
    const order: string[] = [];
    const first = sync.enqueueSync(async () => {
      order.push("first");
      throw new Error("nej");
    });
    const second = sync.enqueueSync(async () => {
      order.push("second");
      return 2;
    });
    await expect(first).rejects.toThrow("nej");
    await expect(second).resolves.toBe(2);
    expect(order).toEqual(["first", "second"]);
  });

  it("a retry queued during a pass runs after the running account and before the next", async () => {
    const pass = sync.syncAllAccounts();
    await settle();
    expect(syncCalls()).toEqual(['sync_account {"accountId":1}']);
    expect(st.state.syncBusy).toBe(true);
    const sync_ = document.getElementById("sync") as HTMLButtonElement;
    expect([sync_.disabled, sync_.textContent]).toEqual([true, "Synkroniserer…"]);
    expect(document.getElementById("progress")!.classList.contains("hidden")).toBe(false);
    const retry = sync.queueAccountSync(accounts[1] as never);
    expect(status()).toBe("Synkroniseringen står i kø…");
    next("sync_account").resolve(result());
    await settle();
    expect(syncCalls().slice(1)).toEqual(['sync_account {"accountId":2}']);
    next("sync_account").resolve(result({ fetched: 2, stored: 2 }));
    await retry;
    await settle();
    expect(syncCalls().slice(2)).toEqual(['sync_account {"accountId":2}']);
    next("sync_account").resolve(result());
    await pass;
    expect(status()).toBe("bo: ingen ny post");
    expect([st.state.syncBusy, sync_.disabled, sync_.textContent]).toEqual([false, false, "Synkronisér"]);
    expect(document.getElementById("progress")!.classList.contains("hidden")).toBe(true);
  });

  it("queues a never-fetched folder once while it waits, and again once its job has ended", async () => {
    const pass = sync.syncAllAccounts();
    await settle();
    const archive = folders[1] as never;
    const a = sync.queueMailboxSync(archive);
    const b = sync.queueMailboxSync(archive);
    await b;
    expect(status()).toBe("Arkiv hentes, når den igangværende synkronisering er færdig…");
    next("sync_account").resolve(result());
    await settle();
    expect(status()).toBe("Henter Arkiv…");
    next("sync_mailbox").reject({ class: "network", retryable: true, action: "Serveren kunne ikke nås.", detail: "forbindelsen blev afvist" });
    await a;
    expect(status()).toBe("Serveren kunne ikke nås. (forbindelsen blev afvist)");
    expect(folderPane.accountErrors.get(1)?.class).toBe("network");
    await settle();
    next("sync_account").resolve(result());
    await pass;
    const again = sync.queueMailboxSync(archive);
    await settle();
    next("sync_mailbox").resolve(result({ stored: 4 }));
    await again;
    expect(status()).toBe("4 hentet fra Arkiv");
    expect(folderPane.accountErrors.has(1)).toBe(false);
    expect(syncCalls().filter((c) => c.startsWith("sync_mailbox"))).toEqual([
      'sync_mailbox {"accountId":1,"mailboxId":2}',
      'sync_mailbox {"accountId":1,"mailboxId":2}',
    ]);
  });

  it("a folder job for a folder not shown reloads the folders but not the list", async () => {
    const job = sync.queueMailboxSync(folders[1] as never);
    await settle();
    invoked.length = 0;
    next("sync_mailbox").resolve(result());
    await job;
    expect(invoked.some((c) => c.cmd === "list_mailboxes")).toBe(true);
    expect(invoked.some((c) => c.cmd === "list_threads" || c.cmd === "list_mailbox_messages")).toBe(false);
    expect(status()).toBe("Ingen post i Arkiv");
  });

  it.each([
    [50, false],
    [51, true],
  ])("an account run that fetched %d shows the Sync report: %s", async (fetched, report) => {
    st.state.accountList = [accounts[0]] as never;
    document.getElementById("reader")!.replaceChildren();
    const pass = sync.syncAllAccounts();
    await settle();
    next("sync_account").resolve(result({ fetched, stored: fetched, elapsed_ms: 2345 }, Array.from({ length: fetched }, () => "Ny")));
    await pass;
    expect(status()).toBe(`${fetched} nye på 2.3 s`);
    expect(document.querySelector("#reader table.report") !== null).toBe(report);
    if (report) expect(document.querySelectorAll("#reader table.report tr")).toHaveLength(13);
  });

  it("an account run that stored only the copies of the user's own moves does not call them new", async () => {
    st.state.accountList = [accounts[0]] as never;
    const pass = sync.syncAllAccounts();
    await settle();
    next("sync_account").resolve(result({ fetched: 2, stored: 2, elapsed_ms: 640 }, []));
    await pass;
    expect(status()).toBe("2 hentet på 0.6 s");
  });

  it("asks for a focus run after an account run when focus is on, and a busy answer shows only in the status line", async () => {
    focusStatus = { ...focusStatus, enabled: true };
    st.state.focusStatus = focusStatus;
    st.state.accountList = [accounts[0]] as never;
    let pass = sync.syncAllAccounts();
    await settle();
    next("sync_account").resolve(result());
    await pass;
    expect(invoked.some((c) => c.cmd === "refresh_focus")).toBe(true);
    st.state.accountList = [accounts[0]] as never;
    pass = sync.syncAllAccounts();
    await settle();
    next("sync_account").reject({ class: "busy", retryable: true, action: "Lunaro er allerede i gang med kontoen.", detail: "kontoen synkroniseres allerede i baggrunden" });
    await pass;
    expect(status()).toBe("Lunaro er allerede i gang med kontoen. (kontoen synkroniseres allerede i baggrunden)");
    expect(folderPane.accountErrors.size).toBe(0);
  });
});

// Run numbers rise across the tests: the page remembers the newest end of each account's runs.
let lastRun = 100;
const emitEvent = (name: string, payload: unknown) => handlers.get(name)!({ payload });
const busyWith = (run: number) => ({
  class: "busy", retryable: true, action: "Lunaro er allerede i gang med kontoen.", detail: "kontoen synkroniseres allerede i baggrunden", run,
});
const subjects = (n: number) => Array.from({ length: n }, (_, i) => `Ny ${i}`);

describe("a synchronisation already running", () => {
  it.each([["after"], ["before"]])(
    "Synkronisér waits for it, counts what it fetched and runs after it (its end heard %s the busy answer)",
    async (when) => {
      st.state.accountList = [accounts[0]] as never;
      const run = ++lastRun;
      const ended = { account_id: 1, run, whole: true, summary: result({ fetched: 80, stored: 80, elapsed_ms: 4000 }, subjects(80)) };
      const pass = sync.syncAllAccounts();
      await settle();
      if (when === "before") emitEvent("account-sync-ended", ended);
      next("sync_account").reject(busyWith(run));
      await settle();
      const button = document.getElementById("sync") as HTMLButtonElement;
      expect([button.disabled, button.textContent]).toEqual([true, "Synkroniserer…"]);
      if (when === "after") {
        expect(status()).toBe("venter på synkroniseringen, der allerede er i gang…");
        expect(syncCalls()).toHaveLength(1);
        // Another account's end is not the one waited for.
        emitEvent("account-sync-ended", { ...ended, account_id: 2, run: run + 1 });
        await settle();
        expect(syncCalls()).toHaveLength(1);
        emitEvent("account-sync-ended", ended);
        await settle();
      }
      // The click's own run, begun after it: nothing more has come meanwhile.
      expect(syncCalls()).toEqual(['sync_account {"accountId":1}', 'sync_account {"accountId":1}']);
      next("sync_account").resolve(result({ elapsed_ms: 500 }));
      await pass;
      expect(status()).toBe("80 nye på 4.5 s");
      expect(document.querySelectorAll("#reader table.report tr")[0]?.textContent).toBe("Beskeder80 hentet, 80 gemt");
      expect([button.disabled, button.textContent]).toEqual([false, "Synkronisér"]);
    },
  );

  it("a wait for a run outlives no link: back, the command goes again; lost for good, the click is answered", async () => {
    st.state.accountList = [accounts[0]] as never;
    const button = document.getElementById("sync") as HTMLButtonElement;
    // The link drops and comes back (the program may have started again): the run waited for may
    // have ended unheard, so the command is sent again rather than waiting on for good.
    let pass = sync.syncAllAccounts();
    await settle();
    next("sync_account").reject(busyWith(++lastRun));
    await settle();
    for (const w of [...linkWatchers]) w(false);
    await settle();
    expect(syncCalls()).toHaveLength(1);
    for (const w of [...linkWatchers]) w(true);
    await settle();
    expect(syncCalls()).toHaveLength(2);
    next("sync_account").resolve(result({ fetched: 3, stored: 3 }, subjects(3)));
    await pass;
    expect(status()).toMatch(/^3 nye/);
    expect([linkWatchers.size, lostWatchers.size]).toEqual([0, 0]);

    // Refused for good: the program that ran it is gone, and the button does not stay busy.
    invoked.length = 0;
    pass = sync.syncAllAccounts();
    await settle();
    next("sync_account").reject(busyWith(++lastRun));
    await settle();
    for (const w of [...lostWatchers]) w("forbindelsen til Lunaro blev afbrudt");
    await settle();
    expect(status()).toBe(
      "anna: Siden har mistet forbindelsen til Lunaro. Genindlæs siden — er Lunaro lukket eller genstartet, så åbn Lunaro igen. (forbindelsen til Lunaro blev afbrudt)",
    );
    // The pass goes on to the next account, and then the button is free.
    expect(syncCalls()).toEqual(['sync_account {"accountId":1}', 'sync_account {"accountId":2}']);
    next("sync_account").reject("forbindelsen til Lunaro blev afbrudt");
    await pass.catch(() => undefined);
    expect([button.disabled, button.textContent]).toEqual([false, "Synkronisér"]);
    expect([linkWatchers.size, lostWatchers.size]).toEqual([0, 0]);
  });

  it("a folder's run waited for is not counted as the account's; a failed one leaves its card to its own report", async () => {
    for (const ended of [
      { whole: false, summary: result({ fetched: 5, stored: 5 }, subjects(5)) },
      { whole: true, error: { class: "network", retryable: true, action: "Serveren kunne ikke nås.", detail: "" } },
    ]) {
      const run = ++lastRun;
      st.state.accountList = [accounts[0]] as never;
      const pass = sync.syncAllAccounts();
      await settle();
      next("sync_account").reject(busyWith(run));
      await settle();
      emitEvent("account-sync-ended", { account_id: 1, run, ...ended });
      await settle();
      next("sync_account").resolve(result());
      await pass;
      expect(status()).toBe("ingen ny post");
      expect(folderPane.accountErrors.size).toBe(0);
    }
  });

  it("a folder asked for during a run of its account is fetched once that run has ended", async () => {
    const run = ++lastRun;
    const job = sync.queueMailboxSync(folders[1] as never);
    await settle();
    next("sync_mailbox").reject(busyWith(run));
    await settle();
    expect(status()).toBe("Arkiv hentes, når den igangværende synkronisering er færdig…");
    emitEvent("account-sync-ended", { account_id: 1, run, whole: true, summary: result({ stored: 9 }, subjects(9)) });
    await settle();
    next("sync_mailbox").resolve(result({ stored: 2 }));
    await job;
    expect(status()).toBe("2 hentet fra Arkiv");
    expect(syncCalls()).toEqual(['sync_mailbox {"accountId":1,"mailboxId":2}', 'sync_mailbox {"accountId":1,"mailboxId":2}']);
  });

  it("Kladder with drafts kept here is not called empty when its server folder is", async () => {
    for (const [kept, text] of [[2, "Intet nyt i Kladder"], [0, "Ingen post i Kladder"]] as const) {
      drafts = Array.from({ length: kept }, (_, i) => ({ id: i + 1, account_id: 1 }));
      const job = sync.queueMailboxSync(folders[3] as never);
      await settle();
      next("sync_mailbox").resolve(result());
      await job;
      expect(status()).toBe(text);
    }
  });
});

describe("the back end's events", () => {
  const emit = (name: string, payload: unknown) => handlers.get(name)!({ payload });

  it("sync-progress moves the bar and names the folder, or the server's name when the folder is not known yet", () => {
    emit("sync-progress", { account_id: 1, mailbox_id: 1, mailbox: "INBOX", fetched: 40, total: 160 });
    const bar = document.getElementById("progress-bar")!;
    const progress = document.getElementById("progress")!;
    expect([bar.style.width, progress.getAttribute("aria-valuenow"), status()]).toEqual(["25%", "25", "Indbakke: 40 af 160"]);
    emit("sync-progress", { account_id: 1, mailbox_id: 99, mailbox: "Nyt/Projekt", fetched: 0, total: 0 });
    expect([bar.style.width, status()]).toEqual(["0%", "Søger efter ny post i Nyt/Projekt…"]);
    emit("sync-progress", { account_id: 1, mailbox_id: 1, mailbox: "INBOX", fetched: 170, total: 160 });
    expect([bar.style.width, progress.getAttribute("aria-valuenow")]).toEqual(["100%", "100"]);
    emit("sync-progress", { account_id: 1, mailbox_id: 1, mailbox: "INBOX", fetched: 1, total: 3 });
    expect(progress.getAttribute("aria-valuenow")).toBe("33");
  });

  it("background-sync-completed for another account says how much came to it without reloading the list", async () => {
    document.getElementById("status")!.textContent = "";
    emit("background-sync-completed", { account_id: 2, summary: { stored: 1, new_subjects: ["Hej"] } });
    await settle();
    expect(status()).toBe("1 ny mail til bo");
    expect(invoked.some((c) => c.cmd === "list_mailboxes")).toBe(true);
    expect(invoked.some((c) => c.cmd === "list_threads")).toBe(false);
    invoked.length = 0;
    // Older mail fetched as history is stored but is not new mail.
    emit("background-sync-completed", { account_id: 2, summary: { stored: 100, new_subjects: [] } });
    await settle();
    expect(status()).toBe("1 ny mail til bo");
    expect(invoked.some((c) => c.cmd === "list_threads")).toBe(false);
  });

  it("a failure being read is not replaced by progress, a list's figures or mail fetched in the background; they follow it", async () => {
    const failure = "Det kan kun gøres i Lunaros vindue. Start Lunaro som program i stedet for i en browser. (dialoger kan kun vises i Lunaros vindue)";
    const { readingTimeMs } = await import("../src/main/status");
    st.setErrorStatus(failure);
    emit("sync-progress", { account_id: 1, mailbox_id: 1, mailbox: "INBOX", fetched: 40, total: 160 });
    emit("background-sync-completed", { account_id: 1, summary: { stored: 2, new_subjects: ["a", "b"] } });
    await settle();
    expect(invoked.some((c) => c.cmd === "stats")).toBe(true);  // the reload ended with the figures
    expect(status()).toBe(failure);
    await vi.advanceTimersByTimeAsync(readingTimeMs(failure) - 1);
    expect(status()).toBe(failure);
    await vi.advanceTimersByTimeAsync(1);
    expect(status()).toBe("2 nye mails hentet i baggrunden");
    // The figures the background report schedules come once it has been read in its turn.
    await vi.advanceTimersByTimeAsync(4000);
    await settle();
    expect(status()).toBe("7 beskeder · 2 KB");
  });

  it("the user's own search answers at once, also over a failure being read; the same search run for a refresh waits", async () => {
    const { command } = await import("../src/main/commands");
    st.setErrorStatus("Kunne ikke arkivere (forbindelsen blev afbrudt)");
    await command.runSearch("kage", "routine");
    expect(status()).toBe("Kunne ikke arkivere (forbindelsen blev afbrudt)");
    await command.runSearch("kage");
    expect(status()).toMatch(/^0 træf · \d+ ms$/);
  });

  it("background-sync-completed for the shown account searches again when the field holds text", async () => {
    (document.getElementById("search") as HTMLInputElement).value = "kage";
    emit("background-sync-completed", { account_id: 1, summary: { stored: 3, new_subjects: ["a", "b", "c"] } });
    await settle();
    expect(invoked.find((c) => c.cmd === "search_messages")?.args.query).toBe("kage");
    expect(status()).toBe("3 nye mails hentet i baggrunden");
  });

  it("background-sync-completed is ignored while there are no accounts", async () => {
    st.state.accountList = [];
    emit("background-sync-completed", { account_id: 1, summary: { stored: 3 } });
    await settle();
    expect(commandsBesidesStats()).toEqual([]);
  });

  it("background-sync-failed records the error; a busy one only writes its advice", async () => {
    emit("background-sync-failed", { account_id: 2, error: { class: "busy", retryable: true, action: "Vent lidt.", detail: "" } });
    expect(folderPane.accountErrors.size).toBe(0);
    expect(status()).toBe("Vent lidt.");
    emit("background-sync-failed", { account_id: 2, error: { class: "auth", retryable: false, action: "Adgangskoden blev afvist.", detail: "nej" } });
    expect(folderPane.accountErrors.get(2)?.class).toBe("auth");
    expect(document.querySelector("#folders .account-error .account-error-action")?.textContent).toBe("Adgangskoden blev afvist.");
  });

  it("a redraw of the pane keeps a card drawn alike, so a press on its button stays a click; another failure is drawn anew", () => {
    const refusal = { class: "protocol", retryable: false, action: "Ret adressen under Serverindstillinger.", detail: "d", repair: "servers" };
    const button = () => [...document.querySelectorAll<HTMLButtonElement>("#folders .account-error button")].find((b) => b.textContent === "Serverindstillinger");
    const details = () => document.querySelector<HTMLDetailsElement>("#folders .account-error details");
    folderPane.recordAccountError(1, refusal);
    const pressed = button()!;
    const card = pressed.closest(".account-error")!;
    details()!.open = true;
    // While the press lasts, a background run fails alike and the folders are drawn again. The
    // card is never taken out, not even to be put back: the browser drops a click whose button
    // was, between press and release.
    const watch = new MutationObserver(() => undefined);
    watch.observe(document.getElementById("folders")!, { childList: true, subtree: true });
    emit("background-sync-failed", { account_id: 1, error: { ...refusal } });
    // The run also brought mail to a folder, whose button is drawn anew.
    st.state.mailboxList = folders.map((f) => (f.id === 2 ? { ...f, unread: 1 } : f)) as never;
    folderPane.renderFolders();
    st.state.mailboxList = folders as never;
    const removed = watch.takeRecords().flatMap((r) => [...r.removedNodes]);
    watch.disconnect();
    expect(removed.length).toBeGreaterThan(0);
    expect(removed.filter((n) => n === card || n.contains(pressed))).toEqual([]);
    expect(button()).toBe(pressed);
    expect(details()!.open).toBe(true);
    emit("background-sync-failed", { account_id: 1, error: { ...refusal, detail: "e" } });
    expect(pressed.isConnected).toBe(false);
    expect(document.querySelector("#folders .account-error-detail")?.textContent).toBe("e");
    // Hidden and then met again: a card of its own, its detail closed.
    folderPane.clearAccountError(1);
    expect(button()).toBeUndefined();
    folderPane.recordAccountError(1, { ...refusal, detail: "e" });
    expect(details()!.open).toBe(false);
    folderPane.clearAccountError(1);
  });

  it("a redraw of the pane keeps the folder buttons drawn alike in place; one whose folder changed is drawn anew", () => {
    const folderButton = (id: number) => document.querySelector<HTMLButtonElement>(`#folders button.folder[data-id="${id}"]`)!;
    folderPane.renderFolders();
    const pressed = [folderButton(1), folderButton(2), document.querySelector("#folders .focus-folder")!];
    const watch = new MutationObserver(() => undefined);
    watch.observe(document.getElementById("folders")!, { childList: true, subtree: true });
    // A background run ends and the folders are drawn again from the same rows, as while a press lasts.
    st.state.mailboxList = folders.map((f) => ({ ...f })) as never;
    folderPane.renderFolders();
    expect(watch.takeRecords().flatMap((r) => [...r.removedNodes])).toEqual([]);
    expect([folderButton(1), folderButton(2), document.querySelector("#folders .focus-folder")]).toEqual(pressed);
    st.state.mailboxList = folders.map((f) => (f.id === 2 ? { ...f, unread: 4 } : { ...f })) as never;
    folderPane.renderFolders();
    watch.disconnect();
    expect(folderButton(1)).toBe(pressed[0]);
    expect(pressed[1].isConnected).toBe(false);
    expect(folderButton(2).textContent).toBe("Arkiv4");
    st.state.mailboxList = folders as never;
    folderPane.renderFolders();
  });

  it("a refused login met outside the synchronisation draws the account's card with Forbind igen; other failures draw none", () => {
    folderPane.recordLoginRefusal(1, { class: "network", retryable: true, action: "Serveren kunne ikke nås.", detail: "" });
    expect(folderPane.accountErrors.size).toBe(0);
    folderPane.recordLoginRefusal(1, { class: "auth", retryable: false, action: "Adgangskoden blev afvist.", detail: "nej" });
    const card = document.querySelector("#folders .account-error");
    expect(card?.querySelector(".account-error-action")?.textContent).toBe("Adgangskoden blev afvist.");
    expect([...card!.querySelectorAll(".account-error-bar button")].map((b) => b.textContent)).toEqual(["Forbind igen", "Skjul"]);
    folderPane.clearAccountError(1);
  });

  it.each([
    ["a certificate for another name", { class: "protocol", repair: "servers" }, "app_password", ["Serverindstillinger", "Skjul"]],
    ["a folder gone", { class: "mailbox_gone", repair: "servers" }, "app_password", ["Serverindstillinger", "Skjul"]],
    ["password login switched off", { class: "auth", repair: "microsoft" }, "app_password", ["Log ind med Microsoft", "Skjul"]],
    // A Microsoft account's servers are Microsoft's: no server fields to send it to.
    ["a certificate for another name, Microsoft account", { class: "protocol", repair: "servers" }, "oauth2", ["Skjul"]],
  ])("%s: the card offers the place its advice names, also met outside the synchronisation", (_, error, credKind, buttons) => {
    st.state.accountList = [{ ...accounts[0], cred_kind: credKind }] as never;
    folderPane.recordLoginRefusal(1, { retryable: false, action: "Råd.", detail: "d", ...error });
    const card = document.querySelector("#folders .account-error");
    expect([...card!.querySelectorAll(".account-error-bar button")].map((b) => b.textContent)).toEqual(buttons);
    folderPane.clearAccountError(1);
  });

  it("Serverindstillinger on the card opens the server settings with the account's servers and the error told", async () => {
    const anna = { ...accounts[0], host: "imap.firma.test", port: 1993, mailbox: "INBOX", smtp_host: "smtp.firma.test", smtp_port: 587, cred_kind: "app_password" };
    st.state.accountList = [{ ...anna, port: 993 }] as never;
    // The servers as stored now, changed since the page read them: the settings start from these.
    storedAccounts = [anna];
    folderPane.recordAccountError(1, { class: "protocol", retryable: false, action: "Ret adressen under Serverindstillinger.", detail: "d", repair: "servers" });
    [...document.querySelectorAll<HTMLButtonElement>("#folders .account-error button")].find((b) => b.textContent === "Serverindstillinger")!.click();
    await settle();
    const setup = document.getElementById("setup")!;
    expect(setup.querySelector("h1")?.textContent).toBe("Serverindstillinger");
    const values = Object.fromEntries([...setup.querySelectorAll<HTMLInputElement>("input[data-field]")].map((i) => [i.dataset.field, i.value]));
    expect(values).toEqual({ imap_host: "imap.firma.test", imap_port: "1993", smtp_host: "smtp.firma.test", smtp_port: "587", mailbox: "INBOX" });
    expect(setup.querySelector(".wizard-alert-action")?.textContent).toBe("Ret adressen under Serverindstillinger.");
    expect(setup.querySelector("input.invalid")?.getAttribute("data-field")).toBe("imap_host");
    [...setup.querySelectorAll<HTMLButtonElement>("button.link")].find((b) => b.textContent === "Annullér")!.click();
    await settle();
    expect(document.getElementById("app")!.classList.contains("hidden")).toBe(false);
    folderPane.clearAccountError(1);
  });

  it("focus-updated reloads the focus status and says so; focus-failed writes nothing", async () => {
    focusStatus = { enabled: true, active: 3, last_success: 100, last_error: "" };
    emit("focus-updated", { active: 3, last_success: 100 });
    await settle();
    expect(st.state.focusStatus.active).toBe(3);
    expect(status()).toBe("Fokus er opdateret");
    document.getElementById("status")!.textContent = "";
    focusStatus = { enabled: false, active: 0, last_success: 100, last_error: "Fokus-adgangen er udløbet; aktivér med en ny invitation" };
    emit("focus-failed", { message: "Fokus-adgangen er udløbet; aktivér med en ny invitation" });
    await settle();
    expect(st.state.focusStatus).toEqual(focusStatus);
    expect(status()).toBe("");
  });

  it("focus-failed in the Focus view draws the activation screen once focus has been switched off", async () => {
    st.state.focusMode = true;
    focusStatus = { enabled: false, active: 0, last_success: null, last_error: "Fokus-adgangen er udløbet; aktivér med en ny invitation" };
    emit("focus-failed", { message: focusStatus.last_error });
    await settle();
    expect(document.querySelector(".focus-activation")).not.toBeNull();
  });

  it("open-message for an account the page does not know does nothing after reloading the accounts", async () => {
    st.state.unifiedMode = true;
    emit("open-message", { account_id: 42, message_id: 7 });
    await settle();
    expect(commandsBesidesStats()).toEqual(["list_accounts"]);
    expect(st.state.unifiedMode).toBe(true);
  });
});
