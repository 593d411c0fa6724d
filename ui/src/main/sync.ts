// The page's synchronisation chain (one job at a time, in the order queued), its progress and
// outcome in the top bar and the reader, and the back end's events turned into refreshes.
import { invokeCommand, listenEvent } from "../bridge";
import { errorText } from "../errors";
import type { AccountInfo, DraftSummary, MailboxInfo, SyncProgress, SyncResult } from "../types";
import { folderLabel, localPart, makeElement } from "./format";
import { command } from "./commands";
import { folderLabelById } from "./panes";
import { accountById, pageElements, setErrorStatus, setStatus, shownMailboxIds, state } from "./state";
import { syncAccountFollowing, syncMailboxFollowing } from "./sync-runs";
import {
  SYNC_REPORT_NOTE,
  accountPrefix,
  accountRunStatus,
  accountWaitingStatus,
  clampPercent,
  folderRunStatus,
  newMailWords,
  progressPercent,
  progressStatus,
  syncReportRows,
} from "./sync-texts";

// The last job queued; it never fails, so one failed job never stops the ones behind it.
let chain: Promise<void> = Promise.resolve();
// Folders whose first synchronisation waits in the chain or runs.
const queuedFolders = new Set<number>();

export function setProgress(percent: number): void {
  const value = clampPercent(percent);
  pageElements.progressBar.style.width = `${value}%`;
  pageElements.progress.setAttribute("aria-valuenow", String(Math.round(value)));
}

