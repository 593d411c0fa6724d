// The folder pane: the focus entry, the unified inbox, each account's folders and error card,
// and the folder menu.
import { invokeCommand } from "../bridge";
import { asCommandError, errorText, type CommandError } from "../errors";
import type { AccountInfo, MailboxInfo } from "../types";
import { folderIndent, folderLabel, formatCount, makeElement } from "./format";
import { confirmClick, disarmWithin } from "./guards";
import { command } from "./commands";
import { closeMenu, showMenu } from "./menu";
import { resetReader } from "./panes";
import { accountErrors, pageElements, setErrorStatus, setStatus, state } from "./state";

const lastUnreadCounts = new Map<number, number>();

// Each account's card as last drawn, with what it was drawn from. A redraw leaves a card that
// would be drawn alike where it is, never taken out of the page: a press on one of its buttons
// while the pane is drawn again (a synchronisation in the background ends) is still a click, and
// a detail opened stays open.
const drawnCards = new Map<number, { drawnFrom: string; card: HTMLElement }>();
// The pane's buttons and headings as last drawn, by what drew them: one drawn alike again stays
// in place, so that a press on it while a background run redraws the pane is still a click (the
// browser drops a click whose button was taken out between press and release).
let drawnNodes = new Map<string, { drawnFrom: string; node: HTMLElement }>();
let drawingNodes = new Map<string, { drawnFrom: string; node: HTMLElement }>();

function drawnAlike(key: string, from: unknown[], make: () => HTMLElement): HTMLElement {
  const drawnFrom = JSON.stringify(from);
  const drawn = drawnNodes.get(key);
  const node = drawn && drawn.drawnFrom === drawnFrom ? drawn.node : make();
  drawingNodes.set(key, { drawnFrom, node });
  return node;
}

// The failure cards live in the page's state; the pane draws them.
export { accountErrors };

function countSpan(count: number, title?: string): HTMLSpanElement {
  const span = makeElement("span", "folder-count", count > 0 ? String(count) : "");
  if (count > 0 && title) span.title = title;
  return span;
}

export function renderFolders(): void {
  const pane = pageElements.folders;
  // A redraw may change what the armed label names: it disarms, visibly, instead.
  disarmWithin(pane);
  disarmWithin(pageElements.remove);
  for (const id of [...drawnCards.keys()]) if (!accountErrors.has(id)) drawnCards.delete(id);
  command.labelRemoveButton();
  command.renderSearchScope();
  if (state.mailboxList.length === 0 && accountErrors.size === 0) {
    pane.replaceChildren(makeElement("div", "folders-empty", "Ingen mapper endnu."));
    return;
  }
  const drawn: Node[] = [];
  drawingNodes = new Map();

  const active = state.focusStatus.enabled && state.focusStatus.active > 0 ? state.focusStatus.active : 0;
  drawn.push(
    drawnAlike("focus", [state.focusMode, active], () => {
      const focus = makeElement("button", "folder focus-folder");
      focus.setAttribute("aria-current", state.focusMode ? "true" : "false");
      focus.append(makeElement("span", "folder-name", "Fokus"));
      focus.append(countSpan(active));
      focus.addEventListener("click", () => void command.openFocus());
      return focus;
    }),
  );

  const several = state.accountList.length >= 2;
  if (several) {
    const current = !state.focusMode && state.unifiedMode;
    const unread = state.mailboxList.filter((m) => m.role === "inbox").reduce((n, m) => n + m.unread, 0);
    drawn.push(
      drawnAlike("unified", [current, unread], () => {
        const unified = makeElement("button", "folder unified");
        unified.dataset.unified = "true";
        unified.setAttribute("aria-current", current ? "true" : "false");
        unified.append(makeElement("span", "folder-name", "Samlet indbakke"));
        unified.append(countSpan(unread, `${unread} ulæste i alt`));
        unified.addEventListener("click", () => void openUnifiedInbox());
        return unified;
      }),
    );
  }

  for (const account of state.accountList) {
    if (several) {
      const current = state.currentAccount?.id === account.id;
      drawn.push(
        drawnAlike(`heading ${account.id}`, [account.email, current], () => {
          const heading = makeElement("div", "account-heading", account.email);
          heading.title = account.email;
          if (current) heading.classList.add("current");
          return heading;
        }),
      );
    }
    const error = accountErrors.get(account.id);
    if (error) drawn.push(accountCard(account, error));
    renderAccountFolders(drawn, account);
  }
  drawnNodes = drawingNodes;
  replaceKeeping(pane, drawn);
}

