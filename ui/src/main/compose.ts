// The compose form: new mail, replies, forwards and continued drafts, drawn into the reader.
// Everything typed is kept as a local draft by an autosave; sending hands the mail to the back
// end and then removes the draft. The drafts made from messages live in drafts.ts.
import { connectionLost, invokeCommand, listenEvent, pickFiles, watchLink } from "../bridge";
import { asCommandError, errorText } from "../errors";
import type { AccountInfo, AttachmentReport, Draft, SendResult } from "../types";
import { formatSize, makeElement } from "./format";
import { type DraftObject, signatureBlock, swapSignatureBlock } from "./drafts";
import { Turns, confirmClick } from "./guards";
import { command } from "./commands";
import { outdatePendingOpens, reportListError, resetReader, syncActiveDescendant } from "./panes";
import { accountById, actionSucceeded, pageElements, setStatus, state, withdrawStatus } from "./state";

export {
  type DraftObject,
  addressKey,
  displayName,
  followUpDraft,
  forwardDraft,
  newMailDraft,
  quoteMessage,
  replyDraft,
  signatureBlock,
  splitAddressList,
  stripReplyPrefixes,
  swapSignatureBlock,
  withSignature,
} from "./drafts";

const SENT_COPY_FAILED = "kunne ikke gemme kopien i ";

// The back end's one form for "delivered, but its copy in Sent was not saved": the mail has gone
// out, so the form must not invite a second Send.
export function deliveredWithoutCopy(error: unknown): boolean {
  if (typeof error === "string") return error.startsWith(SENT_COPY_FAILED);
  const e = asCommandError(error);
  return e.detail.startsWith(SENT_COPY_FAILED) || e.action.startsWith(SENT_COPY_FAILED);
}

// The back end's detail of a mail whose final dot went out with no answer after it, and of a send
// that broke down on the way: it may have been delivered, so it is neither thrown away nor sent
// again without the user's say.
const MAYBE_SENT_DETAIL = "serveren svarede ikke, efter at den havde fået hele mailen";
const SEND_CRASHED_DETAIL = "afsendelsen brød sammen: ";

export function maybeSent(error: unknown): boolean {
  const detail = asCommandError(error).detail;
  return detail === MAYBE_SENT_DETAIL || detail.startsWith(SEND_CRASHED_DETAIL);
}

// The back end's refusal to hand over a draft's mail whose first send is still under way (one
// begun by another page): the draft stays as being sent.
const IN_FLIGHT_DETAIL = "mailen er allerede ved at blive sendt";

// What the status line says of a failed send once no form shows its mail, with where its draft
// is now (looked up, as it may have gone meanwhile).
async function notSentText(error: unknown, draftId: number | null): Promise<string> {
  const e = asCommandError(error);
  const told = maybeSent(e) || e.action.startsWith("Mailen blev ikke sendt") ? errorText(e) : `Mailen blev ikke sendt: ${errorText(e)}`;
  let kept = false;
  if (draftId !== null) {
    try {
      kept = (await invokeCommand<Draft | null>("get_draft", { id: draftId })) !== null;
    } catch {
      // Unknown: nothing is said of the draft.
      return told;
    }
  }
  return `${told} ${kept ? "Kladden ligger under Kladder." : "Kladden findes ikke længere."}`;
}

// The reader's text once a form whose mail is being sent is closed.
const CLOSED_WHILE_SENDING = "Mailen er ved at blive sendt. Kladden ligger under Kladder, indtil den er sendt.";
const SENDING_NOTE = "Mailen er ved at blive sendt";
// While the page's link to the program is down and its mail's answer has not come.
const NO_ANSWER_NOTE = "Lunaro svarer ikke lige nu. Mailen er måske sendt — siden venter på Lunaros svar.";
// The program that took the mail ended or started again before it answered: this page cannot
// reach the program again, and only the program knows where the mail stands.
export const LOST_WHILE_SENDING =
  "Lunaro blev lukket eller genstartet, mens mailen blev sendt, og denne side kan ikke længere nå det. " +
  "Mailen er måske sendt. Åbn Lunaro igen, og se under Kladder, om kladden står som måske sendt, før du sender den igen.";

// The back end's refusals of a save under the id of a draft that is gone, and what to say of
// the text still in the form.
const GONE_DETAILS = ["kladden findes ikke længere", "kladdens mail er sendt", "kladden er slettet"];
function draftGone(error: unknown): boolean {
  return GONE_DETAILS.includes(asCommandError(error).detail);
}
const KEEP_AS_NEW = "Gem som ny kladde";
const GONE_NOTE = `Det, du har skrevet, står stadig her, men gemmes ikke af sig selv. Klik på ${KEEP_AS_NEW} for at beholde det.`;

const AUTOSAVE_MS = 1200;
// Each form is its own target for "Kassér".
let formCount = 0;
const STATS_AFTER_SEND_MS = 3000;

// ---------------------------------------------------------------------------------------------
// Form pieces

