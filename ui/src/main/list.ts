// The message list: conversations or messages of the shown folders, drafts, search hits, the
// selection, and the store figures in the status line.
import { invokeCommand } from "../bridge";
import type { Draft, DraftSummary, MessageItem, MessageSummary, Stats, ThreadSummary } from "../types";
import { appendMarkedText, formatCount, formatListDate, formatSize, localPart, makeElement, searchStatusText } from "./format";
import { columnTurns, readerTurns } from "./guards";
import { command } from "./commands";
import { folderLabelById, markSelected, reportListError, resetReader, selectRow, threadMessagesInOrder } from "./panes";

// Kept here for callers that know these as the list's own.
export { reportListError, resetReader };
import { accountById, accountOfMailbox, pageElements, selectedMailbox, setStatus, shownMailboxIds, state, storePref } from "./state";
import type { StatusRank } from "./status";

export interface ListRow {
  key: number;
  sender: string;
  date: number | null;
  mailboxId: number;
  accountId?: number;
  subject: string;
  hasAttachments: boolean;
  snippet?: string;
  preview: string | null;
  unread: boolean;
  count: number;
  child?: boolean;
  latest?: boolean;
  draft?: boolean;
  // Where a draft's mail stands, beside its date.
  note?: string;
  twisty?: { expanded: boolean; toggle: (button: HTMLButtonElement) => void };
  open: () => void;
}

let listContentKey = "";

function contentKey(): string {
  const shown = state.unifiedMode ? "null" : state.selectedMailboxId === null ? "null" : String(state.selectedMailboxId);
  return [shown, pageElements.search.value.trim(), state.listMode].join(":");
}

// One top-level element of the list (a row, or a conversation's group) as the draw knows it:
// `data` holds everything it is drawn from, `build` draws it anew.
interface ListEntry {
  id: string;
  data: string;
  build: () => HTMLElement;
}

interface DrawnEntry {
  data: string;
  look: string;
  el: HTMLElement;
}

// The last draw. A reload of the same content keeps every element whose data and look are
// unchanged where it stands, so only the rows that came or went are built, styled and laid out.
let drawnContext = "";
let drawnEntries = new Map<string, DrawnEntry>();
let drawnElements: HTMLElement[] = [];

// What every row reads besides its own data; when any of it changes, every row is drawn anew.
function drawContext(key: string): string {
  return JSON.stringify([
    key,
    state.sortOrder,
    state.selectedMailboxId,
    state.unifiedMode,
    state.currentAccount ? state.currentAccount.id : null,
    state.accountList.map((a) => [a.id, a.email]),
    state.mailboxList.map((m) => [m.id, folderLabelById(m.id)]),
    new Date().toDateString(), // a row's date reads as a time today only
  ]);
}

// The classes of an element and its rows: changed by what the page did to them since the draw
// (a message marked read, a conversation folded out).
function lookOf(el: HTMLElement): string {
  let look = el.className;
  for (const row of el.getElementsByClassName("row")) look += `|${row.className}`;
  return look;
}

function stillShown(): boolean {
  const children = pageElements.list.children;
  if (children.length !== drawnElements.length) return false;
  for (let i = 0; i < drawnElements.length; i++) if (children[i] !== drawnElements[i]) return false;
  return true;
}

// A kept element's rows take the selection as it is now; a group holds its rows as children.
function markSelection(el: HTMLElement): void {
  const rows = el.classList.contains("group") ? el.children : [el];
  for (const row of rows) {
    if (!(row instanceof HTMLElement)) continue;
    if (row.dataset.message !== undefined) markSelected(row, Number(row.dataset.message) === state.selectedMessageId);
    else if (row.dataset.key !== undefined) markSelected(row, Number(row.dataset.key) === state.selectedKey);
  }
}

// Puts the elements in the list in this order, moving none that already stands in its place.
function placeInList(elements: HTMLElement[]): void {
  const list = pageElements.list;
  const keep = new Set<Element>(elements);
  for (const child of Array.from(list.children)) if (!keep.has(child)) child.remove();
  let cursor = list.firstElementChild;
  for (const el of elements) {
    if (el === cursor) cursor = cursor.nextElementSibling;
    else list.insertBefore(el, cursor);
  }
}