// The pane's children become `nodes`; those of them already in it stay in place (their order
// among themselves is the same), the rest are taken out or put in around them.
function replaceKeeping(pane: HTMLElement, nodes: Node[]): void {
  const wanted = new Set(nodes);
  for (const child of [...pane.childNodes]) if (!wanted.has(child)) child.remove();
  let next = pane.firstChild;
  for (const node of nodes) {
    if (node === next) next = node.nextSibling;
    else pane.insertBefore(node, next);
  }
}

function accountCard(account: AccountInfo, error: CommandError): HTMLElement {
  const drawnFrom = JSON.stringify([account.email, account.cred_kind, error]);
  const drawn = drawnCards.get(account.id);
  if (drawn && drawn.drawnFrom === drawnFrom) return drawn.card;
  const card = renderAccountError(account, error);
  drawnCards.set(account.id, { drawnFrom, card });
  return card;
}

function renderAccountFolders(into: Node[], account: AccountInfo): void {
  for (const folder of state.mailboxList) {
    if (folder.account_id !== account.id) continue;
    const current = !state.focusMode && !state.unifiedMode && folder.id === state.selectedMailboxId;
    const before = lastUnreadCounts.get(folder.id);
    const changed = folder.unread > 0 && before !== undefined && before !== folder.unread;
    lastUnreadCounts.set(folder.id, folder.unread);
    into.push(drawnAlike(`folder ${folder.id}`, [folder, current, changed], () => folderButton(folder, current, changed)));
  }
}

function folderButton(folder: MailboxInfo, current: boolean, changed: boolean): HTMLElement {
  const button = makeElement("button", "folder");
  if (!folder.synced) button.classList.add("unsynced");
  button.setAttribute("aria-current", current ? "true" : "false");
  button.dataset.id = String(folder.id);
  if (!folder.selectable) button.disabled = true;
  const name = makeElement("span", "folder-name", folderLabel(folder));
  name.title = folder.display_name;
  button.append(name);
  const indent = folderIndent(folder);
  if (indent > 0) button.style.paddingLeft = `${10 + indent}px`;
  const count = countSpan(folder.unread, `${folder.unread} ulæste`);
  if (changed) count.classList.add("changed");
  button.append(count);
  if (folder.synced && !folder.history_done && folder.remote_total > 0) {
    button.classList.add("filling");
    const pct = Math.round((folder.total / folder.remote_total) * 100);
    button.title = `Henter historik: ${formatCount(folder.total)} af ${formatCount(folder.remote_total)} (${pct} %)`;
  }
  button.addEventListener("click", () => void openMailbox(folder.id));
  button.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    e.stopPropagation();
    showFolderMenu(button, folder);
  });
  return button;
}

function renderAccountError(account: AccountInfo, error: CommandError): HTMLElement {
  const card = makeElement("div", "account-error");
  card.setAttribute("role", "alert");
  card.append(makeElement("p", "account-error-action", error.action));
  const bar = makeElement("div", "account-error-bar");
  if (error.retryable) {
    const retry = makeElement("button", "ghost", "Prøv igen");
    retry.addEventListener("click", () => void command.queueAccountSync(account));
    bar.append(retry);
  }
  // Each place an advice names is a button here: "Forbind igen" for a refused login, and the
  // place the error's advice leads to.
  if (error.repair === "microsoft") {
    const signIn = makeElement("button", "ghost", "Log ind med Microsoft");
    signIn.addEventListener("click", () => void command.openSetup("microsoft", account));
    bar.append(signIn);
  } else if (error.class === "auth") {
    const reconnect = makeElement("button", "ghost", "Forbind igen");
    reconnect.addEventListener("click", () => void command.openSetup("reconnect", account));
    bar.append(reconnect);
  }
  // A Microsoft account's servers are Microsoft's own: the wizard has no server fields for it.
  if (error.repair === "servers" && account.cred_kind !== "oauth2") {
    const servers = makeElement("button", "ghost", "Serverindstillinger");
    servers.addEventListener("click", () => void command.openSetup("servers", account, error));
    bar.append(servers);
  }
  const hide = makeElement("button", "ghost", "Skjul");
  hide.addEventListener("click", () => clearAccountError(account.id));
  bar.append(hide);
  card.append(bar);
  if (error.detail !== "") {
    const details = makeElement("details");
    details.append(makeElement("summary", undefined, "Teknisk detalje"));
    details.append(makeElement("p", "account-error-detail", error.detail));
    card.append(details);
  }
  return card;
}