export interface ComposeField {
  label: HTMLLabelElement;
  input: HTMLInputElement;
  hint: HTMLSpanElement;
  name: string;
  warn(text: string): void;
}

export function composeField(labelText: string, value: string): ComposeField {
  const label = makeElement("label", "compose-field");
  label.append(makeElement("span", "compose-label", labelText));
  const input = makeElement("input");
  input.type = "text";
  input.autocomplete = "off";
  input.value = value;
  const hint = makeElement("span", "compose-hint");
  label.append(input, hint);
  return {
    label,
    input,
    hint,
    name: labelText,
    warn(text: string) {
      hint.textContent = text;
      label.classList.toggle("invalid", text !== "");
      input.setAttribute("aria-invalid", text !== "" ? "true" : "false");
    },
  };
}

// Asks the back end's own address parser about one field; warns under it and says whether it
// can be sent. A check that cannot be made passes: sending checks again.
export async function checkRecipientField(field: ComposeField, label: string = field.name): Promise<boolean> {
  const value = field.input.value;
  let bad: string[];
  try {
    bad = await invokeCommand<string[]>("check_recipients", { field: value });
  } catch {
    return true;
  }
  // The user may have typed on while the answer was under way: warn about what still stands.
  const current = field.input.value === value;
  if (bad.length === 0) {
    if (current) field.warn("");
    return true;
  }
  const wrapped = bad.map((p) => `»${p}«`);
  const text = wrapped.length === 1 ? `${wrapped[0]} er ikke en mailadresse` : `${label}: ${wrapped.join(", ")} kan ikke bruges`;
  if (current) field.warn(text);
  return false;
}

function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

function button(text: string, className: string | undefined, type: "button" | "submit" = "button"): HTMLButtonElement {
  const b = makeElement("button", className, text);
  b.type = type;
  return b;
}

function timeOfDay(): string {
  return new Date().toLocaleTimeString("da-DK", { hour: "2-digit", minute: "2-digit" });
}

// ---------------------------------------------------------------------------------------------
// The form

// Everything one open form holds: its elements and what it knows about the draft. The steps
// below each build or wire one part of it.
interface Form {
  draft: DraftObject;
  form: HTMLFormElement;
  account: AccountInfo | null;
  draftId: number | null;
  paths: string[];
  report: AttachmentReport | null;
  overLimit: boolean;
  autosaveTimer: ReturnType<typeof setTimeout> | null;
  saveQueue: Promise<void>;
  // Set once the mail is sent or the draft thrown away: saves not yet begun then store nothing.
  finished: boolean;
  // The form's mail is being handed to the server, by this form or, for a reopened draft,
  // by another: the form holds still until the outcome.
  sending: boolean;
  // The mail may already have gone out: Send asks once more before it sends it again.
  maybeSent: boolean;
  // Its draft is gone (sent or deleted elsewhere): the text stays, but nothing is saved or sent
  // until the user keeps it as a new draft.
  gone: boolean;
  // The program that took its mail can no longer be reached from this page: nothing more is
  // saved or sent from it.
  lost: boolean;
  keepButton: HTMLButtonElement | null;
  resendKey: string;
  // Whether the last save stored what the form holds (a failed one must keep the form open).
  lastSaveFailed: boolean;
  reportTurns: Turns;
  fromLabel: HTMLLabelElement;
  fromSelect: HTMLSelectElement;
  to: ComposeField;
  cc: ComposeField;
  bcc: ComposeField;
  subject: ComposeField;
  bccButton: HTMLButtonElement;
  body: HTMLTextAreaElement;
  chips: HTMLDivElement;
  total: HTMLParagraphElement;
  stateSpan: HTMLSpanElement;
  sendButton: HTMLButtonElement;
  attachButton: HTMLButtonElement;
  signatureButton: HTMLButtonElement;
  closeButton: HTMLButtonElement;
  discardButton: HTMLButtonElement;
  actions: HTMLDivElement;
  panel: HTMLDivElement;
  signatureText: HTMLTextAreaElement;
  signatureNote: HTMLParagraphElement;
  saveSignatureButton: HTMLButtonElement;
  cancelSignatureButton: HTMLButtonElement;
  errorLine: HTMLParagraphElement;
  snapshot: string[];
}

// The form the reader shows last: where the outcome of its draft's send is told.
let shownForm: Form | null = null;

function formShowing(draftId: number): Form | null {
  const f = shownForm;
  return f && f.form.isConnected && f.draftId === draftId ? f : null;
}

export function openCompose(draft: DraftObject): void {
  takeReader();
  const f = buildForm(draft);
  shownForm = f;
  wireSaving(f);
  wireAttachments(f);
  wireSignature(f);
  wireClosing(f);
  wireSending(f);
  showForm(f);
}

// The form takes the reader: a message still loading must not replace it once its answer comes.
function takeReader(): void {
  outdatePendingOpens();
  state.openMessageId = null;
  for (const row of pageElements.list.querySelectorAll<HTMLElement>("[data-key]")) row.setAttribute("aria-selected", "false");
  syncActiveDescendant();
  pageElements.reader.replaceChildren();
  actionSucceeded();
}

