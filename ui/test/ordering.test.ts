// Answers that arrive out of order: only the newest search, list or open draws.
import markup from "../index.html?raw";
import { beforeAll, describe, expect, it, vi } from "vitest";

type Call = { cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void };
const calls: Call[] = [];

vi.mock("../src/bridge", () => ({
  invokeCommand: (cmd: string, args: Record<string, unknown> = {}) =>
    new Promise((resolve) => calls.push({ cmd, args, resolve })),
}));

const body = markup.slice(markup.indexOf("<body>") + 6, markup.indexOf("</body>"));

let list: typeof import("../src/main/list");
let reader: typeof import("../src/main/reader");
let state: typeof import("../src/main/state");

beforeAll(async () => {
  document.body.innerHTML = body;
  state = await import("../src/main/state");
  list = await import("../src/main/list");
  reader = await import("../src/main/reader");
  await import("../src/main/router");
  const account = { id: 1, email: "anna@firma.test" };
  state.state.accountList = [account as never];
  state.state.currentAccount = account as never;
});

const flush = () => new Promise((r) => setTimeout(r, 0));
function take(cmd: string): Call {
  const i = calls.findIndex((c) => c.cmd === cmd);
  expect(i, `a ${cmd} call`).toBeGreaterThanOrEqual(0);
  return calls.splice(i, 1)[0];
}
const hit = (id: number, subject: string) => ({
  id, mailbox_id: 1, subject, sender_name: "", sender_addr: "x@y.test", date: null, seen: true, has_attachments: false,
  snippet: `<mark>${subject}</mark>`,
});

describe("out-of-order answers", () => {
  it("an older search never overwrites a newer one", async () => {
    const older = list.runSearch("kaffe");
    const newer = list.runSearch("kage");
    const first = take("search_messages");
    const second = take("search_messages");
    expect(first.args.query).toBe("kaffe");
    second.resolve([hit(2, "kage")]);
    await newer;
    first.resolve([hit(1, "kaffe")]);
    await older;
    const subjects = Array.from(document.querySelectorAll("#list .row-subject"), (e) => e.textContent);
    expect(subjects).toEqual(["kage"]);
    expect(document.querySelector("#status")?.textContent).toMatch(/^1 træf · \d+ ms$/);
  });

  it("an earlier open never redraws the reader over a later one", async () => {
    const message = (id: number, subject: string) => ({
      id, account_id: 1, mailbox_id: 1, thread_id: 0, subject, sender_name: "A", sender_addr: "a@x.test", to_addrs: "",
      date: null, has_attachments: false, seen: true, body: subject, has_html: false, html_known: true,
    });
    const earlier = reader.openMessage(10);
    const later = reader.openMessage(11);
    const a = take("get_message");
    const b = take("get_message");
    b.resolve(message(11, "senere"));
    await flush();
    take("get_message").resolve(message(11, "senere"));
    await later;
    a.resolve(message(10, "tidligere"));
    await earlier;
    await flush();
    expect(calls.filter((c) => c.cmd === "get_message")).toHaveLength(0);
    expect(document.querySelector("#reader h2")?.textContent).toBe("senere");
    expect(state.state.openMessageId).toBe(11);
  });
});