export function recordAccountError(accountId: number, error: unknown): void {
  const e = asCommandError(error);
  if (e.class === "busy") {
    setStatus(e.action, "background");
    return;
  }
  accountErrors.set(accountId, e);
  renderFolders();
}

// A refused login met outside the synchronisation (a send, an original or an attachment fetched):
// its advice names "Forbind igen" on the account's card, so the card is drawn for it too; so is
// the card of an error whose advice leads to another of its buttons (Serverindstillinger).
export function recordLoginRefusal(accountId: number, error: unknown): void {
  const e = asCommandError(error);
  if (e.class === "auth" || e.repair === "servers" || e.repair === "microsoft") recordAccountError(accountId, error);
}

export function clearAccountError(accountId: number): void {
  if (accountErrors.delete(accountId)) renderFolders();
}

export async function loadMailboxes(): Promise<void> {
  const answers = await Promise.all(
    state.accountList.map((a) => invokeCommand<MailboxInfo[]>("list_mailboxes", { accountId: a.id })),
  );
  state.mailboxList = answers.flat();
  if (!state.unifiedMode && !state.mailboxList.some((m) => m.id === state.selectedMailboxId)) {
    const current = state.currentAccount;
    const inbox = current ? state.mailboxList.find((m) => m.account_id === current.id && m.role === "inbox") : undefined;
    state.selectedMailboxId = inbox ? inbox.id : null;
  }
  renderFolders();
}

export async function openUnifiedInbox(): Promise<void> {
  state.focusMode = false;
  command.updateMode();
  state.unifiedMode = true;
  state.selectedMailboxId = null;
  state.openMessageId = null;
  pageElements.search.value = "";
  command.hideUndo();
  resetReader();
  renderFolders();
  await command.loadList();
}

export async function openMailbox(id: number): Promise<void> {
  const folder = state.mailboxList.find((m) => m.id === id);
  if (
    !state.focusMode &&
    !state.unifiedMode &&
    id === state.selectedMailboxId &&
    pageElements.search.value.trim() === "" &&
    folder &&
    folder.synced
  )
    return;
  if (folder) {
    const account = state.accountList.find((a) => a.id === folder.account_id);
    if (account) state.currentAccount = account;
  }
  state.focusMode = false;
  command.updateMode();
  state.unifiedMode = false;
  state.selectedMailboxId = id;
  // The previous folder's message goes with it (its "Arkivér" would be wrong here); a compose
  // form being written stays.
  if (state.openMessageId !== null || state.openThreadId !== null) resetReader();
  state.openMessageId = null;
  pageElements.search.value = "";
  command.hideUndo();
  renderFolders();
  await command.loadList();
  if (folder && !folder.synced && folder.selectable) await command.queueMailboxSync(folder);
}

export function showFolderMenu(button: HTMLElement, folder: MailboxInfo): void {
  closeMenu();
  const menu = makeElement("div", "menu");
  menu.setAttribute("role", "menu");
  if (folder.role === "inbox") {
    menu.append(makeElement("div", "menu-empty", "Indbakken hentes altid."));
  } else {
    const label = folderLabel(folder);
    const first = `Hent ikke ${label}`;
    const item = makeElement("button", "menu-item danger", first);
    item.setAttribute("role", "menuitem");
    item.title = "Fjerner den lokale kopi. Posten på serveren røres ikke.";
    item.addEventListener("click", (e) => {
      e.stopPropagation();
      if (!confirmClick(item, `forget:${folder.id}`, `Sletter ${formatCount(folder.total)} lokale kopier. Klik igen`, first)) return;
      closeMenu();
      void forgetFolder(folder, label);
    });
    menu.append(item);
  }
  showMenu(menu, button);
}

async function forgetFolder(folder: MailboxInfo, label: string): Promise<void> {
  try {
    await invokeCommand("forget_mailbox", { mailboxId: folder.id });
  } catch (e) {
    setErrorStatus(errorText(e));
    return;
  }
  try {
    if (folder.id === state.selectedMailboxId) {
      // The current account's inbox, so that the list and "Fjern" never point at different accounts.
      const current = state.currentAccount;
      const inbox = current
        ? state.mailboxList.find((m) => m.account_id === current.id && m.role === "inbox")
        : undefined;
      state.selectedMailboxId = inbox ? inbox.id : null;
      resetReader();
    }
    await loadMailboxes();
    await command.loadList();
    setStatus(`${label} hentes ikke længere`);
  } catch (e) {
    setErrorStatus(errorText(e));
  }
}