function buildForm(draft: DraftObject): Form {
  const form = makeElement("form", "compose");
  form.noValidate = true;
  const account = accountById(draft.accountId ?? state.currentAccount?.id ?? -1) ?? state.currentAccount ?? null;

  // From
  const fromLabel = makeElement("label", "compose-from");
  fromLabel.append(document.createTextNode("Fra"));
  const fromSelect = makeElement("select");
  for (const a of state.accountList) {
    const option = makeElement("option", undefined, a.email);
    option.value = String(a.id);
    if (account && a.id === account.id) option.selected = true;
    fromSelect.append(option);
  }
  fromSelect.disabled = draft.accountId !== undefined;
  fromLabel.append(fromSelect);
  fromLabel.classList.toggle("hidden", state.accountList.length < 2);

  // Fields
  const to = composeField("Til", draft.to);
  const cc = composeField("Cc", draft.cc);
  const bcc = composeField("Bcc", draft.bcc);
  const subject = composeField("Emne", draft.subject);
  const bccShown = draft.bcc.trim() !== "";
  bcc.label.classList.toggle("hidden", !bccShown);
  const bccButton = button("Bcc", "linkish");
  bccButton.title = "Blind kopi — modtagerne kan ikke ses af de andre";
  bccButton.classList.toggle("hidden", bccShown);
  bccButton.addEventListener("click", (e) => {
    e.preventDefault();
    bcc.label.classList.remove("hidden");
    bccButton.classList.add("hidden");
    bcc.input.focus();
  });
  cc.label.append(bccButton);

  // Body: reached by keyboard or script, the caret starts at the top, above the signature.
  const body = makeElement("textarea", "compose-body");
  body.value = draft.body;
  let pointerFocus = false;
  body.addEventListener("mousedown", () => (pointerFocus = true));
  body.addEventListener("mouseup", () => (pointerFocus = false));
  body.addEventListener("focus", () => {
    if (!pointerFocus) body.setSelectionRange(0, 0);
    pointerFocus = false;
  });

  // Actions
  const sendButton = button("Send", undefined, "submit");
  const attachButton = button("Vedhæft", "ghost");
  const signatureButton = button("Signatur", "ghost");
  const closeButton = button("Luk", "ghost");
  closeButton.dataset.action = "close";
  const discardButton = button("Kassér", "ghost danger");
  const stateSpan = makeElement("span", "compose-state");
  const actions = makeElement("div", "compose-actions");
  actions.append(sendButton, attachButton, signatureButton, closeButton, discardButton, stateSpan);

  // Signature panel
  const panel = makeElement("div", "signature-panel hidden");
  const signatureText = makeElement("textarea", "signature-text");
  signatureText.rows = 4;
  signatureText.setAttribute("aria-label", "Din signatur");
  const signatureNote = makeElement("p", "signature-note");
  const signatureBar = makeElement("div", "signature-bar");
  const saveSignatureButton = button("Gem signatur", undefined);
  const cancelSignatureButton = button("Annullér", "ghost");
  signatureBar.append(saveSignatureButton, cancelSignatureButton);
  panel.append(signatureText, signatureNote, signatureBar);

  const f: Form = {
    draft,
    form,
    account,
    draftId: draft.id ?? null,
    paths: [...(draft.attachments ?? [])],
    report: null,
    overLimit: false,
    autosaveTimer: null,
    saveQueue: Promise.resolve(),
    finished: false,
    sending: false,
    maybeSent: false,
    gone: false,
    lost: false,
    keepButton: null,
    resendKey: `resend:${++formCount}`,
    lastSaveFailed: false,
    reportTurns: new Turns(),
    fromLabel,
    fromSelect,
    to,
    cc,
    bcc,
    subject,
    bccButton,
    body,
    chips: makeElement("div", "chips"),
    total: makeElement("p", "attach-total hidden"),
    stateSpan,
    sendButton,
    attachButton,
    signatureButton,
    closeButton,
    discardButton,
    actions,
    panel,
    signatureText,
    signatureNote,
    saveSignatureButton,
    cancelSignatureButton,
    errorLine: makeElement("p", "error hidden"),
    snapshot: [],
  };
  f.snapshot = fieldValues(f);
  writeSignatureNote(f);
  return f;
}

function fieldValues(f: Form): string[] {
  return [f.to.input.value, f.cc.input.value, f.bcc.input.value, f.subject.input.value, f.body.value, f.paths.join("\n")];
}

function changed(f: Form): boolean {
  return fieldValues(f).some((v, i) => v !== f.snapshot[i]);
}

function showError(f: Form, text: string): void {
  f.errorLine.textContent = text;
  f.errorLine.classList.remove("hidden");
}

function writeSignatureNote(f: Form): void {
  f.signatureNote.textContent = f.account
    ? `Sættes under nye mails fra ${f.account.email}. Den, der allerede står i teksten, kan rettes eller slettes frit.`
    : "";
}

