// The page's fixed elements and the state every view reads and writes.
import type { CommandError } from "../errors";
import type { AccountInfo, FocusStatus, MailboxInfo } from "../types";
import { readGroupsPref, readScopePref, readSortPref } from "./format";
import { StatusLine, type StatusRank } from "./status";

function byId<T extends HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`mangler elementet ${id}`);
  return el as T;
}

export const pageElements = {
  folders: byId<HTMLElement>("folders"),
  setup: byId<HTMLElement>("setup"),
  app: byId<HTMLDivElement>("app"),
  search: byId<HTMLInputElement>("search"),
  sync: byId<HTMLButtonElement>("sync"),
  compose: byId<HTMLButtonElement>("compose"),
  remove: byId<HTMLButtonElement>("remove"),
  status: byId<HTMLSpanElement>("status"),
  progress: byId<HTMLDivElement>("progress"),
  progressBar: byId<HTMLDivElement>("progress-bar"),
  list: byId<HTMLElement>("list"),
  reader: byId<HTMLElement>("reader"),
  sort: byId<HTMLSelectElement>("sort"),
  groups: byId<HTMLInputElement>("groups"),
  scope: byId<HTMLSelectElement>("scope"),
  scopeLabel: byId<HTMLLabelElement>("scope-label"),
  focusFyi: byId<HTMLInputElement>("focus-fyi"),
  focusFyiLabel: byId<HTMLLabelElement>("focus-fyi-label"),
  addAccount: byId<HTMLButtonElement>("add-account"),
  shortcuts: byId<HTMLButtonElement>("shortcuts"),
  version: byId<HTMLSpanElement>("version"),
};

function stored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storePref(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A page without storage keeps the choice for this run only.
  }
}

export const state = {
  appVersion: "",
  accountList: [] as AccountInfo[],
  currentAccount: null as AccountInfo | null,
  mailboxList: [] as MailboxInfo[],
  selectedMailboxId: null as number | null,
  unifiedMode: false,
  openMessageId: null as number | null,
  selectedKey: null as number | null,
  selectedMessageId: null as number | null,
  openThreadId: null as number | null,
  unseenInThread: new Set<number>(),
  listMode: "threads" as "threads" | "messages",
  sortOrder: readSortPref(stored("sort")),
  groupThreads: readGroupsPref(stored("groups")),
  searchScope: readScopePref(stored("scope")),
  focusMode: false,
  showFyi: false,
  focusStatus: { enabled: false, active: 0, last_success: null, last_error: "" } as FocusStatus,
  expandedThreads: new Set<number>(),
  syncBusy: false,
};

// The failure card each account shows in the folder pane.
export const accountErrors = new Map<number, CommandError>();

const statusLine = new StatusLine(pageElements.status);

// Writes the status line under its rules (./status): a report by default; the store figures and
// progress are "routine", what the back end did by itself "background". Answers the text's ticket.
export function setStatus(text: string, rank: StatusRank = "report"): number {
  return statusLine.write(text, rank);
}

export function setErrorStatus(text: string): number {
  return statusLine.write(text, "report", true);
}

// The text of that ticket is no longer true: it leaves the line at once.
export function withdrawStatus(ticket: number): void {
  statusLine.withdraw(ticket);
}

// An action worked: a failure still shown from before is no longer news.
export function actionSucceeded(): void {
  statusLine.clearError();
}

export function accountById(id: number): AccountInfo | null {
  return state.accountList.find((a) => a.id === id) ?? null;
}

export function accountOfMailbox(id: number | null | undefined): AccountInfo | null {
  if (id === null || id === undefined) return null;
  const folder = state.mailboxList.find((m) => m.id === id);
  return folder ? accountById(folder.account_id) : null;
}

export function allInboxes(): MailboxInfo[] {
  const out: MailboxInfo[] = [];
  for (const account of state.accountList)
    for (const m of state.mailboxList) if (m.account_id === account.id && m.role === "inbox") out.push(m);
  return out;
}

export function shownMailboxIds(): number[] {
  if (state.unifiedMode) return allInboxes().map((m) => m.id);
  return state.selectedMailboxId !== null ? [state.selectedMailboxId] : [];
}

export function selectedMailbox(): MailboxInfo | null {
  return state.mailboxList.find((m) => m.id === state.selectedMailboxId) ?? null;
}
