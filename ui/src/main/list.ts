// The message list: conversations or messages of the shown folders, drafts, search hits, the
// selection, and the store figures in the status line.
import { invokeCommand } from "../bridge";
import type { Draft, DraftSummary, MessageItem, MessageSummary, Stats, ThreadSummary } from "../types";
import { appendMarkedText, formatCount, formatListDate, formatSize, localPart, makeElement } from "./format";
import { columnTurns, readerTurns } from "./guards";
import { command } from "./commands";
import { folderLabelById, reportListError, resetReader, selectRow, threadMessagesInOrder } from "./panes";

// Kept here for callers that know these as the list's own.
export { reportListError, resetReader };
import { accountById, accountOfMailbox, pageElements, selectedMailbox, setStatus, shownMailboxIds, state, storePref } from "./state";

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
  twisty?: { expanded: boolean; toggle: (button: HTMLButtonElement) => void };
  open: () => void;
}

let listContentKey = "";

function contentKey(): string {
  const shown = state.unifiedMode ? "null" : state.selectedMailboxId === null ? "null" : String(state.selectedMailboxId);
  return [shown, pageElements.search.value.trim(), state.listMode].join(":");
}

function beginList(emptyText: string, nothing: boolean): DocumentFragment | null {
  const key = contentKey();
  pageElements.list.classList.toggle("fresh", key !== listContentKey);
  listContentKey = key;
  pageElements.list.replaceChildren();
  if (nothing) {
    pageElements.list.append(makeElement("div", "list-empty", emptyText));
    return null;
  }
  return document.createDocumentFragment();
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

function renderMessageRows(rows: ListRow[], emptyText: string, drafts: ListRow[]): void {
  const fragment = beginList(emptyText, rows.length + drafts.length === 0);
  if (!fragment) return;
  for (const r of [...drafts, ...rows]) fragment.append(renderRow(r));
  pageElements.list.append(fragment);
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
  const fragment = beginList(emptyText, threads.length + drafts.length === 0);
  if (!fragment) return;
  for (const d of drafts) fragment.append(renderRow(d));
  for (const thread of threads) {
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
    fragment.append(group);
  }
  pageElements.list.append(fragment);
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

export async function runSearch(text: string): Promise<void> {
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
    limit: 200,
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
  setStatus(`${hits.length} træf${accounts.length > 1 ? " i alle konti" : ""} · ${ms} ms`);
}

export async function refreshStats(): Promise<void> {
  if (!state.currentAccount) return;
  const ids = state.unifiedMode ? state.accountList.map((a) => a.id) : [state.currentAccount.id];
  const stats = await invokeCommand<Stats>("stats", { accountIds: ids });
  setStatus(`${formatCount(stats.messages)} beskeder · ${formatSize(stats.db_bytes)}`);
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
