// The texts and figures of the page's synchronisation: status lines, progress and the Sync
// report's rows; pure functions of their arguments.
import type { SyncResult } from "../types";
import { formatCount, formatSize } from "./format";

export function clampPercent(value: number): number {
  if (Number.isNaN(value)) return 0;
  return Math.min(100, Math.max(0, value));
}

export function progressPercent(fetched: number, total: number): number {
  return total > 0 ? (fetched / total) * 100 : 0;
}

export function progressStatus(name: string, fetched: number, total: number): string {
  return total > 0 ? `${name}: ${fetched} af ${total}` : `Søger efter ny post i ${name}…`;
}

export function accountPrefix(localPartOfAddress: string, accountCount: number): string {
  return accountCount >= 2 ? `${localPartOfAddress}: ` : "";
}

// Only new mail is called new: what a run stores beside it (a folder's first fetch, older mail
// fetched as history, the copies of the user's own moves) is told as fetched.
export function accountRunStatus(prefix: string, result: Pick<SyncResult, "stored" | "new_subjects" | "elapsed_ms">): string {
  const seconds = (result.elapsed_ms / 1000).toFixed(1);
  const fresh = result.new_subjects.length;
  if (fresh > 0) return `${prefix}${fresh} nye på ${seconds} s`;
  if (result.stored > 0) return `${prefix}${result.stored} hentet på ${seconds} s`;
  return `${prefix}ingen ny post`;
}

// `held`: what the folder shows after the run, its drafts included (they live on this machine
// only): a folder whose server side is empty is not empty for that.
export function folderRunStatus(label: string, stored: number, held: number): string {
  if (stored > 0) return `${stored} hentet fra ${label}`;
  return held > 0 ? `Intet nyt i ${label}` : `Ingen post i ${label}`;
}

// While a synchronisation of the account that began before the click runs to its end.
export function accountWaitingStatus(prefix: string): string {
  return `${prefix}venter på synkroniseringen, der allerede er i gang…`;
}

// Two runs told as one: the run a click waited for, then the click's own.
export function addRuns(a: SyncResult, b: SyncResult): SyncResult {
  return {
    fetched: a.fetched + b.fetched,
    stored: a.stored + b.stored,
    new_subjects: [...a.new_subjects, ...b.new_subjects],
    elapsed_ms: a.elapsed_ms + b.elapsed_ms,
    mailboxes: Math.max(a.mailboxes, b.mailboxes),
    html_backfilled: a.html_backfilled + b.html_backfilled,
    connections: Math.max(a.connections, b.connections),
    ms_structural: a.ms_structural + b.ms_structural,
    ms_body: a.ms_body + b.ms_body,
    fetches_structural: a.fetches_structural + b.fetches_structural,
    fetches_body: a.fetches_body + b.fetches_body,
    bytes_header: a.bytes_header + b.bytes_header,
    bytes_body: a.bytes_body + b.bytes_body,
  };
}

export function newMailWords(count: number): string {
  return `${count} ${count === 1 ? "ny mail" : "nye mails"}`;
}

// A share or rate over nothing is shown as 0 rather than as "NaN" or "Infinity".
function ratio(a: number, b: number): number {
  return b > 0 ? a / b : 0;
}

export function syncReportRows(r: SyncResult): Array<[string, string]> {
  const total = r.bytes_header + r.bytes_body;
  const seconds = r.elapsed_ms / 1000;
  const work = r.ms_structural + r.ms_body;
  return [
    ["Beskeder", `${formatCount(r.fetched)} hentet, ${formatCount(r.stored)} gemt`],
    ["Mapper", `${r.mailboxes} synkroniseret`],
    ["Originaler hentet hjem", `${r.html_backfilled}`],
    ["Forbindelser", `${r.connections} samtidige pr. mappe`],
    ["Tid i alt", `${seconds.toFixed(1)} s forløbet`],
    ["Arbejdstid, lagt sammen", `${(work / 1000).toFixed(1)} s · ${ratio(work, r.elapsed_ms).toFixed(2)}× parallelt`],
    ["— struktur + headere", `${(r.ms_structural / 1000).toFixed(1)} s · ${r.fetches_structural} kommandoer`],
    ["— tekstdele", `${(r.ms_body / 1000).toFixed(1)} s · ${r.fetches_body} kommandoer`],
    ["Hentet i alt", formatSize(total)],
    ["— headere", `${formatSize(r.bytes_header)} (${(ratio(r.bytes_header, total) * 100).toFixed(0)} %)`],
    ["— tekstdele", `${formatSize(r.bytes_body)} (${(ratio(r.bytes_body, total) * 100).toFixed(0)} %)`],
    ["Gennemløb", `${ratio(total / 1024 / 1024, seconds).toFixed(2)} MB/s`],
    ["Pr. besked", formatSize(ratio(total, r.fetched))],
  ];
}

export const SYNC_REPORT_NOTE =
  "Bytes er nyttelast, ikke trafik på ledningen. Baseline med naiv RFC822-hentning: 310,5 MB på 484,0 s.";
