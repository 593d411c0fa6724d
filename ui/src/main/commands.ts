// What one view of the main window asks of another. A view calls `command.name(...)`; the router
// (at the top) fills these in with the views' own functions, so that no view imports another and
// the page depends one way: state and helpers, then the views, then the router.
import type { CommandError } from "../errors";
import type { AccountInfo, MailboxInfo } from "../types";
import type { SetupReason } from "../onboarding/onboarding";
import type { DraftObject } from "./drafts";
import type { StatusRank } from "./status";

export interface Commands {
  // The folder pane
  renderFolders(): void;
  loadMailboxes(): Promise<void>;
  recordAccountError(accountId: number, error: unknown): void;
  recordLoginRefusal(accountId: number, error: unknown): void;
  clearAccountError(accountId: number): void;
  // The list
  loadList(): Promise<void>;
  runSearch(text: string, rank?: StatusRank): Promise<void>;
  refreshStats(): Promise<void>;
  renderSearchScope(): void;
  // The reader and the compose form
  openMessage(id: number): Promise<void>;
  openThread(threadId: number, messageId: number, child?: boolean): Promise<void>;
  reloadThread(): Promise<void>;
  openCompose(draft: DraftObject): void;
  // Mail actions
  archiveMessage(id: number): Promise<void>;
  trashMessage(id: number): Promise<void>;
  showMoveMenu(opener: HTMLElement, messageId: number, accountId: number): void;
  wirePurgeButton(button: HTMLButtonElement, messageId: number): void;
  hideUndo(): void;
  showFailedOps(): Promise<void>;
  // The Focus view
  openFocus(): Promise<void>;
  updateMode(): void;
  renderFocusList(): Promise<void>;
  renderFocusActivation(): void;
  reloadFocusStatus(): Promise<void>;
  // The shell and the synchronisation
  refreshAccounts(): Promise<void>;
  labelRemoveButton(): void;
  openSetup(reason: SetupReason, account?: AccountInfo, mend?: CommandError): Promise<void>;
  leaveSetup(): void;
  queueAccountSync(account: AccountInfo): Promise<void>;
  queueMailboxSync(folder: MailboxInfo): Promise<void>;
  syncAllAccounts(): Promise<void>;
}

const provided: Partial<Commands> = {};

// Each name answers with the function the router provided; asking before then is a wiring fault.
export const command: Commands = new Proxy(provided as Commands, {
  get(target, name: string) {
    const f = (target as unknown as Record<string, unknown>)[name];
    if (typeof f !== "function") throw new Error(`kommandoen ${name} er ikke koblet til`);
    return f;
  },
});

export function provide(part: Partial<Commands>): void {
  Object.assign(provided, part);
}