// One guard for every view drawing from an answer: the column (lists, search, Focus) and the
// reader (messages, drafts, Focus actions) each let only the newest request draw.
describe("the newest answer wins in every view", () => {
  const message = (id: number, subject: string) => ({
    id, account_id: 1, mailbox_id: 1, thread_id: 0, subject, sender_name: "A", sender_addr: "a@x.test", to_addrs: "",
    cc_addrs: "", message_id: "<m@x>", refs: "", date: null, has_attachments: false, seen: true, body: subject,
    has_html: false, html_known: true,
  });
  async function openLater(id: number, subject: string) {
    const later = reader.openMessage(id);
    take("get_message").resolve(message(id, subject));
    await flush();
    take("get_message").resolve(message(id, subject));
    await later;
    await flush();
  }

  it("list: a search answer arriving after the Focus view took the column draws nothing", async () => {
    const focus = await import("../src/main/focus");
    state.state.focusMode = false;
    state.state.focusStatus = { enabled: false, active: 0, last_success: null, last_error: "" };
    const search = list.runSearch("kaffe");
    const pendingSearch = take("search_messages");
    await focus.openFocus();
    expect(document.querySelector("#list .focus-activation")).not.toBeNull();
    pendingSearch.resolve([hit(1, "kaffe")]);
    await search;
    await flush();
    expect(document.querySelector("#list .row")).toBeNull();
    expect(document.querySelector("#list .focus-activation")).not.toBeNull();
    state.state.focusMode = false;
    calls.length = 0;
  });

  it("drafts: a late draft answer never replaces a message opened after it", async () => {
    const draft = list.openDraft(5);
    const pendingDraft = take("get_draft");
    await openLater(11, "åbnet bagefter");
    pendingDraft.resolve({ id: 5, account_id: 1, to_addrs: "", cc_addrs: "", bcc_addrs: "", subject: "kladde", body: "", in_reply_to: "", refs: "", attachments: [] });
    await draft;
    await flush();
    expect(document.querySelector("#reader .compose")).toBeNull();
    expect(document.querySelector("#reader h2")?.textContent).toBe("åbnet bagefter");
    calls.length = 0;
  });

  it("focus: a late answer for a card's action never replaces a message opened after it", async () => {
    const focus = await import("../src/main/focus");
    const item = {
      account_id: 1, account_email: "anna@firma.test", thread_id: 3, subject: "svar", last_updated: null, state: "answer",
      confidence: "high", reason: "", source_message_id: 20, next_action: "reply", deadline_at: null, deadline_quote: "",
    };
    const action = focus.runFocusAction(item as never);
    const pendingSource = take("get_message");
    await openLater(12, "åbnet før svaret");
    pendingSource.resolve(message(20, "kilden"));
    await action;
    await flush();
    expect(document.querySelector("#reader .compose")).toBeNull();
    expect(document.querySelector("#reader h2")?.textContent).toBe("åbnet før svaret");
    calls.length = 0;
  });

  it("focus: an event's redraw leaves an activation screen being filled in as it is", async () => {
    const focus = await import("../src/main/focus");
    state.state.focusStatus = { enabled: false, active: 0, last_success: null, last_error: "" };
    await focus.openFocus();
    const input = document.querySelector<HTMLInputElement>("#focus-invite-code")!;
    input.value = "HALV-KO";
    const error = document.querySelector<HTMLElement>(".focus-activation-error")!;
    error.textContent = "Koden er ikke gyldig.";
    focus.renderFocusActivation();
    expect(document.querySelector<HTMLInputElement>("#focus-invite-code")).toBe(input);
    expect(input.value).toBe("HALV-KO");
    expect(document.querySelector(".focus-activation-error")?.textContent).toBe("Koden er ikke gyldig.");
    state.state.focusMode = false;
    calls.length = 0;
  });
});

describe("the status line", () => {
  it("a failure shown there clears at the next action that works, other texts stay", async () => {
    const message = (id: number) => ({
      id, account_id: 1, mailbox_id: 1, thread_id: 0, subject: "s", sender_name: "A", sender_addr: "a@x.test", to_addrs: "",
      date: null, has_attachments: false, seen: true, body: "b", has_html: false, html_known: true,
    });
    const open = async (id: number) => {
      const done = reader.openMessage(id);
      take("get_message").resolve(message(id));
      await flush();
      take("get_message").resolve(message(id));
      await done;
      await flush();
      calls.length = 0;
    };
    state.setErrorStatus("Lunaro kunne ikke nå serveren. (forbindelsen blev afvist)");
    await open(30);
    expect(document.querySelector("#status")!.textContent).toBe("");
    state.setStatus("3 træf · 4 ms");
    await open(31);
    expect(document.querySelector("#status")!.textContent).toBe("3 træf · 4 ms");
  });
});
