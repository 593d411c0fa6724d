// The ends of the back end's synchronisation runs (`account-sync-ended`), whoever started them, and
// the synchronisation commands as the page runs them: one that finds its account's run already
// going is answered busy with that run's number, waits for that run's end without holding
// anything of the back end, and then runs itself. So a click is answered by a run that began
// after it, and an account run it waited for counts in its result: what that run fetched is
// never told as "no new mail".
import { invokeCommand, listenEvent, watchLink, watchLost } from "../bridge";
import { asCommandError } from "../errors";
import type { SyncResult } from "../types";
import { addRuns } from "./sync-texts";

export interface SyncEnded {
  account_id: number;
  run: number;
  // A run of every due folder of the account, not of one folder.
  whole: boolean;
  summary?: SyncResult;
  error?: unknown;
}

// The newest end seen of each account's runs, and who waits for one.
const lastEnded = new Map<number, SyncEnded>();
const waiting: Array<{ accountId: number; run: number; resolve: (end: SyncEnded) => void }> = [];
let listening = false;

// Before the first command: a run named busy ends after the command was sent, so its end is heard.
function listen(): void {
  if (listening) return;
  listening = true;
  void listenEvent<SyncEnded>("account-sync-ended", (event) => noteSyncEnded(event.payload));
}

export function noteSyncEnded(end: SyncEnded): void {
  const last = lastEnded.get(end.account_id);
  if (!last || end.run > last.run) lastEnded.set(end.account_id, end);
  for (let i = waiting.length - 1; i >= 0; i--) {
    const w = waiting[i];
    if (w.accountId !== end.account_id || end.run < w.run) continue;
    waiting.splice(i, 1);
    w.resolve(end);
  }
}

// Runs of one account take their numbers in turn, so an end at or past `run` is its end. Null
// once the link to the program dropped and came back: the end may have gone unheard, or the run
// with its program, so the command is sent again; a link refused for good fails as a lost one.
function endOf(accountId: number, run: number): Promise<SyncEnded | null> {
  const last = lastEnded.get(accountId);
  if (last && last.run >= run) return Promise.resolve(last);
  return new Promise((resolve, reject) => {
    let down = false;
    const entry = { accountId, run, resolve: (end: SyncEnded) => finish(() => resolve(end)) };
    const stopLink = watchLink((linked) => {
      if (!linked) down = true;
      else if (down) finish(() => resolve(null));
    });
    const stopLost = watchLost((reason) => finish(() => reject(reason)));
    function finish(settle: () => void): void {
      stopLink();
      stopLost();
      const i = waiting.indexOf(entry);
      if (i >= 0) waiting.splice(i, 1);
      settle();
    }
    waiting.push(entry);
  });
}

// The run a busy answer names; none for any other failure, or a busy one that names no run.
function runningRun(error: unknown): number | null {
  const e = asCommandError(error);
  return e.class === "busy" && typeof e.run === "number" && e.run > 0 ? e.run : null;
}

async function followSync(
  cmd: "sync_account" | "sync_mailbox",
  args: { accountId: number; mailboxId?: number },
  countWaited: boolean,
  onWaiting: () => void,
): Promise<SyncResult> {
  listen();
  let waited: SyncResult | null = null;
  for (;;) {
    try {
      const own = await invokeCommand<SyncResult>(cmd, args);
      return waited ? addRuns(waited, own) : own;
    } catch (e) {
      const run = runningRun(e);
      if (run === null) throw e;
      onWaiting();
      const end = await endOf(args.accountId, run);
      // A run that failed tells its failure itself (its card); this one then runs on its own.
      if (countWaited && end && end.whole && end.summary) waited = waited ? addRuns(waited, end.summary) : end.summary;
    }
  }
}

// sync_account; what an account run already going fetched is added to this run's result.
export function syncAccountFollowing(accountId: number, onWaiting: () => void): Promise<SyncResult> {
  return followSync("sync_account", { accountId }, true, onWaiting);
}

// sync_mailbox; a run already going is waited out, then the folder is fetched.
export function syncMailboxFollowing(accountId: number, mailboxId: number, onWaiting: () => void): Promise<SyncResult> {
  return followSync("sync_mailbox", { accountId, mailboxId }, false, onWaiting);
}