function drawList(entries: ListEntry[], emptyText: string): void {
  const key = contentKey();
  const context = drawContext(key);
  const reuse = key === listContentKey && context === drawnContext && stillShown();
  pageElements.list.classList.toggle("fresh", key !== listContentKey);
  listContentKey = key;
  drawnContext = context;
  const next = new Map<string, DrawnEntry>();
  const elements: HTMLElement[] = [];
  for (const entry of entries) {
    const old = reuse ? drawnEntries.get(entry.id) : undefined;
    let drawn: DrawnEntry;
    if (old && !next.has(entry.id) && old.data === entry.data && old.look === lookOf(old.el)) {
      markSelection(old.el);
      drawn = old;
    } else {
      const el = entry.build();
      drawn = { data: entry.data, look: lookOf(el), el };
    }
    next.set(entry.id, drawn);
    elements.push(drawn.el);
  }
  drawnEntries = next;
  drawnElements = elements;
  if (elements.length === 0) {
    pageElements.list.replaceChildren(makeElement("div", "list-empty", emptyText));
    drawnElements = [];
  } else if (reuse) {
    placeInList(elements);
  } else {
    const fragment = document.createDocumentFragment();
    fragment.append(...elements);
    pageElements.list.replaceChildren(fragment);
  }
}

export function renderRow(row: ListRow): HTMLElement {
  const el = makeElement("div", "row");
  if (row.unread) el.classList.add("unread");
  if (row.child) el.classList.add("child");
  if (row.draft) el.classList.add("draft");
  el.setAttribute("role", "option");
  if (row.child) {
    el.dataset.message = String(row.key);
    el.id = `row-m${row.key}`;
    el.setAttribute("aria-selected", row.key === state.selectedMessageId ? "true" : "false");
  } else {
    el.dataset.key = String(row.key);
    el.id = `row-t${row.key}`;
    el.setAttribute("aria-selected", row.key === state.selectedKey ? "true" : "false");
  }

  const top = makeElement("div", "row-top");
  top.append(makeElement("span", "row-from", row.sender !== "" ? row.sender : "(ukendt afsender)"));
  if (row.count > 1) {
    const count = makeElement("span", "row-count", String(row.count));
    count.title = `${row.count} beskeder i samtalen`;
    top.append(count);
  }
  if (state.accountList.length >= 2) {
    const account = row.accountId !== undefined ? accountById(row.accountId) : accountOfMailbox(row.mailboxId);
    if (account && (state.unifiedMode || !state.currentAccount || account.id !== state.currentAccount.id)) {
      const badge = makeElement("span", "row-account", localPart(account.email));
      badge.title = account.email;
      top.append(badge);
    }
  }
  if (!state.unifiedMode && row.mailboxId !== state.selectedMailboxId) {
    const label = folderLabelById(row.mailboxId);
    if (label !== "") top.append(makeElement("span", "row-folder", label));
  }
  if (row.latest) top.append(makeElement("span", "row-latest", "Nyeste"));
  if (row.note) top.append(makeElement("span", "row-latest row-note", row.note));
  top.append(makeElement("span", "row-date", formatListDate(row.date)));

  const subject = makeElement("div", "row-subject", row.subject !== "" ? row.subject : "(intet emne)");
  if (row.hasAttachments) subject.append(makeElement("span", "clip", " 📎"));
  const lines: HTMLElement[] = [top, subject];
  if (row.snippet !== undefined && row.snippet !== "") {
    const snippet = makeElement("div", "row-snippet");
    appendMarkedText(snippet, row.snippet);
    lines.push(snippet);
  } else if (row.snippet === undefined && row.preview) {
    lines.push(makeElement("div", "row-snippet", row.preview));
  }

  if (row.twisty || (state.listMode === "threads" && !row.child)) {
    el.classList.add("has-twisty");
    if (row.twisty) {
      const t = row.twisty;
      const button = makeElement("button", "twisty", "▶");
      button.setAttribute("aria-expanded", t.expanded ? "true" : "false");
      button.setAttribute("aria-label", t.expanded ? "Fold sammen" : "Fold ud");
      button.addEventListener("click", (e) => {
        e.stopPropagation();
        t.toggle(button);
      });
      el.append(button);
    } else {
      el.append(makeElement("span", "twisty-spacer"));
    }
    const main = makeElement("div", "row-main");
    main.append(...lines);
    el.append(main);
  } else {
    el.append(...lines);
  }
  el.addEventListener("click", () => row.open());
  return el;
}

function messageRow(m: MessageItem): ListRow {
  return {
    key: m.id,
    sender: m.sender,
    date: m.timestamp,
    mailboxId: m.mailbox_id,
    subject: m.subject,
    hasAttachments: m.has_attachments,
    preview: m.preview,
    unread: !m.seen,
    count: 1,
    open: () => void command.openMessage(m.id),
  };
}

// A row's entry: its data is the row description without its open action.
function rowEntry(row: ListRow): ListEntry {
  const { open: _open, ...data } = row;
  return { id: `${row.draft ? "d" : "r"}${row.key}`, data: JSON.stringify(data), build: () => renderRow(row) };
}

function renderMessageRows(rows: ListRow[], emptyText: string, drafts: ListRow[]): void {
  drawList([...drafts, ...rows].map(rowEntry), emptyText);
}

