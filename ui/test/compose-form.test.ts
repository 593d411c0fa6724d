// The compose form against a fake bridge whose answers the test hands out: autosave timing,
// the save queue, sending once, and no draft left behind by a save that was still running.
import markup from "../index.html?raw";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

type Call = { cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void };
const calls: Call[] = [];
// The back end's events the page listens to, by name.
const listeners = new Map<string, (event: { event: string; payload: unknown }) => void>();
// Who hears the link to the program go down and come back.
const linkWatchers: Array<(linked: boolean) => void> = [];
// The bridge's rejection of a call its program can no longer answer.
const LOST = "forbindelsen til Lunaro blev afbrudt";

vi.mock("../src/bridge", () => ({
  invokeCommand: (cmd: string, args: Record<string, unknown> = {}) =>
    new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject })),
  listenEvent: (name: string, handler: (event: { event: string; payload: unknown }) => void) => {
    listeners.set(name, handler);
    return Promise.resolve(() => undefined);
  },
  watchLink: (watcher: (linked: boolean) => void) => {
    linkWatchers.push(watcher);
    return () => undefined;
  },
  connectionLost: (e: unknown) => e === "forbindelsen til Lunaro blev afbrudt",
  pickFiles: () => Promise.resolve(null),
}));

const body = markup.slice(markup.indexOf("<body>") + 6, markup.indexOf("</body>"));

let compose: typeof import("../src/main/compose");
let state: typeof import("../src/main/state");

beforeAll(async () => {
  document.body.innerHTML = body;
  state = await import("../src/main/state");
  compose = await import("../src/main/compose");
  await import("../src/main/router");
  compose.subscribeDraftSends();
  const account = { id: 1, email: "anna@firma.test", signature: "" };
  state.state.accountList = [account as never];
  state.state.currentAccount = account as never;
});

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
});
afterEach(() => {
  vi.useRealTimers();
});

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
function take(cmd: string): Call {
  const i = calls.findIndex((c) => c.cmd === cmd);
  expect(i, `a ${cmd} call among ${calls.map((c) => c.cmd).join(", ")}`).toBeGreaterThanOrEqual(0);
  return calls.splice(i, 1)[0];
}
const pending = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;
const form = () => document.querySelector<HTMLFormElement>("#reader .compose")!;
const input = (n: number) => form().querySelector<HTMLInputElement>(`:scope > .compose-field:nth-child(${n}) > input`)!;
const sendButton = () => form().querySelector<HTMLButtonElement>("button[type=submit]")!;
function type(el: HTMLInputElement | HTMLTextAreaElement, text: string) {
  el.value = text;
  el.dispatchEvent(new Event("input", { bubbles: true }));
}
function ctrlEnter() {
  form().querySelector(".compose-body")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true }));
}
const open = (over: Partial<import("../src/main/compose").DraftObject> = {}) =>
  compose.openCompose({ to: "", cc: "", bcc: "", subject: "", body: "", inReplyTo: "<a@b>", refs: "<r@b>", ...over });

describe("autosave", () => {
  it("saves 1,200 ms after the last change, with every key, then under the id it was given", async () => {
    open();
    type(input(5), "Em");
    await vi.advanceTimersByTimeAsync(1000);
    type(input(5), "Emne");
    await vi.advanceTimersByTimeAsync(1199);
    expect(pending("save_draft")).toBe(0);
    expect(form().querySelector(".compose-state")!.textContent).toBe("Skriver…");
    await vi.advanceTimersByTimeAsync(1);
    const first = take("save_draft");
    expect(first.args.draft).toEqual({
      id: null, account_id: 1, to_addrs: "", cc_addrs: "", bcc_addrs: "", subject: "Emne", body: "",
      in_reply_to: "<a@b>", refs: "<r@b>", attachments: [],
    });
    first.resolve(41);
    await flush();
    expect(form().querySelector(".compose-state")!.textContent).toMatch(/^Gemt \d\d[.:]\d\d$/);
    // Back to the opened content: with an id the draft is still written.
    type(input(5), "");
    await vi.advanceTimersByTimeAsync(1200);
    expect((take("save_draft").args.draft as { id: number }).id).toBe(41);
  });

  it("saves one after another; a failed save is reported and the next one still runs", async () => {
    open();
    type(input(5), "a");
    await vi.advanceTimersByTimeAsync(1200);
    type(input(5), "ab");
    await vi.advanceTimersByTimeAsync(1200);
    expect(pending("save_draft")).toBe(1);
    take("save_draft").reject({ class: "local", retryable: false, action: "Prøv igen.", detail: "kunne ikke gemme kladden" });
    await flush();
    expect(form().querySelector(".compose-state")!.textContent).toBe("Kunne ikke gemme kladden: Prøv igen. (kunne ikke gemme kladden)");
    expect((take("save_draft").args.draft as { subject: string }).subject).toBe("ab");
  });
});