// Saving: an autosave after each pause in typing, one save after another.
function cancelAutosave(f: Form): void {
  if (f.autosaveTimer !== null) clearTimeout(f.autosaveTimer);
  f.autosaveTimer = null;
}

// While the mail is being sent the draft holds what was handed over; only the save that stores
// it before the hand-over (`whole`, also of an untouched form) runs then.
async function saveOnce(f: Form, whole = false): Promise<void> {
  const account = f.account;
  if (f.finished || f.gone || f.lost || !account) return;
  if (f.sending && !whole) return;
  if (!whole && !changed(f) && f.draftId === null) return;
  try {
    const id = await invokeCommand<number>("save_draft", {
      draft: {
        id: f.draftId,
        account_id: account.id,
        to_addrs: f.to.input.value,
        cc_addrs: f.cc.input.value,
        bcc_addrs: f.bcc.input.value,
        subject: f.subject.input.value,
        body: f.body.value,
        in_reply_to: f.draft.inReplyTo,
        refs: f.draft.refs,
        attachments: [...f.paths],
      },
    });
    f.draftId = id;
    f.lastSaveFailed = false;
    f.stateSpan.textContent = f.sending ? SENDING_NOTE : `Gemt ${timeOfDay()}`;
  } catch (e) {
    f.lastSaveFailed = true;
    if (draftGone(e)) return markGone(f, e);
    f.stateSpan.textContent = `Kunne ikke gemme kladden: ${errorText(e)}`;
  }
}

// Told that its draft is gone: the form keeps every word but neither saves nor sends it under
// the old draft, and offers to keep it as a new one.
function markGone(f: Form, error: unknown): void {
  cancelAutosave(f);
  f.gone = true;
  f.stateSpan.textContent = "";
  showError(f, `${asCommandError(error).action} ${GONE_NOTE}`);
  if (!f.keepButton) {
    const keep = button(KEEP_AS_NEW, "ghost");
    keep.addEventListener("click", () => void keepAsNew(f));
    f.keepButton = keep;
    f.actions.insertBefore(keep, f.stateSpan);
  }
  setSendState(f);
}

async function keepAsNew(f: Form): Promise<void> {
  if (!f.gone) return;
  f.gone = false;
  f.maybeSent = false;
  f.draftId = null;
  await saveNow(f, true);
  if (f.gone) return;
  f.keepButton?.remove();
  f.keepButton = null;
  if (!f.lastSaveFailed) f.errorLine.classList.add("hidden");
  f.sendButton.textContent = sendLabel(f);
  setSendState(f);
}

function saveNow(f: Form, whole = false): Promise<void> {
  const run = () => saveOnce(f, whole);
  f.saveQueue = f.saveQueue.then(run, run);
  return f.saveQueue;
}

function scheduleAutosave(f: Form): void {
  f.stateSpan.textContent = "Skriver…";
  cancelAutosave(f);
  f.autosaveTimer = setTimeout(() => {
    f.autosaveTimer = null;
    void saveNow(f);
  }, AUTOSAVE_MS);
}

function wireSaving(f: Form): void {
  for (const field of [f.to, f.cc, f.bcc, f.subject]) field.input.addEventListener("input", () => scheduleAutosave(f));
  f.body.addEventListener("input", () => scheduleAutosave(f));
  for (const field of [f.to, f.cc, f.bcc]) {
    field.input.addEventListener("input", () => field.warn(""));
    field.input.addEventListener("blur", () => void checkRecipientField(field));
  }
}

// Attachments: chips with their sizes and the total against the server's limit.
function setSendState(f: Form): void {
  f.sendButton.disabled = f.overLimit || f.sending || f.gone || f.lost;
  if (f.lost) f.sendButton.title = "Lunaro kan ikke nås fra denne side";
  else if (f.gone) f.sendButton.title = "Kladden findes ikke længere";
  else if (f.overLimit) f.sendButton.title = "Vedhæftningerne er over grænsen";
  else if (f.maybeSent) f.sendButton.title = "Mailen er måske allerede sendt";
  else f.sendButton.removeAttribute("title");
}

function sendLabel(f: Form): string {
  return f.maybeSent ? "Send igen" : "Send";
}

// While its mail is being sent the form shows it and takes no change: the fields stay what was
// handed over, and neither Send nor Kassér is offered.
function holdForm(f: Form, held: boolean): void {
  f.sending = held;
  for (const field of [f.to, f.cc, f.bcc, f.subject]) field.input.readOnly = held;
  f.body.readOnly = held;
  f.fromSelect.disabled = held || f.draft.accountId !== undefined;
  for (const b of [f.attachButton, f.signatureButton, f.saveSignatureButton, f.discardButton]) b.disabled = held;
  for (const chip of f.chips.querySelectorAll<HTMLButtonElement>(".chip-remove")) chip.disabled = held;
  f.sendButton.textContent = held ? "Sender…" : sendLabel(f);
  if (held) f.stateSpan.textContent = SENDING_NOTE;
  else if (f.stateSpan.textContent === SENDING_NOTE || f.stateSpan.textContent === NO_ANSWER_NOTE) f.stateSpan.textContent = "";
  setSendState(f);
}