function fillThreadGroup(group: HTMLElement, thread: ThreadSummary): void {
  const head = group.firstElementChild;
  group.replaceChildren(...(head ? [head] : []));
  const expanded = state.expandedThreads.has(thread.id);
  group.classList.toggle("expanded", expanded);
  if (!expanded) return;
  const newest = thread.messages[thread.messages.length - 1];
  for (const m of threadMessagesInOrder(thread)) group.append(renderChildRow(thread, m, newest && m.id === newest.id));
}

function renderChildRow(thread: ThreadSummary, m: MessageItem, latest: boolean): HTMLElement {
  return renderRow({
    key: m.id,
    sender: m.sender,
    date: m.timestamp,
    mailboxId: m.mailbox_id,
    subject: m.subject,
    hasAttachments: m.has_attachments,
    preview: m.preview,
    unread: !m.seen,
    count: 1,
    child: true,
    latest,
    open: () => void command.openThread(thread.id, m.id, true),
  });
}

function renderThreadRows(threads: ThreadSummary[], emptyText: string, drafts: ListRow[]): void {
  const entries = drafts.map(rowEntry);
  for (const thread of threads) {
    entries.push({
      id: `t${thread.id}`,
      data: JSON.stringify([thread, state.expandedThreads.has(thread.id)]),
      build: () => renderThreadGroup(thread),
    });
  }
  drawList(entries, emptyText);
}

function renderThreadGroup(thread: ThreadSummary): HTMLElement {
  const group = makeElement("div", "group");
  group.dataset.thread = String(thread.id);
  group.setAttribute("role", "group");
  group.setAttribute("aria-label", thread.subject !== "" ? thread.subject : "(intet emne)");
  const newest = thread.messages[thread.messages.length - 1];
  const head: ListRow = {
    key: thread.id,
    sender: thread.participants.join("; "),
    date: thread.last_updated,
    mailboxId: newest ? newest.mailbox_id : (state.selectedMailboxId ?? -1),
    subject: thread.subject,
    hasAttachments: thread.has_attachments,
    preview: newest ? newest.preview : null,
    unread: thread.unread > 0,
    count: thread.messages.length,
    open: () => void command.openThread(thread.id, newest ? newest.id : 0),
  };
  if (thread.messages.length > 1) {
    head.twisty = {
      expanded: state.expandedThreads.has(thread.id),
      toggle: (button) => {
        if (state.expandedThreads.has(thread.id)) state.expandedThreads.delete(thread.id);
        else state.expandedThreads.add(thread.id);
        const expanded = state.expandedThreads.has(thread.id);
        fillThreadGroup(group, thread);
        button.setAttribute("aria-expanded", expanded ? "true" : "false");
        button.setAttribute("aria-label", expanded ? "Fold sammen" : "Fold ud");
      },
    };
  }
  group.append(renderRow(head));
  fillThreadGroup(group, thread);
  return group;
}

function draftRows(drafts: DraftSummary[]): ListRow[] {
  return drafts.map((d) => ({
    key: -d.id,
    sender: d.to_addrs.trim() !== "" ? `Til: ${d.to_addrs}` : "(ingen modtager)",
    date: d.updated_at,
    mailboxId: state.selectedMailboxId ?? -1,
    accountId: d.account_id,
    subject: d.subject,
    hasAttachments: d.has_attachments,
    preview: d.preview,
    unread: false,
    count: 1,
    draft: true,
    ...(d.sending ? { note: "Sendes" } : d.maybe_sent ? { note: "Måske sendt" } : {}),
    open: () => void openDraft(d.id),
  }));
}

export async function openDraft(id: number): Promise<void> {
  const current = readerTurns.take();
  const draft = await invokeCommand<Draft | null>("get_draft", { id });
  if (!current()) return;  // the user opened something else meanwhile
  if (draft === null) {
    await loadList();
    setStatus("Kladden findes ikke længere");
    return;
  }
  command.openCompose({
    id: draft.id,
    to: draft.to_addrs,
    cc: draft.cc_addrs,
    bcc: draft.bcc_addrs,
    subject: draft.subject,
    body: draft.body,
    inReplyTo: draft.in_reply_to,
    refs: draft.refs,
    attachments: draft.attachments,
    sending: draft.sending,
    maybeSent: draft.maybe_sent,
  });
  // After the form clears the list's selection, so the draft's own row stays marked.
  selectRow(-id, -id);
}

async function loadFolderDrafts(): Promise<ListRow[]> {
  const folder = selectedMailbox();
  if (state.unifiedMode || !state.currentAccount || !folder || folder.role !== "drafts") return [];
  const drafts = await invokeCommand<DraftSummary[]>("list_drafts", { accountId: state.currentAccount.id });
  return draftRows(drafts);
}

