// The reader: one message, or every live message of a conversation, with sender blocks, the
// action row and the plain body; showing an unread message marks it read.
import { invokeCommand } from "../bridge";
import { errorText } from "../errors";
import type { MessageDetail, MessageItem } from "../types";
import { newThumbnailBudget, type ThumbnailBudget } from "./attachmentCache";
import { renderAttachments } from "./attachments";
import { avatarHue, formatListDate, formatLongDate, makeElement, senderInitials } from "./format";
import { fetchOriginal, showStoredHtml } from "./mailframe";
import { readerTurns } from "./guards";
import { command } from "./commands";
import { type DraftObject, forwardDraft, replyDraft } from "./drafts";
import { folderLabelById, inSortOrder, resetReader, selectRow, updateRowUnread } from "./panes";
import { actionSucceeded, pageElements, selectedMailbox, setStatus, state } from "./state";

export interface SenderInput {
  name: string;
  address: string;
  recipients: string;
  date: number | null;
  hasAttachments: boolean;
}

export function renderAvatar(name: string, address: string, small = false): HTMLElement {
  const avatar = makeElement("div", small ? "avatar avatar-small" : "avatar", senderInitials(name, address));
  avatar.style.background = `hsl(${avatarHue(address)} 42% 40%)`;
  avatar.setAttribute("aria-hidden", "true");
  return avatar;
}

export function renderSender(input: SenderInput, compact = false): HTMLElement {
  const block = makeElement("div", compact ? "sender compact" : "sender");
  block.append(renderAvatar(input.name, input.address, compact));
  const who = makeElement("div", "sender-who");
  let nameLine: string;
  if (compact) nameLine = input.name || input.address || "(ukendt afsender)";
  else if (input.name !== "") nameLine = `${input.name} <${input.address}>`;
  else nameLine = input.address || "(ukendt afsender)";
  who.append(makeElement("div", "sender-name", nameLine));
  if (!compact) {
    if (input.recipients.trim() !== "") who.append(makeElement("div", "sender-to", `Til: ${input.recipients}`));
    if (input.hasAttachments) who.append(makeElement("div", "sender-to", "📎 vedhæftninger hentes efter behov"));
  }
  block.append(who);
  block.append(makeElement("div", "sender-when", compact ? formatListDate(input.date) : formatLongDate(input.date)));
  return block;
}

function detailSender(m: MessageDetail): SenderInput {
  return { name: m.sender_name, address: m.sender_addr, recipients: m.to_addrs, date: m.date, hasAttachments: m.has_attachments };
}

function itemSender(m: MessageItem): SenderInput {
  return {
    name: m.sender === m.sender_addr ? "" : m.sender,
    address: m.sender_addr,
    recipients: m.recipient,
    date: m.timestamp,
    hasAttachments: m.has_attachments,
  };
}

function actionButton(text: string, action: string): HTMLButtonElement {
  const b = makeElement("button", "ghost", text);
  b.dataset.action = action;
  return b;
}

// Replies and forwards open the compose form with a draft made from the message.
function actionRow(m: MessageDetail, seenButton: HTMLButtonElement): HTMLElement {
  const row = makeElement("div", "reader-actions");
  const compose = (text: string, action: string, draft: () => DraftObject) => {
    const b = actionButton(text, action);
    b.addEventListener("click", () => command.openCompose(draft()));
    return b;
  };
  row.append(compose("Svar", "reply", () => replyDraft(m, false)), compose("Svar alle", "reply-all", () => replyDraft(m, true)));
  row.append(compose("Videresend", "forward", () => forwardDraft(m)), seenButton);
  const role = selectedMailbox()?.role ?? "";
  if (role !== "archive" && role !== "all") {
    const archive = actionButton("Arkivér", "archive");
    archive.addEventListener("click", () => void command.archiveMessage(m.id));
    row.append(archive);
  }
  const move = actionButton("Flyt til…", "move");
  move.setAttribute("aria-haspopup", "menu");
  move.addEventListener("click", (e) => {
    e.stopPropagation();
    command.showMoveMenu(move, m.id, m.account_id);
  });
  row.append(move);
  if (role === "trash") {
    const purge = actionButton("Slet permanent", "trash");
    purge.classList.add("danger");
    command.wirePurgeButton(purge, m.id);
    row.append(purge);
  } else {
    const trash = actionButton("Slet", "trash");
    trash.title = "Flytter til papirkurven";
    trash.addEventListener("click", () => void command.trashMessage(m.id));
    row.append(trash);
  }
  return row;
}

