// Mail actions: archive, trash, move and permanent deletion of one message. The back end queues
// each one and hides the message at once, so the page never waits for the server: it refreshes,
// keeps the user's place in the list and offers the last action's undo for 8 seconds.
import { invokeCommand } from "../bridge";
import { errorText } from "../errors";
import type { OpResult } from "../types";
import { folderLabel, makeElement } from "./format";
import { countText, failedOpsText } from "./op_texts";
import { confirmClick } from "./guards";
import { command } from "./commands";
import { closeMenu, showMenu } from "./menu";
import { listOptions, resetReader, selectedRowIndex, selectRowAt } from "./panes";
import { pageElements, setErrorStatus, setStatus, state, withdrawStatus } from "./state";

const UNDO_MS = 8000;

let undoToast: HTMLDivElement | null = null;
let undoTimer: ReturnType<typeof setTimeout> | null = null;

// The list as the user sees it: search hits while the field holds text, else the folder.
async function refreshShownList(): Promise<void> {
  const text = pageElements.search.value;
  if (text.trim() !== "") await command.runSearch(text);
  else await command.loadList();
}

async function runMessageOp(
  name: string,
  extra: Record<string, unknown>,
  ids: number[],
  text: (result: OpResult) => string,
  undoable: boolean,
): Promise<void> {
  const position = selectedRowIndex();
  let result: OpResult;
  try {
    result = await invokeCommand<OpResult>(name, { messageIds: ids, ...extra });
    await command.loadMailboxes();
    await refreshShownList();
    if (state.openThreadId !== null) await command.reloadThread();
    if (position >= 0 && selectedRowIndex() < 0) {
      if (listOptions().length === 0) resetReader();
      else selectRowAt(position);
    }
  } catch (e) {
    setErrorStatus(errorText(e));
    return;
  }
  if (result.rejected.length > 0) setStatus(result.rejected[0]);
  if (result.queued === 0) return;
  if (undoable) showUndo(text(result), result.batch);
  else setStatus(text(result));
}

export function archiveMessage(id: number): Promise<void> {
  return runMessageOp("archive_messages", {}, [id], (r) => countText(r.queued, "Arkiveret", "arkiveret"), true);
}

export function trashMessage(id: number): Promise<void> {
  return runMessageOp(
    "delete_messages",
    {},
    [id],
    (r) => countText(r.queued, "Flyttet til papirkurven", "flyttet til papirkurven"),
    true,
  );
}

export function moveMessage(id: number, folderId: number, label: string): Promise<void> {
  return runMessageOp("move_messages", { targetMailboxId: folderId }, [id], () => `Flyttet til ${label}`, true);
}

export function purgeMessage(id: number): Promise<void> {
  return runMessageOp(
    "purge_messages",
    { confirmed: true },
    [id],
    (r) => countText(r.queued, "Slettet permanent", "slettet permanent"),
    false,
  );
}

function ensureUndoToast(): HTMLDivElement {
  if (undoToast && undoToast.isConnected) return undoToast;
  const toast = makeElement("div", "undo hidden");
  toast.setAttribute("role", "status");
  toast.setAttribute("aria-live", "polite");
  const panes = pageElements.folders.parentElement;
  if (panes && panes.parentElement === pageElements.app) pageElements.app.insertBefore(toast, panes);
  else pageElements.app.append(toast);
  undoToast = toast;
  return toast;
}

export function showUndo(text: string, batch: number): void {
  if (undoTimer !== null) clearTimeout(undoTimer);
  undoTimer = null;
  const toast = ensureUndoToast();
  toast.replaceChildren();
  const told = setStatus(text);
  const button = makeElement("button", "ghost", "Fortryd");
  button.addEventListener("click", () => void undoBatch(batch, told));
  toast.append(makeElement("span", undefined, text), button);
  toast.classList.remove("hidden");
  const topbar = pageElements.search.parentElement;
  if (topbar) toast.style.top = `${String(Math.round(topbar.getBoundingClientRect().bottom + 12))}px`;
  undoTimer = setTimeout(hideUndo, UNDO_MS);
}

export function hideUndo(): void {
  if (undoTimer !== null) clearTimeout(undoTimer);
  undoTimer = null;
  if (!undoToast) return;
  undoToast.classList.add("hidden");
  undoToast.replaceChildren();
}

// `told` is the ticket of the action's text in the status line: once undone, the action no longer
// stands, and neither does its text.
export async function undoBatch(batch: number, told: number): Promise<void> {
  hideUndo();
  try {
    const withdrawn = await invokeCommand<number>("undo_ops", { batch });
    if (withdrawn > 0) withdrawStatus(told);
    await command.loadMailboxes();
    await refreshShownList();
    if (withdrawn === 0) setStatus("Handlingen er allerede udført på serveren og kan ikke fortrydes");
  } catch (e) {
    setErrorStatus(errorText(e));
  }
}

// Failures reach the caller: the account synchronisation reports them as its own.
export async function showFailedOps(): Promise<void> {
  const account = state.currentAccount;
  if (!account) return;
  const texts = await invokeCommand<string[]>("failed_ops", { accountId: account.id });
  if (texts.length > 0) setStatus(failedOpsText(texts));
}

export function showMoveMenu(opener: HTMLElement, messageId: number, accountId: number): void {
  closeMenu();
  const menu = makeElement("div", "menu");
  menu.setAttribute("role", "menu");
  const targets = state.mailboxList.filter(
    (m) => m.account_id === accountId && m.selectable && m.id !== state.selectedMailboxId,
  );
  if (targets.length === 0) {
    menu.append(makeElement("div", "menu-empty", "Ingen andre mapper på kontoen."));
  }
  for (const folder of targets) {
    const label = folderLabel(folder);
    const item = makeElement("button", "menu-item", label);
    item.setAttribute("role", "menuitem");
    item.title = folder.display_name;
    item.addEventListener("click", () => {
      closeMenu();
      void moveMessage(messageId, folder.id, label);
    });
    menu.append(item);
  }
  showMenu(menu, opener);
}

// "Slet permanent": the first click arms the button for this message, the second deletes.
export function wirePurgeButton(button: HTMLButtonElement, messageId: number): void {
  button.addEventListener("click", () => {
    if (!confirmClick(button, `purge:${messageId}`, "Kan ikke fortrydes. Klik igen", "Slet permanent")) return;
    void purgeMessage(messageId);
  });
}