// The three recipient checks pass; the draft is then stored whole (under `id`) before the mail
// is handed over.
async function passChecks(id = 90) {
  await flush();
  for (let i = 0; i < 3; i++) take("check_recipients").resolve([]);
  await flush();
  const whole = take("save_draft");
  whole.resolve(id);
  await flush();
  return whole;
}

describe("sending", () => {

  it("Ctrl+Enter while the mail is under way does not send it again", async () => {
    open({ to: "bo@andet.test" });
    ctrlEnter();
    ctrlEnter();
    await passChecks();
    expect(pending("check_recipients")).toBe(0);
    expect(sendButton().textContent).toBe("Sender…");
    ctrlEnter();
    await flush();
    expect(pending("send_message")).toBe(1);
    expect(pending("check_recipients")).toBe(0);
    const sent = take("send_message");
    expect(sent.args.draftId).toBe(90);
    sent.resolve({ saved_to_sent: false });
    await flush();
    take("delete_draft").resolve(null);
    await flush();
    expect(document.querySelector("#reader > .empty")!.textContent).toBe("Sendt.");
    expect(document.querySelector("#status")!.textContent).toBe("Mail sendt");
  });

  it("a save still running when Send is pressed finishes first; the mail goes out under its draft, which is deleted", async () => {
    open({ to: "bo@andet.test" });
    type(input(5), "Hej");
    await vi.advanceTimersByTimeAsync(1200);
    const save = take("save_draft");
    sendButton().click();
    await flush();
    for (let i = 0; i < 3; i++) take("check_recipients").resolve([]);
    await flush();
    expect(input(5).readOnly).toBe(true);
    type(input(5), "Hej igen");  // a change that reached the field all the same stores nothing while the mail is sent
    expect(pending("send_message") + pending("save_draft")).toBe(0);
    save.resolve(77);
    await flush();
    const whole = take("save_draft");
    expect((whole.args.draft as { id: number }).id).toBe(77);
    whole.resolve(77);
    await flush();
    const sent = take("send_message");
    expect(sent.args.draftId).toBe(77);
    sent.resolve({ saved_to_sent: true });
    await flush();
    take("delete_draft").resolve(null);
    await flush();
    await vi.advanceTimersByTimeAsync(5000);
    expect(pending("save_draft")).toBe(0);
    expect(document.querySelector("#reader > .empty")!.textContent).toBe("Sendt. En kopi ligger i Sendt.");
  });

  it("a failed send saves the draft, shows the error under the form and keeps it open", async () => {
    open({ to: "bo@andet.test" });
    type(input(5), "Tilbud");
    sendButton().click();
    await passChecks();
    take("send_message").reject({ class: "network", retryable: true, action: "Serveren kunne ikke nås.", detail: "kunne ikke sende: forbindelsen blev afvist" });
    await flush();
    const save = take("save_draft");
    expect((save.args.draft as { subject: string }).subject).toBe("Tilbud");
    save.resolve(5);
    await flush();
    await vi.advanceTimersByTimeAsync(1200);
    expect(pending("save_draft")).toBe(0);
    const error = form().querySelector(".error")!;
    expect(error.classList.contains("hidden")).toBe(false);
    expect(error.textContent).toBe("Serveren kunne ikke nås. (kunne ikke sende: forbindelsen blev afvist)");
    expect(sendButton().textContent).toBe("Send");
    expect(sendButton().disabled).toBe(false);
  });

  it("over the limit Send is disabled and Ctrl+Enter does nothing", async () => {
    open({ to: "bo@andet.test", attachments: ["/tmp/stor.bin"] });
    take("attachment_report").resolve({ files: [{ path: "/tmp/stor.bin", name: "stor.bin", bytes: 18874369, missing: false }], total: 18874369, limit: 18874368 });
    await flush();
    expect(sendButton().disabled).toBe(true);
    ctrlEnter();
    await flush();
    expect(pending("check_recipients")).toBe(0);
    expect(form().querySelector(".attach-total")!.className).toBe("attach-total over");
  });

  it("a missing file is named in the total line without disabling Send", async () => {
    open({ attachments: ["/a/væk.pdf", "C:\\b\\her.txt"] });
    take("attachment_report").resolve({
      files: [
        { path: "/a/væk.pdf", name: "væk.pdf", bytes: 0, missing: true },
        { path: "C:\\b\\her.txt", name: "C:\\b\\her.txt", bytes: 2048, missing: false },
      ],
      total: 2048,
      limit: 18874368,
    });
    await flush();
    const chips = [...form().querySelectorAll(".chip")].map((c) => [c.className, c.textContent]);
    expect(chips).toEqual([["chip missing", "væk.pdffindes ikke×"], ["chip", "her.txt2 KB×"]]);
    expect(form().querySelector(".attach-total")!.textContent).toBe("væk.pdf findes ikke længere. Fjern den, eller vælg filen igen.");
    expect(sendButton().disabled).toBe(false);
  });
});