export async function renderMessage(
  container: HTMLElement,
  id: number,
  header = false,
  budget: ThumbnailBudget = newThumbnailBudget(),
): Promise<void> {
  const current = readerTurns.peek();
  const m = await invokeCommand<MessageDetail | null>("get_message", { id });
  if (m === null || !current() || !container.isConnected) return;
  container.replaceChildren();
  actionSucceeded();

  const seenButton = actionButton("Markér ulæst", "seen");
  let seen = m.seen;
  let chain: Promise<void> = Promise.resolve();
  const setSeen = (v: boolean) => {
    seen = v;
    updateRowUnread(m.id, v);
    seenButton.textContent = v ? "Markér ulæst" : "Markér læst";
    chain = chain.then(async () => {
      try {
        await invokeCommand("set_seen", { id: m.id, seen: v });
        await command.loadMailboxes();
      } catch (e) {
        setStatus(`Kunne ikke ændre læst-status: ${errorText(e)}`);
      }
    });
  };
  seenButton.addEventListener("click", () => setSeen(!seen));

  if (header) {
    container.append(makeElement("h2", undefined, m.subject !== "" ? m.subject : "(intet emne)"));
    container.append(renderSender(detailSender(m)));
  }
  container.append(actionRow(m, seenButton));
  const attachments = document.createElement("div");
  const plainBody = makeElement("div", "body", m.body !== "" ? m.body : "(ingen brødtekst)");
  container.append(attachments, plainBody);
  if (m.has_html) void showStoredHtml(m.id, plainBody);
  else if (!m.html_known) void fetchOriginal(m.id, m.account_id, plainBody);
  if (m.has_attachments) void renderAttachments(m.id, m.account_id, attachments, budget);

  if (m.seen) updateRowUnread(m.id, true);
  else setSeen(true);
}

export async function openMessage(id: number, lookUp = true): Promise<void> {
  const current = readerTurns.take();
  if (lookUp) {
    const m = await invokeCommand<MessageDetail | null>("get_message", { id });
    if (!current() || m === null) return;
    if (m.thread_id !== 0) {
      await openThread(m.thread_id, id);
      return;
    }
  }
  state.openMessageId = id;
  pageElements.reader.replaceChildren();
  await renderMessage(pageElements.reader, id, true);
  pageElements.reader.scrollTop = 0;
}

function renderThreadMessage(m: MessageItem, expanded: boolean, budget: ThumbnailBudget): HTMLElement {
  const wrap = makeElement("div", "thread-msg");
  wrap.dataset.id = String(m.id);
  const head = makeElement("button", "thread-msg-head");
  const body = makeElement("div", "thread-msg-body");
  let open = false;
  let rendered = false;
  const drawHead = () => {
    head.replaceChildren();
    head.setAttribute("aria-expanded", open ? "true" : "false");
    head.setAttribute("aria-label", open ? "Fold beskeden sammen" : "Fold beskeden ud");
    head.append(renderSender(itemSender(m), !open));
    if (m.mailbox_id !== state.selectedMailboxId) {
      const label = folderLabelById(m.mailbox_id);
      if (label !== "") head.append(makeElement("span", "row-folder", label));
    }
  };
  const setOpen = (v: boolean) => {
    open = v;
    wrap.classList.toggle("open", v);
    drawHead();
    if (v && !rendered) {
      rendered = true;
      void renderMessage(body, m.id, false, budget);
    }
  };
  head.addEventListener("click", () => setOpen(!open));
  wrap.append(head, body);
  setOpen(expanded);
  return wrap;
}

export async function openThread(threadId: number, messageId: number, child = false): Promise<void> {
  const current = readerTurns.take();
  selectRow(threadId, messageId, child);
  const messages = await invokeCommand<MessageItem[]>("thread_messages", { threadId });
  if (!current()) return;  // a later open owns the reader
  if (messages.length === 0) {
    resetReader("Samtalen er ikke her længere");
    return;
  }
  state.openThreadId = threadId;
  state.unseenInThread = new Set(messages.filter((m) => !m.seen).map((m) => m.id));
  if (messages.length === 1) {
    state.openMessageId = messages[0].id;
    pageElements.reader.replaceChildren();
    await renderMessage(pageElements.reader, messages[0].id, true);
    pageElements.reader.scrollTop = 0;
    return;
  }
  state.openMessageId = messageId;
  const reader = pageElements.reader;
  reader.replaceChildren();
  actionSucceeded();
  const newest = messages[messages.length - 1];
  reader.append(makeElement("h2", undefined, newest.subject !== "" ? newest.subject : "(intet emne)"));
  reader.append(makeElement("div", "meta", `${messages.length} beskeder i samtalen`));
  const budget = newThumbnailBudget();
  for (const m of inSortOrder(messages)) {
    reader.append(renderThreadMessage(m, !m.seen || m.id === messageId || m.id === newest.id, budget));
  }
  reader.scrollTop = 0;
  if (messageId !== newest.id) {
    const target = reader.querySelector<HTMLElement>(`.thread-msg[data-id="${messageId}"]`);
    if (target) target.scrollIntoView({ block: "nearest" });
  }
}

// After a mail action: the open conversation drawn again without the messages acted on.
export async function reloadThread(): Promise<void> {
  if (state.openThreadId === null) return;
  await openThread(state.openThreadId, state.openMessageId ?? 0, state.selectedMessageId !== null);
}
