// The fixed panes as every view sees them: the list's rows and their selection, the reader's
// empty state, and the names of folders. Below the views: any of them may use these.
import type { MessageItem, ThreadSummary } from "../types";
import { errorText } from "../errors";
import { folderLabel, makeElement } from "./format";
import { disarmWithin, readerTurns } from "./guards";
import { pageElements, setErrorStatus, state } from "./state";

// Closing the reader outdates every open still waiting for its answers.
export function outdatePendingOpens(): void {
  readerTurns.outdate();
}

export function folderLabelById(id: number): string {
  const folder = state.mailboxList.find((m) => m.id === id);
  return folder ? folderLabel(folder) : "";
}

export function inSortOrder<T>(items: T[]): T[] {
  return state.sortOrder === "newest" ? [...items].reverse() : [...items];
}

export function threadMessagesInOrder(thread: ThreadSummary): MessageItem[] {
  return inSortOrder(thread.messages);
}

export function syncActiveDescendant(): void {
  const selected = pageElements.list.querySelector<HTMLElement>('[aria-selected="true"]');
  if (selected && selected.id) pageElements.list.setAttribute("aria-activedescendant", selected.id);
  else pageElements.list.removeAttribute("aria-activedescendant");
}

export function markSelected(el: HTMLElement, selected: boolean): void {
  const value = selected ? "true" : "false";
  if (el.getAttribute("aria-selected") !== value) el.setAttribute("aria-selected", value);
}

export function selectRow(key: number, messageId: number, child = false): void {
  state.selectedKey = child ? null : state.listMode === "threads" ? key : messageId;
  state.selectedMessageId = child ? messageId : null;
  // Only the rows whose mark changes are written: every write restyles the row.
  for (const el of pageElements.list.querySelectorAll<HTMLElement>("[data-key]"))
    markSelected(el, Number(el.dataset.key) === state.selectedKey);
  for (const el of pageElements.list.querySelectorAll<HTMLElement>("[data-message]"))
    markSelected(el, Number(el.dataset.message) === state.selectedMessageId);
  syncActiveDescendant();
}

export function resetReader(text = "Vælg en besked"): void {
  outdatePendingOpens();
  disarmWithin(pageElements.reader);
  state.openMessageId = null;
  state.openThreadId = null;
  state.selectedKey = null;
  state.selectedMessageId = null;
  state.unseenInThread = new Set();
  for (const el of pageElements.list.querySelectorAll<HTMLElement>('[role="option"]')) markSelected(el, false);
  syncActiveDescendant();
  pageElements.reader.replaceChildren(makeElement("div", "empty", text));
}

export function updateRowUnread(messageId: number, seen: boolean): void {
  if (seen) state.unseenInThread.delete(messageId);
  else state.unseenInThread.add(messageId);
  if (state.listMode === "threads" && state.openThreadId !== null) {
    const head = pageElements.list.querySelector<HTMLElement>(`[data-key="${state.openThreadId}"]`);
    if (head) head.classList.toggle("unread", state.unseenInThread.size > 0);
    const child = pageElements.list.querySelector<HTMLElement>(`[data-message="${messageId}"]`);
    if (child) child.classList.toggle("unread", !seen);
  } else {
    const row = pageElements.list.querySelector<HTMLElement>(`[data-key="${messageId}"]`);
    if (row) row.classList.toggle("unread", !seen);
  }
}

// A failed list or search keeps the rows it had; the status line says why.
export function reportListError(e: unknown): void {
  setErrorStatus(errorText(e));
}

export function listOptions(): HTMLElement[] {
  return Array.from(pageElements.list.querySelectorAll<HTMLElement>('[role="option"]'));
}

export function selectedRowIndex(): number {
  return listOptions().findIndex((r) => r.getAttribute("aria-selected") === "true");
}

export function selectRowAt(position: number): void {
  const rows = listOptions();
  if (rows.length === 0) return;
  const row = rows[Math.min(Math.max(position, 0), rows.length - 1)];
  row.click();
  row.scrollIntoView({ block: "nearest" });
}