describe("discarding", () => {
  it("arms first, returns after 5 seconds, and a save under way cannot bring the draft back", async () => {
    open();
    type(input(2), "bo@andet.test");
    const discard = form().querySelector<HTMLButtonElement>(".compose-actions .danger")!;
    discard.click();
    expect(discard.textContent).toBe("Teksten slettes. Klik igen");
    await vi.advanceTimersByTimeAsync(5000);
    expect(discard.textContent).toBe("Kassér");
    expect(discard.classList.contains("armed")).toBe(false);
    const save = take("save_draft");
    discard.click();
    discard.click();
    await flush();
    expect(pending("delete_draft")).toBe(0);
    save.resolve(9);
    await flush();
    expect(take("delete_draft").args).toEqual({ id: 9 });
  });
});

describe("the sending account", () => {
  it("changing From swaps the signature block only where it stands, else appends the new one at the end", async () => {
    const anna = { id: 1, email: "anna@firma.test", signature: "Anna" };
    const bo = { id: 2, email: "bo@andet.test", signature: "Bo" };
    const cai = { id: 3, email: "cai@tredje.test", signature: "" };
    const savedList = state.state.accountList;
    const savedCurrent = state.state.currentAccount;
    state.state.accountList = [anna, bo, cai] as never;
    state.state.currentAccount = anna as never;
    try {
      open({ body: "\n\n-- \nAnna\n\n> citat\n" });
      const from = form().querySelector<HTMLSelectElement>(".compose-from select")!;
      const textarea = form().querySelector<HTMLTextAreaElement>(".compose-body")!;
      expect(form().querySelector(".compose-from")!.classList.contains("hidden")).toBe(false);
      const choose = (id: number) => {
        from.value = String(id);
        from.dispatchEvent(new Event("change"));
      };
      choose(2);
      expect(textarea.value).toBe("\n\n-- \nBo\n\n> citat\n");
      choose(3);
      expect(textarea.value).toBe("\n\n> citat\n");
      choose(2);
      expect(textarea.value).toBe("\n\n> citat\n\n\n-- \nBo");
      expect(form().querySelector(".signature-note")!.textContent).toBe(
        "Sættes under nye mails fra bo@andet.test. Den, der allerede står i teksten, kan rettes eller slettes frit.",
      );
      await vi.advanceTimersByTimeAsync(1200);
      expect((take("save_draft").args.draft as { account_id: number }).account_id).toBe(2);
    } finally {
      state.state.accountList = savedList;
      state.state.currentAccount = savedCurrent;
    }
  });

  it("a signature that cannot be stored is reported in the panel and changes nothing", async () => {
    open({ body: "tekst" });
    const panelButton = [...form().querySelectorAll<HTMLButtonElement>(".compose-actions button")].find((b) => b.textContent === "Signatur")!;
    panelButton.click();
    form().querySelector<HTMLTextAreaElement>(".signature-text")!.value = "Ny";
    form().querySelector<HTMLButtonElement>(".signature-bar button")!.click();
    take("set_signature").reject({ class: "local", retryable: false, action: "Tjek disken.", detail: "kunne ikke gemme signaturen" });
    await flush();
    expect(form().querySelector(".signature-note")!.textContent).toBe("Tjek disken. (kunne ikke gemme signaturen)");
    expect(form().querySelector(".signature-panel")!.classList.contains("hidden")).toBe(false);
    expect(form().querySelector<HTMLTextAreaElement>(".compose-body")!.value).toBe("tekst");
    expect(state.state.currentAccount!.signature).toBe("");
  });
});

describe("the reader", () => {
  it("a message still loading when the form opens does not replace it", async () => {
    const reader = await import("../src/main/reader");
    const opening = reader.openMessage(5);
    await flush();
    open();
    take("get_message").resolve({ id: 5, thread_id: 0, account_id: 1, subject: "Gammel", body: "", seen: true });
    await opening;
    await flush();
    expect(document.querySelector("#reader .compose")).not.toBeNull();
    expect(pending("get_message")).toBe(0);
  });
});