// Told that the mail may have gone out: the form keeps it, says so, and asks before sending again.
function markMaybeSent(f: Form, text: string): void {
  f.maybeSent = true;
  showError(f, text);
  f.sendButton.textContent = sendLabel(f);
  setSendState(f);
}

function drawAttachments(f: Form): void {
  f.chips.replaceChildren();
  const report = f.report;
  for (const path of f.paths) {
    const entry = report?.files.find((file) => file.path === path);
    const chip = makeElement("span", entry?.missing ? "chip missing" : "chip");
    const name = fileName(path);
    const nameSpan = makeElement("span", undefined, name);
    nameSpan.title = path;
    const size = makeElement("span", "chip-size");
    if (entry?.missing) {
      size.textContent = "findes ikke";
      size.title = `${path} ligger ikke længere der`;
    } else if (entry) {
      size.textContent = formatSize(entry.bytes);
    }
    const remove = button("×", "chip-remove");
    remove.setAttribute("aria-label", `Fjern ${name}`);
    remove.disabled = f.sending;
    remove.addEventListener("click", () => {
      const at = f.paths.indexOf(path);
      if (at >= 0) f.paths.splice(at, 1);
      void refreshReport(f).then(() => scheduleAutosave(f));
    });
    chip.append(nameSpan, size, remove);
    f.chips.append(chip);
  }
  const total = f.total;
  total.classList.toggle("hidden", report === null);
  total.classList.remove("over");
  total.textContent = "";
  if (report) {
    const n = report.files.length;
    const count = `${n} ${n === 1 ? "fil" : "filer"}`;
    const missing = report.files.filter((file) => file.missing);
    if (report.total > report.limit) {
      total.classList.add("over");
      total.textContent = `${count} · ${formatSize(report.total)} — over grænsen på ${formatSize(report.limit)}. Fjern noget, eller send et link i stedet.`;
    } else if (missing.length > 0) {
      total.classList.add("over");
      total.textContent = `${missing.map((file) => file.name).join(", ")} findes ikke længere. Fjern ${missing.length === 1 ? "den" : "dem"}, eller vælg filen igen.`;
    } else {
      total.textContent = `${count} · ${formatSize(report.total)} af ${formatSize(report.limit)}`;
    }
  }
  setSendState(f);
}

// Only the answer for the newest list of paths is drawn.
async function refreshReport(f: Form): Promise<void> {
  const current = f.reportTurns.take();
  let next: AttachmentReport | null = null;
  if (f.paths.length > 0) {
    try {
      next = await invokeCommand<AttachmentReport>("attachment_report", { paths: [...f.paths] });
    } catch (e) {
      if (!current()) return;
      showError(f, errorText(e));
      return;
    }
  }
  if (!current()) return;
  f.report = next;
  f.overLimit = next !== null && next.total > next.limit;
  drawAttachments(f);
}

function wireAttachments(f: Form): void {
  f.attachButton.addEventListener("click", async () => {
    let picked: string | string[] | null;
    try {
      picked = await pickFiles({ multiple: true });
    } catch (e) {
      showError(f, errorText(e));
      return;
    }
    if (picked === null) return;
    const list = Array.isArray(picked) ? picked : [picked];
    let added = false;
    for (const p of list) {
      if (typeof p === "string" && p !== "" && !f.paths.includes(p)) {
        f.paths.push(p);
        added = true;
      }
    }
    if (!added) return;
    await refreshReport(f);
    scheduleAutosave(f);
  });
}

// Signature: the panel that edits the account's signature, and the From selector that swaps it.
function replaceSignature(f: Form, oldBlock: string, newBlock: string): void {
  const next = swapSignatureBlock(f.body.value, oldBlock, newBlock);
  if (next === null) return;
  f.body.value = next;
  scheduleAutosave(f);
}

function wireSignature(f: Form): void {
  f.signatureButton.addEventListener("click", () => {
    if (!f.panel.classList.contains("hidden")) {
      f.panel.classList.add("hidden");
      return;
    }
    writeSignatureNote(f);
    f.signatureText.value = f.account?.signature ?? "";
    f.panel.classList.remove("hidden");
    f.signatureText.focus();
  });
  f.cancelSignatureButton.addEventListener("click", () => f.panel.classList.add("hidden"));
  f.saveSignatureButton.addEventListener("click", async () => {
    const owner = f.account;
    if (!owner) return;
    const text = f.signatureText.value;
    try {
      await invokeCommand("set_signature", { accountId: owner.id, signature: text });
    } catch (e) {
      f.signatureNote.textContent = errorText(e);
      return;
    }
    const oldBlock = signatureBlock(owner.signature);
    for (const a of [...state.accountList, state.currentAccount, owner]) if (a && a.id === owner.id) a.signature = text;
    f.panel.classList.add("hidden");
    replaceSignature(f, oldBlock, signatureBlock(text));
    setStatus(text.trim() === "" ? "Signaturen er slået fra" : "Signaturen er gemt");
  });
  f.fromSelect.addEventListener("change", () => {
    const next = accountById(Number(f.fromSelect.value));
    if (!next) return;
    const oldBlock = signatureBlock(f.account?.signature ?? "");
    f.account = next;
    replaceSignature(f, oldBlock, signatureBlock(next.signature));
    writeSignatureNote(f);
    scheduleAutosave(f);
  });
}

