// The page's synchronisation chain: one job at a time, each account or folder once in the queue.
import { invokeCommand } from "../bridge";
import { showFailedOps } from "./actions";
import { clearAccountError, loadMailboxes, recordAccountError } from "./folders";
import { loadList } from "./list";
import { refreshAccounts } from "./shell";
import { pageElements, setStatus, shownMailboxIds, state } from "./state";

interface SyncResultLike {
  stored?: number;
}

type Job = { kind: "account"; accountId: number } | { kind: "mailbox"; accountId: number; mailboxId: number };

const queue: Job[] = [];
let running = false;

function same(a: Job, b: Job): boolean {
  return a.kind === b.kind && a.accountId === b.accountId && (a.kind !== "mailbox" || b.kind !== "mailbox" || a.mailboxId === b.mailboxId);
}

async function runQueue(): Promise<void> {
  if (running) return;
  running = true;
  try {
    for (let job = queue.shift(); job; job = queue.shift()) {
      state.syncBusy = true;
      pageElements.sync.disabled = true;
      pageElements.sync.textContent = "Synkroniserer…";
      let synced = false;
      try {
        const result =
          job.kind === "account"
            ? await invokeCommand<SyncResultLike>("sync_account", { accountId: job.accountId })
            : await invokeCommand<SyncResultLike>("sync_mailbox", { accountId: job.accountId, mailboxId: job.mailboxId });
        synced = true;
        clearAccountError(job.accountId);
        const fresh = result && typeof result.stored === "number" ? result.stored : 0;
        if (fresh > 0) setStatus(`${fresh} nye beskeder`);
      } catch (e) {
        recordAccountError(job.accountId, e);
      }
      try {
        await refreshAccounts();
        await loadMailboxes();
        if (job.kind === "account" || shownMailboxIds().includes(job.mailboxId)) await loadList();
      } catch {
        // The views keep what they showed; the next synchronisation reloads them.
      }
      if (synced && job.kind === "account") {
        try {
          await showFailedOps();
        } catch (e) {
          recordAccountError(job.accountId, e);
        }
      }
    }
  } finally {
    running = false;
    state.syncBusy = false;
    pageElements.sync.disabled = false;
    pageElements.sync.textContent = "Synkronisér";
  }
}

function enqueue(job: Job): Promise<void> {
  if (!queue.some((j) => same(j, job))) queue.push(job);
  return runQueue();
}

export function queueAccountSync(accountId: number): Promise<void> {
  return enqueue({ kind: "account", accountId });
}

export function queueMailboxSync(accountId: number, mailboxId: number): Promise<void> {
  if (!state.currentAccount) return Promise.resolve();
  if (running) setStatus("Mappen hentes, når den igangværende synkronisering er færdig");
  return enqueue({ kind: "mailbox", accountId, mailboxId });
}

export function syncAllAccounts(): Promise<void> {
  for (const a of state.accountList) if (!queue.some((j) => j.kind === "account" && j.accountId === a.id)) queue.push({ kind: "account", accountId: a.id });
  return runQueue();
}
