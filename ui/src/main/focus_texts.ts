// The Focus view's texts; pure functions of their arguments.
import type { FocusState } from "../types";

const LOCALE = "da-DK";

// The badge of a card and the options of its correction select, in this order.
export const focusStateLabels: ReadonlyArray<[FocusState, string]> = [
  ["answer", "Svar"],
  ["waiting", "Venter"],
  ["deadline", "Deadline"],
  ["fyi", "FYI"],
];

export function focusStateLabel(state: string): string {
  return focusStateLabels.find(([s]) => s === state)?.[1] ?? state;
}

export function formatAnalysedAt(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined) return "Ikke analyseret endnu";
  const when = new Date(seconds * 1000).toLocaleString(LOCALE, {
    day: "numeric",
    month: "short",
    hour: "2-digit",
    minute: "2-digit",
  });
  return `Senest analyseret ${when}`;
}

// The deadline line of a card, or null when the card has neither a date nor a quote. A date the
// page cannot read counts as not derived, rather than showing a broken date.
export function deadlineText(deadlineAt: string | null, quote: string): string | null {
  if (deadlineAt === null && quote === "") return null;
  let when = "dato ikke sikkert udledt";
  if (deadlineAt !== null) {
    const d = new Date(deadlineAt);
    if (!Number.isNaN(d.getTime()))
      when = d.toLocaleString(LOCALE, { day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" });
  }
  return `Mulig deadline · ${when}${quote !== "" ? ` · “${quote}”` : ""}`;
}

// What a card's main button does: open the source mail, or write a reply or a follow-up to it.
export function mainActionKind(nextAction: string): "open" | "reply" | "follow_up" {
  if (nextAction === "review" || nextAction === "none") return "open";
  return nextAction === "follow_up" ? "follow_up" : "reply";
}

export function mainActionText(nextAction: string): string {
  const kind = mainActionKind(nextAction);
  return kind === "open" ? "Åbn kildemail" : kind === "follow_up" ? "Følg op" : "Svar";
}

export function filteredToggleText(count: number): string {
  return count === 1 ? "1 masseudsendelse blev ikke vurderet" : `${String(count)} masseudsendelser blev ikke vurderet`;
}

// The invitation button is enabled from 12 characters, white space at both ends not counted.
export function inviteCodeReady(value: string): boolean {
  return value.trim().length >= 12;
}

export function emptyFocusText(lastSuccess: number | null): string {
  return lastSuccess !== null
    ? "Ingen aktive handlinger fundet. Slå “Vis FYI” til for resten."
    : "Fokus analyserer de seneste samtaler. Du kan arbejde videre i Indbakke imens.";
}