export function enqueueSync<T>(job: () => Promise<T>): Promise<T> {
  const run = chain.then(job);
  chain = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

// The store figures come back when the timer fires, once the line's text has had its reading time.
function refreshStatsAfter(ms: number): void {
  setTimeout(() => {
    command.refreshStats().catch(() => undefined);
  }, ms);
}

function beginJob(accountJob: boolean): void {
  state.syncBusy = true;
  pageElements.sync.disabled = true;
  if (accountJob) pageElements.sync.textContent = "Synkroniserer…";
  pageElements.progress.classList.remove("hidden");
  setProgress(0);
}

function endJob(accountJob: boolean): void {
  state.syncBusy = false;
  pageElements.sync.disabled = false;
  if (accountJob) pageElements.sync.textContent = "Synkronisér";
  pageElements.progress.classList.add("hidden");
}

function folderWaitingStatus(label: string): string {
  return `${label} hentes, når den igangværende synkronisering er færdig…`;
}

// What the folder shows after its run: its stored mail and, for Kladder, the drafts kept here.
async function heldInFolder(folder: MailboxInfo): Promise<number> {
  const stored = state.mailboxList.find((m) => m.id === folder.id)?.total ?? 0;
  if (folder.role !== "drafts") return stored;
  const drafts = await invokeCommand<DraftSummary[]>("list_drafts", { accountId: folder.account_id });
  return stored + drafts.length;
}

export async function queueMailboxSync(folder: MailboxInfo): Promise<void> {
  if (!state.currentAccount || queuedFolders.has(folder.id)) return;
  const label = folderLabel(folder);
  if (state.syncBusy) setStatus(folderWaitingStatus(label));
  queuedFolders.add(folder.id);
  try {
    await enqueueSync(() => runMailboxSync(folder, label));
  } finally {
    queuedFolders.delete(folder.id);
  }
}

export async function runMailboxSync(folder: MailboxInfo, label: string): Promise<void> {
  if (!state.currentAccount) return;
  beginJob(false);
  // The fetch the user asked for begins: told at once, as its outcome will be.
  setStatus(`Henter ${label}…`);
  try {
    const result = await syncMailboxFollowing(folder.account_id, folder.id, () => setStatus(folderWaitingStatus(label)));
    await command.loadMailboxes();
    if (shownMailboxIds().includes(folder.id)) await command.loadList();
    setStatus(folderRunStatus(label, result.stored, await heldInFolder(folder)));
    command.clearAccountError(folder.account_id);
    refreshStatsAfter(3000);
  } catch (e) {
    command.recordAccountError(folder.account_id, e);
    setErrorStatus(errorText(e));
  } finally {
    endJob(false);
  }
}

export async function syncAllAccounts(): Promise<void> {
  if (state.accountList.length === 0) return;
  if (state.syncBusy) setStatus("Synkroniseringen står i kø…");
  for (const account of [...state.accountList]) {
    // Waiting for each account before queueing the next lets a retry or a folder's first
    // synchronisation queued meanwhile run before the rest of the pass.
    await enqueueSync(() => runAccountSync(account)).catch(() => undefined);
  }
}

export async function queueAccountSync(account: AccountInfo): Promise<void> {
  if (state.syncBusy) setStatus("Synkroniseringen står i kø…");
  await enqueueSync(() => runAccountSync(account));
}

export async function runAccountSync(account: AccountInfo): Promise<void> {
  beginJob(true);
  const prefix = accountPrefix(localPart(account.email), state.accountList.length);
  try {
    const result = await syncAccountFollowing(account.id, () => setStatus(accountWaitingStatus(prefix)));
    command.clearAccountError(account.id);
    await command.loadMailboxes();
    await command.loadList();
    setStatus(accountRunStatus(prefix, result));
    if (result.fetched === 0) refreshStatsAfter(2500);
    else if (result.fetched > 50) showSyncReport(result);
    else refreshStatsAfter(4000);
    await command.refreshAccounts();
    if (state.focusStatus.enabled) invokeCommand("refresh_focus").catch(() => undefined);
    await command.showFailedOps();
  } catch (e) {
    command.recordAccountError(account.id, e);
    setStatus(prefix + errorText(e));
  } finally {
    endJob(true);
  }
}

export function showSyncReport(result: SyncResult): void {
  const table = makeElement("table", "report");
  const body = document.createElement("tbody");
  for (const [label, value] of syncReportRows(result)) {
    const tr = document.createElement("tr");
    tr.append(makeElement("th", undefined, label), makeElement("td", undefined, value));
    body.append(tr);
  }
  table.append(body);
  pageElements.reader.replaceChildren(
    makeElement("h2", undefined, "Synkronisering færdig"),
    table,
    makeElement("p", "meta", SYNC_REPORT_NOTE),
  );
}

export function onSyncProgress(p: SyncProgress): void {
  setProgress(progressPercent(p.fetched, p.total));
  const label = folderLabelById(p.mailbox_id);
  setStatus(progressStatus(label !== "" ? label : p.mailbox, p.fetched, p.total), "routine");
}

interface BackgroundCompleted {
  account_id: number;
  // `stored` also counts older mail fetched as history; only `new_subjects` is new mail.
  summary: { stored: number; new_subjects?: string[] };
}

export async function onBackgroundSyncCompleted(p: BackgroundCompleted): Promise<void> {
  if (state.accountList.length === 0) return;
  await command.refreshAccounts();
  await command.loadMailboxes();
  const stored = p.summary.new_subjects?.length ?? 0;
  if (!state.unifiedMode && p.account_id !== state.currentAccount?.id) {
    if (stored > 0) {
      const account = accountById(p.account_id);
      setStatus(`${newMailWords(stored)} til ${account ? localPart(account.email) : ""}`, "background");
    }
    return;
  }
  const query = pageElements.search.value;
  if (query.trim() !== "") await command.runSearch(query, "routine");
  else await command.loadList();
  if (stored > 0) {
    setStatus(`${newMailWords(stored)} hentet i baggrunden`, "background");
    refreshStatsAfter(4000);
  }
}

function onBackgroundSyncFailed(p: { account_id: number; error: unknown }): void {
  command.recordAccountError(p.account_id, p.error);
}

async function onFocusUpdated(): Promise<void> {
  await command.reloadFocusStatus();
  if (state.focusMode) await command.renderFocusList();
  setStatus("Fokus er opdateret", "background");
}

async function onFocusFailed(p: { message: string }): Promise<void> {
  state.focusStatus = { ...state.focusStatus, last_error: p.message };
  await command.reloadFocusStatus();
  if (!state.focusMode) return;
  if (state.focusStatus.enabled) await command.renderFocusList();
  else command.renderFocusActivation();
}

export async function onOpenMessage(p: { account_id: number; message_id: number }): Promise<void> {
  await command.refreshAccounts();
  const account = accountById(p.account_id);
  if (!account) return;
  state.currentAccount = account;
  state.unifiedMode = false;
  command.leaveSetup();
  pageElements.search.value = "";
  await command.loadMailboxes();
  const inbox = state.mailboxList.find((m) => m.account_id === account.id && m.role === "inbox");
  if (inbox) state.selectedMailboxId = inbox.id;
  command.renderFolders();
  await command.loadList();
  await command.openMessage(p.message_id);
  const key = state.selectedKey;
  if (key === null) return;
  const row = Array.from(pageElements.list.querySelectorAll<HTMLElement>("[data-key]")).find(
    (el) => el.dataset.key === String(key),
  );
  row?.scrollIntoView({ block: "nearest" });
}

// Each handler starts without waiting for the one before; a failed handler reports nothing.
function subscribe<T>(name: string, handler: (payload: T) => unknown): void {
  void listenEvent<T>(name, (event) => {
    try {
      Promise.resolve(handler(event.payload)).catch(() => undefined);
    } catch {
      // as above
    }
  });
}

export function subscribeBackendEvents(): void {
  subscribe<SyncProgress>("sync-progress", onSyncProgress);
  subscribe<BackgroundCompleted>("background-sync-completed", onBackgroundSyncCompleted);
  subscribe<{ account_id: number; error: unknown }>("background-sync-failed", onBackgroundSyncFailed);
  subscribe("focus-updated", onFocusUpdated);
  subscribe<{ message: string }>("focus-failed", onFocusFailed);
  subscribe<{ account_id: number; message_id: number }>("open-message", onOpenMessage);
}