describe("nothing typed is lost", () => {
  const closeButton = () => form().querySelector<HTMLButtonElement>('[data-action="close"]')!;
  const saveFailure = { class: "local", retryable: false, action: "Lunaro kunne ikke skrive på din egen maskine.", detail: "disken er fuld" };

  it("Luk when the last save fails keeps the form open, with the failure and every word typed", async () => {
    open();
    type(input(5), "Vigtigt");
    await vi.advanceTimersByTimeAsync(1200);
    take("save_draft").resolve(3);  // an earlier autosave succeeded
    await flush();
    type(input(5), "Vigtigt tilbud");
    closeButton().click();
    await flush();
    take("save_draft").reject(saveFailure);
    await flush();
    expect(form()).not.toBeNull();
    expect(input(5).value).toBe("Vigtigt tilbud");
    const error = form().querySelector(".error")!;
    expect(error.classList.contains("hidden")).toBe(false);
    expect(error.textContent).toContain("disken er fuld");
    expect(document.querySelector("#reader > .empty")).toBeNull();
    // Once the save works, Luk closes as before.
    closeButton().click();
    await flush();
    take("save_draft").resolve(3);
    await flush();
    expect(document.querySelector("#reader > .empty")!.textContent).toBe("Kladden er gemt");
    calls.length = 0;
  });

  it("a send that fails after the form was closed is told in the status line, and its draft stays", async () => {
    open({ to: "bo@andet.test" });
    type(input(5), "Tilbud");
    sendButton().click();
    await passChecks();
    expect(sendButton().textContent).toBe("Sender…");
    closeButton().click();
    await flush();
    // Held while its mail is sent, the draft is not saved again.
    expect(pending("save_draft")).toBe(0);
    expect(form()).toBeNull();
    expect(document.querySelector("#reader > .empty")!.textContent).toBe(
      "Mailen er ved at blive sendt. Kladden ligger under Kladder, indtil den er sendt.",
    );
    take("send_message").reject({ class: "network", retryable: true, action: "Serveren kunne ikke nås.", detail: "kunne ikke sende" });
    await flush();
    // Where the draft is now is looked up before it is told.
    const look = take("get_draft");
    expect(look.args).toEqual({ id: 90 });
    look.resolve({ id: 90 });
    await flush();
    expect(document.querySelector("#status")!.textContent).toBe(
      "Mailen blev ikke sendt: Serveren kunne ikke nås. (kunne ikke sende) Kladden ligger under Kladder.",
    );
    expect(pending("delete_draft")).toBe(0);
    calls.length = 0;
  });

  const maybe = {
    class: "unknown",
    retryable: false,
    action: "Mailen er måske sendt. Spørg modtageren, før du sender den igen.",
    detail: "serveren svarede ikke, efter at den havde fået hele mailen",
  };
  const maybeText = "Mailen er måske sendt. Spørg modtageren, før du sender den igen. (serveren svarede ikke, efter at den havde fået hele mailen)";

  it("a mail that may have gone out stays in the form, says so, and is sent again only when asked twice", async () => {
    open({ to: "bo@andet.test" });
    type(input(5), "Tilbud");
    sendButton().click();
    await passChecks();
    take("send_message").reject(maybe);
    await flush();
    take("save_draft").resolve(12);
    await flush();
    expect(form().querySelector(".error")!.textContent).toBe(maybeText);
    expect(input(5).value).toBe("Tilbud");
    expect(sendButton().textContent).toBe("Send igen");
    expect(sendButton().disabled).toBe(false);
    expect(pending("delete_draft")).toBe(0);
    // One click, or one Ctrl+Enter, only asks; the question lapses after 5 seconds.
    sendButton().click();
    await flush();
    expect(sendButton().textContent).toBe("Sendes en gang til? Klik igen");
    expect(pending("check_recipients") + pending("send_message")).toBe(0);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sendButton().textContent).toBe("Send igen");
    ctrlEnter();
    await flush();
    expect(pending("check_recipients") + pending("send_message")).toBe(0);
    ctrlEnter();
    await passChecks();
    take("send_message").resolve({ saved_to_sent: true });
    await flush();
    take("delete_draft").resolve(null);
    await flush();
    expect(document.querySelector("#reader > .empty")!.textContent).toBe("Sendt. En kopi ligger i Sendt.");
    calls.length = 0;
  });

  it("a send that broke down on the way may have gone out: it is told so and asks before it goes again", async () => {
    open({ to: "bo@andet.test" });
    type(input(5), "Brudt");
    sendButton().click();
    await passChecks();
    take("send_message").reject({ ...maybe, class: "local", detail: "afsendelsen brød sammen: std::bad_alloc" });
    await flush();
    take("save_draft").resolve(14);
    await flush();
    expect(form().querySelector(".error")!.textContent).toBe(
      "Mailen er måske sendt. Spørg modtageren, før du sender den igen. (afsendelsen brød sammen: std::bad_alloc)",
    );
    expect(sendButton().textContent).toBe("Send igen");
    sendButton().click();
    await flush();
    expect(sendButton().textContent).toBe("Sendes en gang til? Klik igen");
    expect(pending("send_message")).toBe(0);
    closeButton().click();
    await flush();
    calls.length = 0;
  });

  it("a mail that may have gone out after its form was closed is told so, and its reopened draft says it again", async () => {
    open({ to: "bo@andet.test" });
    type(input(5), "Ordre");
    sendButton().click();
    await passChecks(13);
    closeButton().click();
    await flush();
    expect(form()).toBeNull();
    take("send_message").reject(maybe);
    await flush();
    take("get_draft").resolve({ id: 13 });
    await flush();
    expect(document.querySelector("#status")!.textContent).toBe(`${maybeText} Kladden ligger under Kladder.`);
    expect(pending("delete_draft")).toBe(0);
    // Opened from Kladder, the draft carries the answer the back end kept for it.
    open({ id: 13, to: "bo@andet.test", subject: "Ordre", maybeSent: maybe });
    await flush();
    expect(form().querySelector(".error")!.textContent).toBe(maybeText);
    expect(sendButton().textContent).toBe("Send igen");
    sendButton().click();
    await flush();
    expect(pending("send_message")).toBe(0);
    calls.length = 0;
  });

  it("a refusal for now after the form was closed is told once as not sent", async () => {
    open({ to: "bo@andet.test" });
    sendButton().click();
    await passChecks();
    closeButton().click();
    await flush();
    take("send_message").reject({
      class: "rate_limit",
      retryable: true,
      action: "Mailen blev ikke sendt. Vent lidt, og send den igen.",
      detail: "kunne ikke sende: serveren afviste mailen for nu: 451 4.7.1 Prøv igen om lidt",
    });
    await flush();
    take("get_draft").resolve({ id: 90 });
    await flush();
    expect(document.querySelector("#status")!.textContent).toBe(
      "Mailen blev ikke sendt. Vent lidt, og send den igen. (kunne ikke sende: serveren afviste mailen for nu: 451 4.7.1 Prøv igen om lidt) Kladden ligger under Kladder.",
    );
    calls.length = 0;
  });

  it("the status line never keeps \"Mail sendt\" once a later send failed, also when the first one's list reload ends after it", async () => {
    const statusText = () => document.querySelector("#status")!.textContent;
    open({ to: "bo@andet.test" });
    sendButton().click();
    await passChecks();
    take("send_message").resolve({ saved_to_sent: true });
    await flush();
    take("delete_draft").resolve(null);
    await flush();
    expect(statusText()).toBe("Mail sendt");
    // The first mail's list reload is still under way.
    const reload = calls.filter((c) => c.cmd !== "delete_draft");
    calls.splice(0, calls.length, ...calls.filter((c) => c.cmd === "delete_draft"));

    // The next mail fails with its form open: the form says so, the line no longer says "sent".
    open({ to: "cy@tredje.test" });
    sendButton().click();
    await passChecks();
    take("send_message").reject({ class: "network", retryable: true, action: "Serveren kunne ikke nås.", detail: "kunne ikke sende" });
    await flush();
    for (const c of calls.filter((c) => c.cmd === "save_draft")) c.resolve(9);
    await flush();
    expect(form()).not.toBeNull();
    expect(statusText()).not.toMatch(/Mail sendt/);
    for (const c of reload) c.resolve(c.cmd === "stats" ? { messages: 3, db_bytes: 1024 } : []);
    await flush();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(statusText()).not.toMatch(/Mail sendt/);
    calls.length = 0;
  });

  // The draft of a mail whose send hangs, opened again from Kladder: as the back end's get_draft
  // answers it (being sent), it offers neither Send nor Kassér and takes no change; the outcome,
  // when it comes, is told there as in the form that sent it.
  const held = () => ({
    send: [sendButton().textContent, sendButton().disabled],
    discard: form().querySelector<HTMLButtonElement>(".compose-actions .danger")!.disabled,
    readOnly: [input(2).readOnly, input(5).readOnly, form().querySelector<HTMLTextAreaElement>(".compose-body")!.readOnly],
    state: form().querySelector(".compose-state")!.textContent,
  });
  it.each([
    ["maybe sent", "reject", maybe, maybeText, "Send igen", null],
    ["not sent", "reject", { class: "network", retryable: true, action: "Serveren kunne ikke nås.", detail: "kunne ikke sende" }, "Serveren kunne ikke nås. (kunne ikke sende)", "Send", null],
    ["sent", "resolve", { saved_to_sent: true }, null, null, "Sendt. En kopi ligger i Sendt."],
  ] as const)("a draft reopened while its mail is being sent offers no Send, and the outcome (%s) is told there", async (_name, how, answer, note, label, readerText) => {
    open({ to: "bo@andet.test", subject: "Ordre" });
    sendButton().click();
    await passChecks(21);
    closeButton().click();
    await flush();
    open({ id: 21, to: "bo@andet.test", subject: "Ordre", sending: true });
    await flush();
    expect(held()).toEqual({ send: ["Sender…", true], discard: true, readOnly: [true, true, true], state: "Mailen er ved at blive sendt" });
    ctrlEnter();
    sendButton().click();
    await flush();
    expect(pending("check_recipients") + pending("save_draft")).toBe(0);
    // This page's own send: its answer tells the outcome, not the back end's event of it.
    listeners.get("draft-send-ended")!({ event: "draft-send-ended", payload: { draftId: 21, ok: true, value: { saved_to_sent: true } } });
    await flush();
    expect(held().send).toEqual(["Sender…", true]);
    const sent = take("send_message");
    expect(pending("send_message")).toBe(0);
    if (how === "resolve") sent.resolve(answer);
    else sent.reject(answer);
    await flush();
    if (how === "resolve") take("delete_draft").resolve(null);
    await flush();
    if (readerText !== null) {
      expect(form()).toBeNull();
      expect(document.querySelector("#reader > .empty")!.textContent).toBe(readerText);
      expect(document.querySelector("#status")!.textContent).toBe("Mail sendt");
    } else {
      expect(form().querySelector(".error")!.textContent).toBe(note);
      expect(held()).toEqual({ send: [label, false], discard: false, readOnly: [false, false, false], state: "" });
      // Told in the form that shows the draft: the status line has nothing to add.
      expect(pending("get_draft")).toBe(0);
    }
    calls.length = 0;
  });

  it("after a reload, the back end's event settles the draft shown as being sent, and tells of one not shown", async () => {
    open({ id: 31, to: "bo@andet.test", subject: "Ordre", sending: true });
    await flush();
    expect(held().send).toEqual(["Sender…", true]);
    listeners.get("draft-send-ended")!({ event: "draft-send-ended", payload: { draftId: 31, ok: false, error: maybe } });
    await flush();
    expect(form().querySelector(".error")!.textContent).toBe(maybeText);
    expect(held().send).toEqual(["Send igen", false]);
    // No form shows draft 32: the status line tells where it stands, once its row was looked up.
    listeners.get("draft-send-ended")!({ event: "draft-send-ended", payload: { draftId: 32, ok: false, error: maybe } });
    await flush();
    const look = take("get_draft");
    expect(look.args).toEqual({ id: 32 });
    look.resolve(null);
    await flush();
    expect(document.querySelector("#status")!.textContent).toBe(`${maybeText} Kladden findes ikke længere.`);
    listeners.get("draft-send-ended")!({ event: "draft-send-ended", payload: { draftId: 31, ok: true, value: { saved_to_sent: false } } });
    await flush();
    expect(document.querySelector("#status")!.textContent).toBe("Mail sendt");
    calls.length = 0;
  });

  it.each([
    ["a plain text", "kunne ikke gemme kopien i Sendt: forbindelsen blev afbrudt"],
    ["an error object", { class: "network", retryable: true, action: "Serveren kunne ikke nås.", detail: "kunne ikke gemme kopien i Sendt: forbindelsen blev afbrudt" }],
  ])("delivered without its copy in Sent (%s) closes the form as sent", async (_kind, error) => {
    open({ to: "bo@andet.test" });
    sendButton().click();
    await passChecks();
    take("send_message").reject(error);
    await flush();
    take("delete_draft").resolve(null);
    await flush();
    expect(form()).toBeNull();
    expect(document.querySelector("#reader > .empty")!.textContent).toBe("Sendt, men kopien kunne ikke gemmes i Sendt.");
    expect(document.querySelector("#status")!.textContent).toMatch(/^Mail sendt, men kopien kunne ikke gemmes: /);
    calls.length = 0;
  });
});

