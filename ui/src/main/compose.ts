// The compose form: new mail, replies, forwards and continued drafts, drawn into the reader.
// Everything typed is kept as a local draft by an autosave; sending hands the mail to the back
// end and then removes the draft. Also the pure functions that turn a message into a draft.
import { invokeCommand, pickFiles } from "../bridge";
import { asCommandError, errorText } from "../errors";
import type { AccountInfo, AttachmentReport, MessageDetail, SendResult } from "../types";
import { formatLongDate, formatSize, makeElement } from "./format";
import { loadList, refreshStats, reportListError, resetReader, syncActiveDescendant } from "./list";
import { outdatePendingOpens } from "./reader";
import { Turns, confirmClick } from "./guards";
import { accountById, actionSucceeded, pageElements, setStatus, state } from "./state";

const SENT_COPY_FAILED = "kunne ikke gemme kopien i ";

// The back end's one form for "delivered, but its copy in Sent was not saved": the mail has gone
// out, so the form must not invite a second Send.
export function deliveredWithoutCopy(error: unknown): boolean {
  if (typeof error === "string") return error.startsWith(SENT_COPY_FAILED);
  const e = asCommandError(error);
  return e.detail.startsWith(SENT_COPY_FAILED) || e.action.startsWith(SENT_COPY_FAILED);
}

export interface DraftObject {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  inReplyTo: string;
  refs: string;
  // The account the mail is sent from; when given, the From selector is locked to it.
  accountId?: number;
  // The stored draft being continued.
  id?: number | null;
  attachments?: string[];
}

const AUTOSAVE_MS = 1200;
// Each form is its own target for "Kassér".
let formCount = 0;
const STATS_AFTER_SEND_MS = 3000;

// ---------------------------------------------------------------------------------------------
// Drafts made from messages

// Cuts a recipient field at commas outside double quotes; a backslash keeps the next character.
export function splitAddressList(text: string): string[] {
  const pieces: string[] = [];
  let piece = "";
  let quoted = false;
  const chars = Array.from(text);
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (c === "\\") {
      piece += c;
      if (i + 1 < chars.length) piece += chars[++i];
    } else if (c === '"') {
      piece += c;
      quoted = !quoted;
    } else if (c === "," && !quoted) {
      pieces.push(piece);
      piece = "";
    } else {
      piece += c;
    }
  }
  pieces.push(piece);
  return pieces.map((p) => p.trim()).filter((p) => p !== "");
}

// The address a piece names: its bracketed address when it ends in one, else the whole piece.
export function addressKey(piece: string): string {
  const m = /<([^<>]*)>\s*$/.exec(piece);
  return (m ? m[1] : piece).trim().toLowerCase();
}

const REPLY_PREFIX = /^\s*(?:re|sv|svar|fwd|fw|vs)\s*:\s*/i;

export function stripReplyPrefixes(subject: string): string {
  let s = subject;
  for (;;) {
    const m = REPLY_PREFIX.exec(s);
    if (!m || m[0].length === 0) break;
    s = s.slice(m[0].length);
  }
  return s.trim();
}

type QuotedMessage = Pick<MessageDetail, "date" | "sender_name" | "sender_addr" | "body">;

export function quoteMessage(m: QuotedMessage): string {
  const when = m.date === null || m.date === undefined || m.date === 0 ? "ukendt tidspunkt" : formatLongDate(m.date);
  const who = m.sender_name || m.sender_addr || "ukendt afsender";
  const lines = m.body.split("\n").map((l) => `> ${l}`);
  return `\n\nDen ${when} skrev ${who}:\n${lines.join("\n")}\n`;
}

function currentSignature(): string {
  return state.currentAccount?.signature ?? "";
}

export function signatureBlock(signature: string | null | undefined = currentSignature()): string {
  if (signature === null || signature === undefined || signature.trim() === "") return "";
  return `\n\n-- \n${signature.trim()}`;
}

export function withSignature(text: string, signature: string | null | undefined = currentSignature()): string {
  return signatureBlock(signature) + text;
}

type SourceMessage = Pick<
  MessageDetail,
  "account_id" | "sender_name" | "sender_addr" | "to_addrs" | "cc_addrs" | "subject" | "date" | "body" | "message_id" | "refs"