// Closing: "Luk" keeps the draft (and stays when it cannot be kept), "Kassér" throws it away.
function closeForm(f: Form, text: string): void {
  if (f.form.isConnected) resetReader(text);
}

function wireClosing(f: Form): void {
  f.closeButton.addEventListener("click", async () => {
    cancelAutosave(f);
    if (f.lost) {
      f.finished = true;
      closeForm(f, LOST_WHILE_SENDING);
      return;
    }
    const sending = f.sending;
    if (!sending) await saveNow(f);
    if (f.gone) {
      // Nothing typed may be lost, nor stored as the draft that is gone.
      showError(f, `Kladden findes ikke længere, så formularen bliver stående. Klik på ${KEEP_AS_NEW}, eller kassér teksten.`);
      return;
    }
    if (f.lastSaveFailed) {
      // Nothing typed may be lost: the form stays, saying why it could not close.
      showError(f, `Kladden kunne ikke gemmes, så formularen bliver stående. ${f.stateSpan.textContent ?? ""}`.trim());
      return;
    }
    f.finished = true;
    closeForm(f, sending ? CLOSED_WHILE_SENDING : f.draftId === null ? "Vælg en besked" : "Kladden er gemt");
    // Until the send ends the reader's text stands for its draft: the outcome replaces it.
    if (sending && f.draftId !== null) {
      const note = pageElements.reader.querySelector<HTMLElement>(":scope > .empty");
      if (note) note.dataset.sendingDraft = String(f.draftId);
    }
    command.loadList().catch(reportListError);
  });
  const discardKey = `discard:${++formCount}`;
  f.discardButton.addEventListener("click", async () => {
    if (f.sending) return;
    if (f.gone || f.lost) {
      if (!confirmClick(f.discardButton, discardKey, "Teksten slettes. Klik igen", "Kassér")) return;
      f.finished = true;
      closeForm(f, "Teksten er kasseret");
      return;
    }
    if (!changed(f) && f.draftId === null) {
      cancelAutosave(f);
      f.finished = true;
      closeForm(f, "Vælg en besked");
      return;
    }
    if (!confirmClick(f.discardButton, discardKey, "Teksten slettes. Klik igen", "Kassér")) return;
    cancelAutosave(f);
    // A save already under way finishes first, so the draft it stores is the one deleted.
    f.finished = true;
    await f.saveQueue;
    if (f.draftId !== null) {
      try {
        await invokeCommand("delete_draft", { id: f.draftId });
      } catch (e) {
        f.finished = false;
        f.stateSpan.textContent = errorText(e);
        return;
      }
      f.draftId = null;
      closeForm(f, "Kladden er kasseret");
      command.loadList().catch(reportListError);
      return;
    }
    closeForm(f, "Kladden er kasseret");
  });
}

// Sending: the recipients checked, the mail handed over once, then the draft removed.
async function recipientsPass(f: Form): Promise<boolean> {
  const fields = [f.to, f.cc, f.bcc];
  const checks = await Promise.all(fields.map((field) => checkRecipientField(field)));
  const firstBad = checks.findIndex((ok) => !ok);
  if (firstBad < 0) return true;
  const field = fields[firstBad];
  field.label.classList.remove("hidden");
  if (field === f.bcc) f.bccButton.classList.add("hidden");
  field.input.focus();
  return false;
}

// The ticket of the status line's text about the last mail sent.
let sentStatus: number | null = null;

// What a send came to, as its answer or the back end's event tells it.
type SendOutcome = { ok: true; value: SendResult } | { ok: false; error: unknown };

// Drafts whose mail this page handed over and has no answer for yet: the back end's event of
// their outcome is left to that answer.
const ownSends = new Set<number>();