// The program that took the mail stops answering (it ended, or started again with new keys), and
// a draft goes while a second page still shows it.
describe("a send cut off, a draft gone", () => {
  const closeButton = () => form().querySelector<HTMLButtonElement>('[data-action="close"]')!;
  const errorLine = () => form().querySelector(".error")!;
  const look = () => ({
    send: [sendButton().textContent, sendButton().disabled],
    state: form().querySelector(".compose-state")!.textContent,
  });
  const cut = {
    class: "unknown",
    retryable: false,
    action: "Mailen er måske sendt. Spørg modtageren, før du sender den igen.",
    detail: "afsendelsen blev afbrudt, før serverens svar blev gemt",
  };
  const cutText = "Mailen er måske sendt. Spørg modtageren, før du sender den igen. (afsendelsen blev afbrudt, før serverens svar blev gemt)";
  const lostText =
    "Lunaro blev lukket eller genstartet, mens mailen blev sendt, og denne side kan ikke længere nå det. " +
    "Mailen er måske sendt. Åbn Lunaro igen, og se under Kladder, om kladden står som måske sendt, før du sender den igen.";
  const goneNote = "Det, du har skrevet, står stadig her, men gemmes ikke af sig selv. Klik på Gem som ny kladde for at beholde det.";

  it.each([
    ["the program cannot be reached", "reject", LOST, lostText, ["Send igen", true]],
    ["the program has it maybe sent", "resolve", { id: 40, sending: false, maybe_sent: cut }, cutText, ["Send igen", false]],
    ["the program has it not sent", "resolve", { id: 40, sending: false, maybe_sent: null }, "Forbindelsen til Lunaro blev afbrudt, og mailen blev ikke sendt. Send den igen.", ["Send", false]],
    ["the draft is gone", "resolve", null, `Kladden findes ikke længere: mailen er sendt, eller kladden er slettet et andet sted. ${goneNote}`, ["Send", true]],
  ] as const)("a send whose answer is cut off never falls back to a plain Send: %s", async (_name, how, answer, text, send) => {
    open({ to: "bo@andet.test", subject: "Tilbud" });
    sendButton().click();
    await passChecks(40);
    take("send_message").reject(LOST);
    await flush();
    // Held while the program is asked where the mail stands; the page has no link meanwhile.
    for (const w of linkWatchers) w(false);
    expect(look().send).toEqual(["Sender…", true]);
    const asked = take("get_draft");
    expect(asked.args).toEqual({ id: 40 });
    if (how === "reject") asked.reject(answer);
    else asked.resolve(answer);
    await flush();
    expect(errorLine().textContent).toBe(text);
    expect(look()).toEqual({ send, state: "" });
    expect(input(5).value).toBe("Tilbud");
    // What was typed stays; nothing is saved under a draft that is gone or out of reach.
    type(input(5), "Tilbud, rettet");
    await vi.advanceTimersByTimeAsync(1200);
    expect(pending("save_draft")).toBe(how === "resolve" && answer !== null ? 1 : 0);
    expect(pending("send_message") + pending("delete_draft")).toBe(0);
    if (how === "reject") {
      sendButton().click();
      await flush();
      expect(pending("check_recipients")).toBe(0);
      closeButton().click();
      await flush();
      expect(document.querySelector("#reader > .empty")!.textContent).toBe(lostText);
    }
    calls.length = 0;
  });

  it("a send cut off while the program still sends it holds the form until the program tells the outcome", async () => {
    open({ to: "bo@andet.test" });
    sendButton().click();
    await passChecks(41);
    // The link goes down and comes back: the held form says so meanwhile.
    for (const w of linkWatchers) w(false);
    expect(look()).toEqual({ send: ["Sender…", true], state: "Lunaro svarer ikke lige nu. Mailen er måske sendt — siden venter på Lunaros svar." });
    for (const w of linkWatchers) w(true);
    expect(look().state).toBe("Mailen er ved at blive sendt");
    // The host no longer knew this page: its call is lost, the send is not.
    take("send_message").reject(LOST);
    await flush();
    take("get_draft").resolve({ id: 41, sending: true, maybe_sent: null });
    await flush();
    expect(look()).toEqual({ send: ["Sender…", true], state: "Mailen er ved at blive sendt" });
    listeners.get("draft-send-ended")!({ event: "draft-send-ended", payload: { draftId: 41, ok: true, value: { saved_to_sent: true } } });
    await flush();
    expect(document.querySelector("#reader > .empty")!.textContent).toBe("Sendt. En kopi ligger i Sendt.");
    calls.length = 0;
  });

  it.each([
    ["sent from another page", { class: "unknown", retryable: false, action: "Mailen er allerede sendt, og dens kladde er fjernet.", detail: "kladdens mail er sendt" }],
    ["deleted on another page", { class: "unknown", retryable: false, action: "Kladden er slettet et andet sted.", detail: "kladden er slettet" }],
  ])("a save the back end refuses as the draft is gone (%s) keeps the text, stores and sends nothing, and keeps it as a new draft on request", async (_name, refusal) => {
    open({ id: 50, to: "bo@andet.test", subject: "Ordre" });
    type(input(5), "Ordre 2");
    await vi.advanceTimersByTimeAsync(1200);
    take("save_draft").reject(refusal);
    await flush();
    expect(errorLine().textContent).toBe(`${refusal.action} ${goneNote}`);
    expect(look()).toEqual({ send: ["Send", true], state: "" });
    type(input(5), "Ordre 3");
    await vi.advanceTimersByTimeAsync(1200);
    ctrlEnter();
    await flush();
    expect(calls).toEqual([]);
    // Luk neither stores it nor loses it.
    closeButton().click();
    await flush();
    expect(calls).toEqual([]);
    expect(input(5).value).toBe("Ordre 3");
    expect(errorLine().textContent).toBe("Kladden findes ikke længere, så formularen bliver stående. Klik på Gem som ny kladde, eller kassér teksten.");
    const keep = [...form().querySelectorAll<HTMLButtonElement>(".compose-actions button")].find((b) => b.textContent === "Gem som ny kladde")!;
    keep.click();
    await flush();
    const saved = take("save_draft");
    expect(saved.args.draft).toMatchObject({ id: null, subject: "Ordre 3" });
    saved.resolve(51);
    await flush();
    expect(look().send).toEqual(["Send", false]);
    expect(errorLine().classList.contains("hidden")).toBe(true);
    expect([...form().querySelectorAll(".compose-actions button")].map((b) => b.textContent)).not.toContain("Gem som ny kladde");
    type(input(5), "Ordre 4");
    await vi.advanceTimersByTimeAsync(1200);
    expect((take("save_draft").args.draft as { id: number }).id).toBe(51);
    calls.length = 0;
  });

  it("a draft found gone by the save before the hand-over is not sent", async () => {
    open({ id: 52, to: "bo@andet.test" });
    sendButton().click();
    await flush();
    for (let i = 0; i < 3; i++) take("check_recipients").resolve([]);
    await flush();
    take("save_draft").reject({ class: "unknown", retryable: false, action: "Mailen er allerede sendt, og dens kladde er fjernet.", detail: "kladdens mail er sendt" });
    await flush();
    expect(pending("send_message")).toBe(0);
    expect(look().send).toEqual(["Send", true]);
    expect(errorLine().textContent).toBe(`Mailen er allerede sendt, og dens kladde er fjernet. ${goneNote}`);
    calls.length = 0;
  });

  it.each([
    ["sent", "resolve", { saved_to_sent: true }, "Sendt. En kopi ligger i Sendt."],
    ["maybe sent", "reject", {
      class: "unknown", retryable: false, action: "Mailen er måske sendt. Spørg modtageren, før du sender den igen.",
      detail: "serveren svarede ikke, efter at den havde fået hele mailen",
    }, "Mailen er måske sendt. Spørg modtageren, før du sender den igen. (serveren svarede ikke, efter at den havde fået hele mailen) Kladden ligger under Kladder."],
    ["not sent", "reject", { class: "network", retryable: true, action: "Mailen blev ikke sendt. Tjek din internetforbindelse, og send den igen.", detail: "kunne ikke sende" },
      "Mailen blev ikke sendt. Tjek din internetforbindelse, og send den igen. (kunne ikke sende) Kladden ligger under Kladder."],
    ["cut off, the program gone", "reject", LOST, lostText],
  ] as const)("after Luk while sending, the reader's text follows the send's end (%s)", async (_name, how, answer, text) => {
    open({ to: "bo@andet.test" });
    sendButton().click();
    await passChecks(60);
    closeButton().click();
    await flush();
    const note = () => document.querySelector("#reader > .empty")!.textContent;
    expect(note()).toBe("Mailen er ved at blive sendt. Kladden ligger under Kladder, indtil den er sendt.");
    const sent = take("send_message");
    if (how === "resolve") sent.resolve(answer);
    else sent.reject(answer);
    await flush();
    if (how === "resolve") take("delete_draft").resolve(null);
    else if (answer === LOST) take("get_draft").reject(LOST);
    else take("get_draft").resolve({ id: 60 });
    await flush();
    expect(note()).toBe(text);
    calls.length = 0;
  });
});