export async function loadList(): Promise<void> {
  if (state.focusMode) {
    await command.renderFocusList();
    return;
  }
  const ids = shownMailboxIds();
  if (ids.length === 0) return;
  // A newer list, a search or the Focus view taking the column outdates this one.
  const current = columnTurns.take();
  const single = !state.unifiedMode ? selectedMailbox() : null;
  const emptyText = single && !single.synced ? "Mappen er ikke hentet endnu." : "Ingen post her. Tryk Synkronisér.";
  const args = { mailboxIds: ids, limit: 300, offset: 0, newestFirst: state.sortOrder === "newest" };
  const drafts = await loadFolderDrafts();
  if (state.groupThreads) {
    const threads = await invokeCommand<ThreadSummary[]>("list_threads", args);
    if (!current() || state.focusMode) return;
    state.listMode = "threads";
    renderThreadRows(threads, emptyText, drafts);
  } else {
    const messages = await invokeCommand<MessageItem[]>("list_mailbox_messages", args);
    if (!current() || state.focusMode) return;
    state.listMode = "messages";
    renderMessageRows(messages.map(messageRow), emptyText, drafts);
  }
  await refreshStats();
}

// The most hits a search shows.
const SEARCH_LIMIT = 200;

// The hit count answers the user's search at once; a search run again for the page's own
// refresh (`rank` "routine") waits, as the store figures do, while a report is being read.
export async function runSearch(text: string, rank: StatusRank = "report"): Promise<void> {
  if (!state.currentAccount) return;
  if (text.trim() !== "" && state.focusMode) {
    state.focusMode = false;
    command.updateMode();
    command.renderFolders();
  }
  if (text.trim() === "") {
    await loadList();
    return;
  }
  const accounts = state.unifiedMode || state.searchScope === "all" ? state.accountList : [state.currentAccount];
  const current = columnTurns.take();
  const started = performance.now();
  const hits = await invokeCommand<MessageSummary[]>("search_messages", {
    accountIds: accounts.map((a) => a.id),
    query: text,
    limit: SEARCH_LIMIT,
  });
  const ms = Math.round(performance.now() - started);
  if (!current() || state.focusMode) return;  // a newer list, search or the Focus view owns the column
  state.listMode = "messages";
  const rows: ListRow[] = hits.map((h) => ({
    key: h.id,
    sender: h.sender_name !== "" ? h.sender_name : h.sender_addr,
    date: h.date,
    mailboxId: h.mailbox_id,
    subject: h.subject,
    hasAttachments: h.has_attachments,
    snippet: h.snippet,
    preview: null,
    unread: !h.seen,
    count: 1,
    open: () => void command.openMessage(h.id),
  }));
  renderMessageRows(rows, "Ingen træf.", []);
  setStatus(searchStatusText(hits.length, SEARCH_LIMIT, accounts.length > 1, ms), rank);
}

export async function refreshStats(): Promise<void> {
  if (!state.currentAccount) return;
  const ids = state.unifiedMode ? state.accountList.map((a) => a.id) : [state.currentAccount.id];
  const stats = await invokeCommand<Stats>("stats", { accountIds: ids });
  setStatus(`${formatCount(stats.messages)} beskeder · ${formatSize(stats.db_bytes)}`, "routine");
}

export function renderSearchScope(): void {
  const hide = state.accountList.length < 2 || state.focusMode;
  pageElements.scopeLabel.classList.toggle("hidden", hide);
  if (state.unifiedMode) {
    pageElements.scope.disabled = true;
    pageElements.scope.value = "all";
    pageElements.scope.title = "Den samlede indbakke søger altid i alle konti";
  } else {
    pageElements.scope.disabled = false;
    pageElements.scope.value = state.searchScope;
    pageElements.scope.title = "";
  }
}

export function wireListToolbar(): void {
  pageElements.sort.value = state.sortOrder;
  pageElements.groups.checked = state.groupThreads;
  pageElements.scope.value = state.searchScope;
  pageElements.sort.addEventListener("change", () => {
    state.sortOrder = pageElements.sort.value === "oldest" ? "oldest" : "newest";
    storePref("sort", state.sortOrder);
    loadList().catch(reportListError);
  });
  pageElements.groups.addEventListener("change", () => {
    state.groupThreads = pageElements.groups.checked;
    storePref("groups", state.groupThreads ? "on" : "off");
    state.expandedThreads.clear();
    loadList().catch(reportListError);
  });
  pageElements.scope.addEventListener("change", () => {
    state.searchScope = pageElements.scope.value === "all" ? "all" : "account";
    storePref("scope", state.searchScope);
    if (pageElements.search.value.trim() !== "") runSearch(pageElements.search.value).catch(reportListError);
  });
}