async function send(f: Form): Promise<void> {
  if (!state.currentAccount || f.sending || f.sendButton.disabled) return;
  if (f.maybeSent && !confirmClick(f.sendButton, f.resendKey, "Sendes en gang til? Klik igen", sendLabel(f))) return;
  f.sending = true;
  f.errorLine.classList.add("hidden");
  let handedOver = false;
  try {
    if (!(await recipientsPass(f))) return;
    const account = f.account;
    if (!account) {
      showError(f, "Vælg en afsenderkonto først.");
      return;
    }
    holdForm(f, true);
    // An earlier mail's "Mail sendt" must not stand beside what becomes of this one.
    if (sentStatus !== null) withdrawStatus(sentStatus);
    sentStatus = null;
    // The draft stores the mail as it is handed over: whoever opens it meanwhile sees that
    // mail, and the back end knows it by the draft's id.
    cancelAutosave(f);
    await saveNow(f, true);
    // Its draft went meanwhile (sent or deleted elsewhere): nothing is handed over.
    if (f.gone) return;
    const draftId = f.draftId;
    if (draftId !== null) ownSends.add(draftId);
    handedOver = true;
    let outcome: SendOutcome;
    try {
      const value = await invokeCommand<SendResult>("send_message", {
        accountId: account.id,
        to: f.to.input.value,
        cc: f.cc.input.value,
        bcc: f.bcc.input.value,
        subject: f.subject.input.value,
        body: f.body.value,
        inReplyTo: f.draft.inReplyTo,
        refs: f.draft.refs,
        attachments: [...f.paths],
        draftId,
      });
      outcome = { ok: true, value };
    } catch (error) {
      outcome = { ok: false, error };
    }
    await settleSend(f, draftId, outcome);
    if (draftId !== null) ownSends.delete(draftId);
  } finally {
    if (!handedOver) holdForm(f, false);
  }
}

// The outcome of a draft's send goes to where its mail is shown now: the form that sent it if
// that is still open, else the form the draft was opened in since, else the status line.
// `sender` is the form that handed it over (none when the back end tells of a send this page
// did not make, after a reload).
async function settleSend(sender: Form | null, draftId: number | null, outcome: SendOutcome): Promise<void> {
  // The program that took the mail answers no more: the form holds until it is known what the
  // program knows, never offering a plain Send meanwhile.
  if (!outcome.ok && connectionLost(outcome.error)) return settleCutOff(sender, draftId);
  const shown = sender && sender.form.isConnected ? sender : draftId !== null ? formShowing(draftId) : null;
  for (const g of [sender, shown]) if (g) holdForm(g, false);
  if (outcome.ok) return finishSent(sender, shown, draftId, outcome.value, "");
  if (deliveredWithoutCopy(outcome.error)) return finishSent(sender, shown, draftId, { saved_to_sent: false }, errorText(outcome.error));
  const e = outcome.error;
  if (asCommandError(e).detail === IN_FLIGHT_DETAIL) {
    if (shown) holdForm(shown, true);
    if (shown) showError(shown, errorText(e));
    else setStatus(errorText(e));
    return;
  }
  const owner = sender?.account ?? shown?.account;
  if (owner) command.recordLoginRefusal(owner.id, e);
  if (sender && !sender.finished) {
    cancelAutosave(sender);
    await saveNow(sender);
  }
  if (shown && shown.form.isConnected) {
    if (maybeSent(e)) markMaybeSent(shown, errorText(e));
    showError(shown, errorText(e));
  } else {
    const note = closedNote(draftId);
    const text = await notSentText(e, sender ? sender.draftId : draftId);
    setStatus(text);
    if (note?.isConnected) note.textContent = text;
  }
  // A drafts list shows where the mail stands.
  command.loadList().catch(reportListError);
}

// The reader's text left by Luk while the draft's mail was being sent, if it still stands.
function closedNote(draftId: number | null): HTMLElement | null {
  if (draftId === null) return null;
  return pageElements.reader.querySelector<HTMLElement>(`:scope > .empty[data-sending-draft="${draftId}"]`);
}

// A send whose answer was cut off with the link to the program: the draft is asked for where
// the mail stands, and told as the program knows it; a program that cannot be reached is said
// to be closed or started again, and the mail maybe sent.
async function settleCutOff(sender: Form | null, draftId: number | null): Promise<void> {
  const showing = (): Form | null => (sender && sender.form.isConnected ? sender : draftId !== null ? formShowing(draftId) : null);
  let draft: Draft | null | undefined;
  let lost = draftId === null;
  if (draftId !== null) {
    try {
      draft = await invokeCommand<Draft | null>("get_draft", { id: draftId });
    } catch (e) {
      lost = connectionLost(e);
    }
  }
  const shown = showing();
  const note = closedNote(draftId);
  const tell = (text: string) => {
    if (shown) return;
    setStatus(text);
    if (note?.isConnected) note.textContent = text;
  };
  if (draft && draft.sending) {
    // Still being sent by the program, which tells every page its outcome.
    if (shown) holdForm(shown, true);
    return;
  }
  if (shown) holdForm(shown, false);
  if (lost || draft === undefined) {
    const text = lost ? LOST_WHILE_SENDING : `Forbindelsen til Lunaro blev afbrudt, mens mailen blev sendt. ${MAYBE_CUT_OFF}`;
    if (shown) markLost(shown, text, lost);
    tell(text);
    return;
  }
  if (draft === null) {
    const gone = { class: "unknown", retryable: false, action: "Kladden findes ikke længere: mailen er sendt, eller kladden er slettet et andet sted.", detail: "" };
    if (shown) markGone(shown, gone);
    tell(`Forbindelsen til Lunaro blev afbrudt, mens mailen blev sendt. ${gone.action}`);
    command.loadList().catch(reportListError);
    return;
  }
  if (draft.maybe_sent) {
    const text = errorText(draft.maybe_sent);
    if (shown) markMaybeSent(shown, text);
    tell(`${text} Kladden ligger under Kladder.`);
  } else {
    const text = "Forbindelsen til Lunaro blev afbrudt, og mailen blev ikke sendt. Send den igen.";
    if (shown) showError(shown, text);
    tell(`${text} Kladden ligger under Kladder.`);
  }
  command.loadList().catch(reportListError);
}

