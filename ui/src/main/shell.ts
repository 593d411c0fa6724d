// The page shell: start-up, the account list, the setup section and the remove button.
import { invokeCommand } from "../bridge";
import { errorText, type CommandError } from "../errors";
import type { AccountInfo } from "../types";
import { leaveOnboarding, runOnboarding, type SetupReason } from "../onboarding/onboarding";
import { mendsAccount } from "../onboarding/rules";
import { localPart } from "./format";
import { confirmClick } from "./guards";
import { command } from "./commands";
import { resetReader } from "./panes";
import { accountErrors, pageElements, setErrorStatus, setStatus, state } from "./state";

export async function refreshAccounts(): Promise<void> {
  const accounts = await invokeCommand<AccountInfo[]>("list_accounts");
  state.accountList = accounts;
  const previous = state.currentAccount;
  state.currentAccount = (previous && accounts.find((a) => a.id === previous.id)) || accounts[0] || null;
}

export async function refreshAll(): Promise<void> {
  await refreshAccounts();
  await command.loadMailboxes();
  await command.loadList();
  await command.refreshStats();
}

let setupRuns = 0;

// The main view takes the window back from a wizard still open (a notification was clicked).
export function leaveSetup(): void {
  setupRuns++;
  leaveOnboarding();
  pageElements.setup.classList.add("hidden");
  pageElements.app.classList.remove("hidden");
}

// `account`: the account mended (reconnect, servers, microsoft); `mend`: the error that led to its
// server settings.
export async function openSetup(reason: SetupReason, account?: AccountInfo, mend?: CommandError): Promise<void> {
  const run = ++setupRuns;
  pageElements.app.classList.add("hidden");
  pageElements.setup.classList.remove("hidden");
  // The wizard starts from the accounts as they are stored now (another page may have changed
  // their servers); without an answer, from what the page knows.
  if (reason !== "first-run") await refreshAccounts().catch(() => undefined);
  if (run !== setupRuns) return;
  const current = account ? (state.accountList.find((a) => a.id === account.id) ?? account) : undefined;
  const result = await runOnboarding({
    host: pageElements.setup,
    reason,
    account: mendsAccount(reason) ? current : undefined,
    accounts: state.accountList,
    mend,
    version: state.appVersion,
    onSyncDone: () => {
      // Not reported: the main view shows the new mail at its next reload anyway.
      refreshAll().catch(() => {});
    },
  });
  if (run !== setupRuns) return;  // left, or replaced by a newer wizard
  pageElements.setup.classList.add("hidden");
  if (!result) {
    pageElements.app.classList.remove("hidden");
    return;
  }
  await refreshAccounts();
  state.currentAccount = state.accountList.find((a) => a.id === result.id) ?? result;
  command.clearAccountError(result.id);
  if (!mendsAccount(reason)) {
    state.unifiedMode = false;
    state.selectedMailboxId = null;
  }
  pageElements.app.classList.remove("hidden");
  await command.loadMailboxes();
  await command.loadList();
}

export function labelRemoveButton(): void {
  const button = pageElements.remove;
  const current = state.currentAccount;
  button.textContent = "Fjern konto";
  button.title = current ? `Fjerner ${current.email} fra Lunaro` : "";
  if (state.accountList.length > 1 && current) button.textContent = `Fjern ${localPart(current.email)}`;
}

export async function clickRemove(): Promise<void> {
  const current = state.currentAccount;
  if (!current || state.syncBusy) return;
  const button = pageElements.remove;
  // Armed for one account only: a click after another account became current arms again.
  const armedText = state.accountList.length > 1 ? `Fjern ${current.email}? Klik igen` : "Sikker? Klik igen";
  if (!confirmClick(button, `account:${current.id}`, armedText)) return;
  const account = current;
  button.disabled = true;
  try {
    await invokeCommand("remove_account", { accountId: account.id });
    accountErrors.delete(account.id);
    await refreshAccounts();
    state.unifiedMode = false;
    state.selectedMailboxId = null;
    state.openMessageId = null;
    pageElements.search.value = "";
    pageElements.list.replaceChildren();
    resetReader();
    setStatus(
      account.cred_kind === "oauth2"
        ? `${account.email} er fjernet. Adgangen kan trækkes helt tilbage under din Microsoft-konto.`
        : "",
    );
    if (state.accountList.length === 0) {
      state.mailboxList = [];
      pageElements.folders.replaceChildren();
      button.disabled = false;
      await openSetup("first-run");
      return;
    }
    await command.loadMailboxes();
    await command.loadList();
  } catch (e) {
    setErrorStatus(errorText(e));
  } finally {
    button.disabled = false;
  }
}

export async function startApp(): Promise<void> {
  try {
    state.appVersion = await invokeCommand<string>("app_version");
  } catch {
    state.appVersion = "";
  }
  pageElements.version.textContent = state.appVersion;
  try {
    await refreshAccounts();
  } catch (e) {
    // A blank window helps nobody: show the main view and say what failed.
    pageElements.app.classList.remove("hidden");
    command.renderFolders();
    setErrorStatus(errorText(e));
    return;
  }
  if (state.accountList.length === 0) {
    await openSetup("first-run");
    return;
  }
  let focusError: unknown = null;
  try {
    await command.reloadFocusStatus();
  } catch (e) {
    focusError = e;
  }
  state.focusMode = state.focusStatus.enabled;
  state.unifiedMode = state.accountList.length > 1;
  pageElements.app.classList.remove("hidden");
  try {
    await command.loadMailboxes();
    command.updateMode();
    if (state.focusMode) await command.renderFocusList();
    else await command.loadList();
  } catch (e) {
    setErrorStatus(errorText(e));
    return;
  }
  if (focusError !== null) setErrorStatus(errorText(focusError));
  void command.syncAllAccounts();
}

