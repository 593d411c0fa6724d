// Formatting and look-ups shared by the page's views; pure functions of their arguments.

const LOCALE = "da-DK";

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Made once: each toLocale...String call with options builds a formatter of its own, which costs
// more than the rest of a list row together.
const listTime = new Intl.DateTimeFormat(LOCALE, { hour: "2-digit", minute: "2-digit" });
const listDay = new Intl.DateTimeFormat(LOCALE, { day: "numeric", month: "short" });
const listDayYear = new Intl.DateTimeFormat(LOCALE, { day: "numeric", month: "short", year: "numeric" });

// The date of a list row or card: the time today, day and month this year, else with the year.
export function formatListDate(seconds: number | null | undefined, now: Date = new Date()): string {
  if (seconds === null || seconds === undefined) return "";
  const d = new Date(seconds * 1000);
  if (sameDay(d, now)) return listTime.format(d);
  if (d.getFullYear() === now.getFullYear()) return listDay.format(d);
  return listDayYear.format(d);
}

export function formatLongDate(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined) return "ukendt dato";
  return new Date(seconds * 1000).toLocaleString(LOCALE, {
    weekday: "long",
    day: "numeric",
    month: "long",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export function formatSize(bytes: number): string {
  if (bytes < 1048576) {
    // A file of a few hundred bytes is "1 KB", not "0 KB", wherever its size is shown.
    const kb = bytes > 0 && bytes < 512 ? 1 : bytes / 1024;
    return `${kb.toLocaleString(LOCALE, { maximumFractionDigits: 0 })} KB`;
  }
  return `${(bytes / 1048576).toLocaleString(LOCALE, { maximumFractionDigits: 1 })} MB`;
}

export function formatCount(n: number): string {
  return n.toLocaleString(LOCALE);
}

// Only the exact tags "<mark>" and "</mark>" become highlights; everything else stays text.
// The status line of a search: how many hits, or, when the answer is as long as the most that were
// asked for, that these are the best of them (how many more match is not known).
export function searchStatusText(hits: number, limit: number, allAccounts: boolean, ms: number): string {
  const found = hits >= limit ? `De ${String(limit)} bedste træf` : `${String(hits)} træf`;
  return `${found}${allAccounts ? " i alle konti" : ""} · ${String(ms)} ms`;
}

export function appendMarkedText(element: HTMLElement, text: string): void {
  const pieces = text.split(/(<mark>|<\/mark>)/);
  let inside = false;
  for (const piece of pieces) {
    if (piece === "<mark>") {
      inside = true;
    } else if (piece === "</mark>") {
      inside = false;
    } else if (piece !== "") {
      if (inside) {
        const mark = document.createElement("mark");
        mark.textContent = piece;
        element.append(mark);
      } else {
        element.append(document.createTextNode(piece));
      }
    }
  }
}

export function localPart(address: string): string {
  const at = address.indexOf("@");
  return at < 0 ? address : address.slice(0, at);
}

export function senderInitials(name: string, address: string): string {
  const pieces = name.trim().split(/\s+/).filter((p) => p !== "");
  let initials: string;
  if (pieces.length === 0) {
    const trimmed = address.trim();
    initials = trimmed === "" ? "?" : Array.from(trimmed)[0];
  } else if (pieces.length === 1) {
    initials = Array.from(pieces[0])[0];
  } else {
    initials = Array.from(pieces[0])[0] + Array.from(pieces[pieces.length - 1])[0];
  }
  return initials.toUpperCase();
}

// The hue of a sender's avatar, from the address alone (UTF-16 code units).
export function avatarHue(address: string): number {
  let h = 0;
  for (const ch of address) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}

export function makeElement<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

export function makeInputField(
  key: string,
  labelText: string,
  props: Partial<HTMLInputElement> = {},
): { label: HTMLLabelElement; input: HTMLInputElement } {
  const label = document.createElement("label");
  label.append(document.createTextNode(labelText));
  const input = document.createElement("input");
  input.dataset.field = key;
  Object.assign(input, props);
  label.append(input);
  return { label, input };
}

export const roleLabels: Record<string, string> = {
  inbox: "Indbakke",
  drafts: "Kladder",
  sent: "Sendt",
  archive: "Arkiv",
  junk: "Spam",
  trash: "Papirkurv",
  all: "Al post",
};

export interface FolderNaming {
  display_name: string;
  delimiter: string | null;
  role: string;
}

export function folderPathSegments(folder: FolderNaming): string[] {
  const delimiter = folder.delimiter ? folder.delimiter : "/";
  return folder.display_name.split(delimiter).filter((s) => s !== "");
}

export function folderLabel(folder: FolderNaming): string {
  const label = roleLabels[folder.role];
  if (label) return label;
  const segments = folderPathSegments(folder);
  return segments.length > 0 ? segments[segments.length - 1] : folder.display_name;
}

export function folderIndent(folder: FolderNaming): number {
  if (roleLabels[folder.role]) return 0;
  const depth = Math.min(3, Math.max(0, folderPathSegments(folder).length - 1));
  return depth * 12;
}

// The stored display preferences, read as the page reads them.
export function readSortPref(v: string | null): "newest" | "oldest" {
  return v === "oldest" ? "oldest" : "newest";
}
export function readGroupsPref(v: string | null): boolean {
  return v !== "off";
}
export function readScopePref(v: string | null): "account" | "all" {
  return v === "all" ? "all" : "account";
}