>;

function sendingAccountOf(m: SourceMessage): AccountInfo | null {
  return accountById(m.account_id) ?? state.currentAccount;
}

function withoutKeys(field: string, keys: string[]): string[] {
  return splitAddressList(field).filter((p) => !keys.includes(addressKey(p)));
}

function answerSubject(prefix: string, subject: string): string {
  const stripped = stripReplyPrefixes(subject);
  return prefix + (stripped !== "" ? stripped : "(intet emne)");
}

// A display name with a comma or another special character ("Hansen, Peter") stands in
// quotes, or the field would split at it and the answer could not be sent.
export function displayName(name: string): string {
  if (!/[(),:;<>@[\]"\\]/.test(name)) return name;
  return `"${name.replace(/["\\]/g, (c) => `\\${c}`)}"`;
}

export function replyDraft(m: SourceMessage, replyAll: boolean): DraftObject {
  const account = sendingAccountOf(m);
  const to = m.sender_name !== "" ? `${displayName(m.sender_name)} <${m.sender_addr}>` : m.sender_addr;
  let cc = "";
  if (replyAll) {
    const keys = [m.sender_addr.toLowerCase()];
    if (account) keys.push(account.email.toLowerCase());
    cc = [...withoutKeys(m.to_addrs, keys), ...withoutKeys(m.cc_addrs ?? "", keys)].join(", ");
  }
  return {
    to,
    cc,
    bcc: "",
    subject: answerSubject("Re: ", m.subject),
    body: withSignature(quoteMessage(m), account?.signature ?? ""),
    inReplyTo: m.message_id ?? "",
    refs: m.refs ?? "",
    accountId: m.account_id,
  };
}

// For a mail the user sent: the same recipients again, without the user's own address.
export function followUpDraft(m: SourceMessage): DraftObject {
  const account = sendingAccountOf(m);
  const keys = account ? [account.email.toLowerCase()] : [];
  const reply = replyDraft(m, false);
  return {
    ...reply,
    to: withoutKeys(m.to_addrs, keys).join(", "),
    cc: withoutKeys(m.cc_addrs ?? "", keys).join(", "),
    bcc: "",
  };
}

export function forwardDraft(m: SourceMessage): DraftObject {
  const account = sendingAccountOf(m);
  return {
    to: "",
    cc: "",
    bcc: "",
    subject: answerSubject("Fwd: ", m.subject),
    body: withSignature(quoteMessage(m), account?.signature ?? ""),
    inReplyTo: "",
    refs: "",
    accountId: m.account_id,
  };
}

// A new mail from the current account: empty fields and the account's signature block.
export function newMailDraft(): DraftObject {
  return { to: "", cc: "", bcc: "", subject: "", body: withSignature(""), inReplyTo: "", refs: "" };
}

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

// Replaces the first occurrence of one signature block by another; with no old block, appends
// the new one unless the text already holds it. Null when nothing changes.
export function swapSignatureBlock(body: string, oldBlock: string, newBlock: string): string | null {
  if (oldBlock !== "" && body.includes(oldBlock)) {
    const at = body.indexOf(oldBlock);
    return body.slice(0, at) + newBlock + body.slice(at + oldBlock.length);
  }
  if (oldBlock === "" && newBlock !== "" && !body.includes(newBlock)) return body + newBlock;
  return null;
}

// ---------------------------------------------------------------------------------------------
// The form

export function openCompose(draft: DraftObject): void {
  // A message still loading must not replace the form once its answer comes.
  outdatePendingOpens();
  state.openMessageId = null;
  for (const row of pageElements.list.querySelectorAll<HTMLElement>("[data-key]")) row.setAttribute("aria-selected", "false");
  syncActiveDescendant();
  const reader = pageElements.reader;
  reader.replaceChildren();
  actionSucceeded();

  const form = makeElement("form", "compose");
  form.noValidate = true;
  let account: AccountInfo | null =
    accountById(draft.accountId ?? state.currentAccount?.id ?? -1) ?? state.currentAccount ?? null;
  let draftId: number | null = draft.id ?? null;
  const paths: string[] = [...(draft.attachments ?? [])];
  let report: AttachmentReport | null = null;
  let overLimit = false;
  let autosaveTimer: ReturnType<typeof setTimeout> | null = null;
  let saveQueue: Promise<void> = Promise.resolve();
  // Set once the mail is sent or the draft thrown away: saves not yet begun then store nothing.
  let finished = false;
  let sending = false;
  const reportTurns = new Turns();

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

  const chips = makeElement("div", "chips");
  const total = makeElement("p", "attach-total hidden");
  const stateSpan = makeElement("span", "compose-state");

  const joinedPaths = () => paths.join("\n");
  const snapshot = [to.input.value, cc.input.value, bcc.input.value, subject.input.value, body.value, joinedPaths()];
  const current = () => [to.input.value, cc.input.value, bcc.input.value, subject.input.value, body.value, joinedPaths()];
  const changed = () => current().some((v, i) => v !== snapshot[i]);

  // Actions
  const sendButton = button("Send", undefined, "submit");
  const attachButton = button("Vedhæft", "ghost");
  const signatureButton = button("Signatur", "ghost");
  const closeButton = button("Luk", "ghost");
  closeButton.dataset.action = "close";
  const discardButton = button("Kassér", "ghost danger");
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
  const errorLine = makeElement("p", "error hidden");

  const writeNote = () => {
    signatureNote.textContent = account
      ? `Sættes under nye mails fra ${account.email}. Den, der allerede står i teksten, kan rettes eller slettes frit.`
      : "";
  };
  writeNote();

  // Saving
  const cancelAutosave = () => {
    if (autosaveTimer !== null) clearTimeout(autosaveTimer);
    autosaveTimer = null;
  };
  // Whether the last save stored what the form holds (a failed one must keep the form open).
  let lastSaveFailed = false;
  const saveOnce = async () => {
    if (finished || !account) return;
    if (!changed() && draftId === null) return;
    try {
      const id = await invokeCommand<number>("save_draft", {
        draft: {
          id: draftId,
          account_id: account.id,
          to_addrs: to.input.value,
          cc_addrs: cc.input.value,
          bcc_addrs: bcc.input.value,
          subject: subject.input.value,
          body: body.value,
          in_reply_to: draft.inReplyTo,
          refs: draft.refs,
          attachments: [...paths],
        },
      });
      draftId = id;
      lastSaveFailed = false;
      stateSpan.textContent = `Gemt ${timeOfDay()}`;
    } catch (e) {
      lastSaveFailed = true;
      stateSpan.textContent = `Kunne ikke gemme kladden: ${errorText(e)}`;
    }
  };
  const saveNow = (): Promise<void> => {
    saveQueue = saveQueue.then(saveOnce, saveOnce);
    return saveQueue;
  };
  const scheduleAutosave = () => {
    stateSpan.textContent = "Skriver…";
    cancelAutosave();
    autosaveTimer = setTimeout(() => {
      autosaveTimer = null;
      void saveNow();
    }, AUTOSAVE_MS);
  };

  for (const f of [to, cc, bcc, subject]) f.input.addEventListener("input", scheduleAutosave);
  body.addEventListener("input", scheduleAutosave);
  for (const f of [to, cc, bcc]) {
    f.input.addEventListener("input", () => f.warn(""));
    f.input.addEventListener("blur", () => void checkRecipientField(f));
  }

  // Attachments
  const setSendState = () => {
    sendButton.disabled = overLimit || sending;
    if (overLimit) sendButton.title = "Vedhæftningerne er over grænsen";
    else sendButton.removeAttribute("title");
  };
  const drawAttachments = () => {
    chips.replaceChildren();
    for (const path of paths) {
      const entry = report?.files.find((f) => f.path === path);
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
      remove.addEventListener("click", () => {
        const at = paths.indexOf(path);
        if (at >= 0) paths.splice(at, 1);
        void refreshReport().then(scheduleAutosave);
      });
      chip.append(nameSpan, size, remove);
      chips.append(chip);
    }
    total.classList.toggle("hidden", report === null);
    total.classList.remove("over");
    total.textContent = "";
    if (report) {
      const n = report.files.length;
      const count = `${n} ${n === 1 ? "fil" : "filer"}`;
      const missing = report.files.filter((f) => f.missing);
      if (report.total > report.limit) {
        total.classList.add("over");
        total.textContent = `${count} · ${formatSize(report.total)} — over grænsen på ${formatSize(report.limit)}. Fjern noget, eller send et link i stedet.`;
      } else if (missing.length > 0) {
        total.classList.add("over");
        total.textContent = `${missing.map((f) => f.name).join(", ")} findes ikke længere. Fjern ${missing.length === 1 ? "den" : "dem"}, eller vælg filen igen.`;
      } else {
        total.textContent = `${count} · ${formatSize(report.total)} af ${formatSize(report.limit)}`;
      }
    }
    setSendState();
  };
  // Only the answer for the newest list of paths is drawn.
  const refreshReport = async () => {
    const current = reportTurns.take();
    let next: AttachmentReport | null = null;
    if (paths.length > 0) {
      try {
        next = await invokeCommand<AttachmentReport>("attachment_report", { paths: [...paths] });
      } catch (e) {
        if (!current()) return;
        showError(errorText(e));
        return;
      }
    }
    if (!current()) return;
    report = next;
    overLimit = report !== null && report.total > report.limit;
    drawAttachments();
  };
  attachButton.addEventListener("click", async () => {
    let picked: string | string[] | null;
    try {
      picked = await pickFiles({ multiple: true });
    } catch (e) {
      showError(errorText(e));
      return;
    }
    if (picked === null) return;
    const list = Array.isArray(picked) ? picked : [picked];
    let added = false;
    for (const p of list) {
      if (typeof p === "string" && p !== "" && !paths.includes(p)) {
        paths.push(p);
        added = true;
      }
    }
    if (!added) return;
    await refreshReport();
    scheduleAutosave();
  });

  // Signature
  const showError = (text: string) => {
    errorLine.textContent = text;
    errorLine.classList.remove("hidden");
  };
  const replaceSignature = (oldBlock: string, newBlock: string) => {
    const next = swapSignatureBlock(body.value, oldBlock, newBlock);
    if (next === null) return;
    body.value = next;
    scheduleAutosave();
  };
  signatureButton.addEventListener("click", () => {
    if (!panel.classList.contains("hidden")) {
      panel.classList.add("hidden");
      return;
    }
    writeNote();
    signatureText.value = account?.signature ?? "";
    panel.classList.remove("hidden");
    signatureText.focus();
  });
  cancelSignatureButton.addEventListener("click", () => panel.classList.add("hidden"));
  saveSignatureButton.addEventListener("click", async () => {
    const owner = account;
    if (!owner) return;
    const text = signatureText.value;
    try {
      await invokeCommand("set_signature", { accountId: owner.id, signature: text });
    } catch (e) {
      signatureNote.textContent = errorText(e);
      return;
    }
    const oldBlock = signatureBlock(owner.signature);
    for (const a of [...state.accountList, state.currentAccount, owner]) if (a && a.id === owner.id) a.signature = text;
    panel.classList.add("hidden");
    replaceSignature(oldBlock, signatureBlock(text));
    setStatus(text.trim() === "" ? "Signaturen er slået fra" : "Signaturen er gemt");
  });
  fromSelect.addEventListener("change", () => {
    const next = accountById(Number(fromSelect.value));
    if (!next) return;
    const oldBlock = signatureBlock(account?.signature ?? "");
    account = next;
    replaceSignature(oldBlock, signatureBlock(next.signature));
    writeNote();
    scheduleAutosave();
  });

  // Closing
  const close = (text: string) => {
    if (form.isConnected) resetReader(text);
  };
  closeButton.addEventListener("click", async () => {
    cancelAutosave();
    await saveNow();
    if (lastSaveFailed) {
      // Nothing typed may be lost: the form stays, saying why it could not close.
      showError(`Kladden kunne ikke gemmes, så formularen bliver stående. ${stateSpan.textContent ?? ""}`.trim());
      return;
    }
    finished = true;
    close(draftId === null ? "Vælg en besked" : "Kladden er gemt");
    loadList().catch(reportListError);
  });
  const discardKey = `discard:${++formCount}`;
  discardButton.addEventListener("click", async () => {
    if (!changed() && draftId === null) {
      cancelAutosave();
      finished = true;
      close("Vælg en besked");
      return;
    }
    if (!confirmClick(discardButton, discardKey, "Teksten slettes. Klik igen", "Kassér")) return;
    cancelAutosave();
    // A save already under way finishes first, so the draft it stores is the one deleted.
    finished = true;
    await saveQueue;
    if (draftId !== null) {
      try {
        await invokeCommand("delete_draft", { id: draftId });
      } catch (e) {
        finished = false;
        stateSpan.textContent = errorText(e);
        return;
      }
      draftId = null;
      close("Kladden er kasseret");
      loadList().catch(reportListError);
      return;
    }
    close("Kladden er kasseret");
  });

  // Sending
  const send = async () => {
    if (!state.currentAccount || sending || sendButton.disabled) return;
    sending = true;
    errorLine.classList.add("hidden");
    try {
      const checks = await Promise.all([to, cc, bcc].map((f) => checkRecipientField(f)));
      const firstBad = checks.findIndex((ok) => !ok);
      if (firstBad >= 0) {
        const field = [to, cc, bcc][firstBad];
        field.label.classList.remove("hidden");
        if (field === bcc) bccButton.classList.add("hidden");
        field.input.focus();
        return;
      }
      if (!account) {
        showError("Vælg en afsenderkonto først.");
        return;
      }
      sendButton.disabled = true;
      sendButton.textContent = "Sender…";
      let result: SendResult;
      let copyError = "";
      try {
        result = await invokeCommand<SendResult>("send_message", {
          accountId: account.id,
          to: to.input.value,
          cc: cc.input.value,
          bcc: bcc.input.value,
          subject: subject.input.value,
          body: body.value,
          inReplyTo: draft.inReplyTo,
          refs: draft.refs,
          attachments: [...paths],
        });
      } catch (e) {
        // The mail has gone out when only its copy in Sent failed: the form must not invite a
        // second Send, which would deliver it twice.
        if (!deliveredWithoutCopy(e)) {
          cancelAutosave();
          await saveNow();
          if (form.isConnected) showError(errorText(e));
          // Closed while "Sender…" showed: the status line is the only place left to say it.
          else setStatus(`Mailen blev ikke sendt: ${errorText(e)} Kladden ligger under Kladder.`);
          return;
        }
        copyError = errorText(e);
        result = { saved_to_sent: false };
      }
      cancelAutosave();
      finished = true;
      await saveQueue;
      let cleanUpFailed = false;
      if (draftId !== null) {
        try {
          await invokeCommand("delete_draft", { id: draftId });
        } catch (e) {
          cleanUpFailed = true;
          setStatus(`Mailen er sendt, men kladden kunne ikke fjernes: ${errorText(e)}`);
        }
      }
      draftId = null;
      if (form.isConnected) {
        let text = result.saved_to_sent ? "Sendt. En kopi ligger i Sendt." : copyError !== "" ? "Sendt, men kopien kunne ikke gemmes i Sendt." : "Sendt.";
        if (cleanUpFailed) text += " Kladden kunne ikke fjernes og ligger stadig under Kladder.";
        reader.replaceChildren(makeElement("div", "empty", text));
      }
      // The reload ends by writing the store figures; the outcome is written again after it,
      // so it stands until the figures come back later.
      const outcome = copyError !== "" ? `Mail sendt, men kopien kunne ikke gemmes: ${copyError}` : "Mail sendt";
      setStatus(outcome);
      loadList().then(() => setStatus(outcome), reportListError);
      setTimeout(() => refreshStats().catch(reportListError), STATS_AFTER_SEND_MS);
    } finally {
      sending = false;
      sendButton.textContent = "Send";
      setSendState();
    }
  };
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    void send();
  });
  form.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      void send();
    } else if (e.target instanceof HTMLInputElement) {
      // Enter in a one-line field must not send the mail.
      e.preventDefault();
    }
  });

  form.append(fromLabel, to.label, cc.label, bcc.label, subject.label, body, chips, total, panel, actions, errorLine);
  reader.append(form);
  reader.scrollTop = 0;
  void refreshReport();
  if (draft.to !== "") body.focus();
  else to.input.focus();
}
