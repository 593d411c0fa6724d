// Drafts made from messages: replies, forwards, follow-ups and new mail, with the signature
// block; pure functions over the page's state, used by every view that starts a mail.
import type { AccountInfo, MessageDetail } from "../types";
import { formatLongDate } from "./format";
import { accountById, state } from "./state";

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
  // As the back end knows the stored draft: its mail is being sent, or the answer of a send
  // that may have delivered it.
  sending?: boolean;
  maybeSent?: unknown;
}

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
  // A bounce signs with a name and no address: there is no one to answer, so To stays empty.
  const to = m.sender_addr === "" ? "" : m.sender_name !== "" ? `${displayName(m.sender_name)} <${m.sender_addr}>` : m.sender_addr;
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