const MAYBE_CUT_OFF = "Mailen er måske sendt. Se under Kladder, om kladden står som måske sendt, før du sender den igen.";

// The form of a mail whose program this page cannot reach: it says so, keeps the text for the
// user to copy, and neither saves nor sends any more (`forGood`) or asks first (else).
function markLost(f: Form, text: string, forGood: boolean): void {
  cancelAutosave(f);
  if (forGood) f.lost = true;
  f.maybeSent = true;
  f.sendButton.textContent = sendLabel(f);
  showError(f, text);
  setSendState(f);
}

// A held form whose own mail's answer is awaited says whether the page can reach the program.
function watchSendingLinks(): void {
  watchLink((linked) => {
    const f = shownForm;
    if (!f || !f.form.isConnected || !f.sending || f.draftId === null || !ownSends.has(f.draftId)) return;
    f.stateSpan.textContent = linked ? SENDING_NOTE : NO_ANSWER_NOTE;
  });
}

async function finishSent(sender: Form | null, shown: Form | null, draftId: number | null, result: SendResult, copyError: string): Promise<void> {
  for (const g of [sender, shown]) {
    if (!g) continue;
    cancelAutosave(g);
    g.finished = true;
  }
  // The back end removed the draft once the mail went out; the sender removes it again after its
  // own save queue, so that no save still under way brings it back.
  let cleanUpFailed = false;
  if (sender) {
    await sender.saveQueue;
    if (sender.draftId !== null) {
      try {
        await invokeCommand("delete_draft", { id: sender.draftId });
      } catch (e) {
        cleanUpFailed = true;
        setStatus(`Mailen er sendt, men kladden kunne ikke fjernes: ${errorText(e)}`);
      }
    }
    sender.draftId = null;
  }
  if (shown) shown.draftId = null;
  let text = result.saved_to_sent ? "Sendt. En kopi ligger i Sendt." : copyError !== "" ? "Sendt, men kopien kunne ikke gemmes i Sendt." : "Sendt.";
  if (cleanUpFailed) text += " Kladden kunne ikke fjernes og ligger stadig under Kladder.";
  if (shown && shown.form.isConnected) pageElements.reader.replaceChildren(makeElement("div", "empty", text));
  else {
    const note = closedNote(draftId);
    if (note) note.textContent = text;
  }
  // The store figures the reload ends with wait until the outcome has been read.
  const outcome = copyError !== "" ? `Mail sendt, men kopien kunne ikke gemmes: ${copyError}` : "Mail sendt";
  sentStatus = setStatus(outcome);
  command.loadList().catch(reportListError);
  setTimeout(() => command.refreshStats().catch(reportListError), STATS_AFTER_SEND_MS);
}

// The back end tells every page how a draft's send ended; a page that did not hand it over
// itself (reloaded since, say) shows it where the draft is shown, as the sender would have.
export function subscribeDraftSends(): void {
  watchSendingLinks();
  void listenEvent<{ draftId: number; ok: boolean; value?: SendResult; error?: unknown }>("draft-send-ended", ({ payload }) => {
    if (ownSends.has(payload.draftId)) return;
    const outcome: SendOutcome = payload.ok ? { ok: true, value: payload.value ?? { saved_to_sent: false } } : { ok: false, error: payload.error };
    settleSend(null, payload.draftId, outcome).catch(() => undefined);
  });
}

function wireSending(f: Form): void {
  f.form.addEventListener("submit", (e) => {
    e.preventDefault();
    void send(f);
  });
  f.form.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      void send(f);
    } else if (e.target instanceof HTMLInputElement) {
      // Enter in a one-line field must not send the mail.
      e.preventDefault();
    }
  });
}

function showForm(f: Form): void {
  f.form.append(f.fromLabel, f.to.label, f.cc.label, f.bcc.label, f.subject.label, f.body, f.chips, f.total, f.panel, f.actions, f.errorLine);
  const reader = pageElements.reader;
  reader.append(f.form);
  reader.scrollTop = 0;
  void refreshReport(f);
  if (f.draft.maybeSent !== undefined && f.draft.maybeSent !== null) markMaybeSent(f, errorText(f.draft.maybeSent));
  if (f.draft.sending || (f.draftId !== null && ownSends.has(f.draftId))) holdForm(f, true);
  if (f.draft.to !== "") f.body.focus();
  else f.to.input.focus();
}
