// The status line's rules: what the line shows, how long a text is kept for its reader, and
// what may replace it meanwhile.
//
// - "report": what the user's actions and the page's synchronisations came to, errors included.
//   Shown at once, whatever the line shows.
// - "background": what the back end did by itself (mail fetched in the background, Focus
//   updated). Shown at once unless a report is being read.
// - "routine": the store figures and the progress of a running synchronisation. Shown at once
//   unless a report or a background text is being read.
//
// A report or background text is being read for `readingTimeMs` after it was shown, and for as
// long as the user has it opened whole. A text that may not replace it waits, the newest of each
// rank; when the reading is over the most important one waiting is shown, and the others wait
// behind it in their turn. A text shown at once drops the waiting ones no more important than it.

export type StatusRank = "routine" | "background" | "report";

const RANK: Record<StatusRank, number> = { routine: 0, background: 1, report: 2 };

export const MIN_READING_MS = 4_000;
export const MAX_READING_MS = 20_000;
const MS_PER_CHARACTER = 60;
const CHARACTERS_READ_IN_MIN = 50;

// Long enough to read the text at an unhurried pace: 4 s for a short text, 60 ms more for each
// character beyond 50, at most 20 s. An empty text is nothing to read.
export function readingTimeMs(text: string): number {
  const length = [...text].length;
  if (length === 0) return 0;
  return Math.min(MAX_READING_MS, MIN_READING_MS + Math.max(0, length - CHARACTERS_READ_IN_MIN) * MS_PER_CHARACTER);
}

interface Entry {
  text: string;
  rank: StatusRank;
  error: boolean;
  ticket: number;
}

export interface StatusTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: StatusTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class StatusLine {
  private shown: Entry = { text: "", rank: "routine", error: false, ticket: 0 };
  private readonly waiting = new Map<StatusRank, Entry>();
  private reading: unknown = null;  // the timer that ends the shown text's reading time
  private expanded = false;
  private nextTicket = 1;

  constructor(
    private readonly el: HTMLElement,
    private readonly timers: StatusTimers = realTimers,
  ) {
    // A text cut at the line's end is shown whole on a click (or Enter or Space once focused).
    el.addEventListener("click", () => this.toggle());
    el.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      e.preventDefault();
      this.toggle();
    });
    if (typeof window !== "undefined") window.addEventListener("resize", () => this.markCut());
  }

  // Answers the text's ticket, by which its writer may withdraw it.
  write(text: string, rank: StatusRank = "report", error = false): number {
    const entry: Entry = { text, rank, error, ticket: this.nextTicket++ };
    if (this.beingRead() && RANK[rank] < RANK[this.shown.rank]) {
      this.waiting.set(rank, entry);
      return entry.ticket;
    }
    // What waited is older than this text; what is no more important than it is outdated by it.
    for (const r of [...this.waiting.keys()]) if (RANK[r] <= RANK[rank]) this.waiting.delete(r);
    this.show(entry);
    return entry.ticket;
  }

  // The writer takes its text back (it is no longer true): the line shows what waited, or nothing.
  withdraw(ticket: number): void {
    for (const [rank, entry] of this.waiting) if (entry.ticket === ticket) this.waiting.delete(rank);
    if (this.shown.ticket === ticket) this.replaceShown();
  }

  // An action worked: a failure still shown is no longer news.
  clearError(): void {
    if (this.shown.error) this.replaceShown();
  }

  text(): string {
    return this.shown.text;
  }

  private beingRead(): boolean {
    return this.reading !== null || this.expanded;
  }

  // The shown text goes at once, for the most important one waiting, or for nothing.
  private replaceShown(): void {
    this.show(this.takeWaiting() ?? { text: "", rank: "routine", error: false, ticket: this.nextTicket++ });
  }

  private takeWaiting(): Entry | null {
    let best: Entry | null = null;
    for (const entry of this.waiting.values()) if (!best || RANK[entry.rank] > RANK[best.rank]) best = entry;
    if (best) this.waiting.delete(best.rank);
    return best;
  }

  private show(entry: Entry): void {
    if (this.reading !== null) this.timers.clear(this.reading);
    this.reading = null;
    this.shown = entry;
    this.expanded = false;
    this.el.classList.remove("expanded");
    this.el.textContent = entry.text;
    this.el.title = entry.text;
    const ms = entry.rank === "routine" ? 0 : readingTimeMs(entry.text);
    if (ms > 0) this.reading = this.timers.set(() => this.readingOver(), ms);
    this.markCut();
  }

  private readingOver(): void {
    this.reading = null;
    this.showWaiting();
  }

  private showWaiting(): void {
    if (this.beingRead()) return;
    const next = this.takeWaiting();
    if (next) this.show(next);
  }

  private toggle(): void {
    this.markCut();
    if (!this.expanded && !this.el.classList.contains("cut")) return;
    this.expanded = !this.expanded;
    this.el.classList.toggle("expanded", this.expanded);
    if (!this.expanded) {
      this.markCut();
      this.showWaiting();
    }
  }

  // Whether the line shows less than its text; only then does a click show the rest.
  private markCut(): void {
    if (this.expanded) return;
    const cut = this.el.scrollHeight > this.el.clientHeight + 1 || this.el.scrollWidth > this.el.clientWidth + 1;
    this.el.classList.toggle("cut", cut);
    if (cut) this.el.tabIndex = 0;
    else this.el.removeAttribute("tabindex");
  }
}
