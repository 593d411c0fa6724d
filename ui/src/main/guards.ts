// The page's two guards, each one helper for every view: "click again to confirm" bound to the
// target it was armed for, and "the newest answer wins" for every place that draws from an answer.

export const ARM_MS = 5000;

interface Armed {
  key: string;
  element: HTMLElement;
  restText: string;
  timer: ReturnType<typeof setTimeout>;
}

// At most one thing is armed: arming another target disarms the first, visibly.
let armed: Armed | null = null;

// A first click arms `element` for `key` and answers false; a second click on the same element
// for the same key within ARM_MS answers true. Any other key, a lapse or a redraw starts over.
export function confirmClick(element: HTMLElement, key: string, armedText: string, restText?: string): boolean {
  if (armed && armed.key === key && armed.element === element && element.isConnected) {
    disarm();
    return true;
  }
  disarm();
  const rest = restText ?? element.textContent ?? "";
  element.classList.add("armed");
  element.textContent = armedText;
  armed = { key, element, restText: rest, timer: setTimeout(disarm, ARM_MS) };
  return false;
}

export function disarm(): void {
  const was = armed;
  if (!was) return;
  armed = null;
  clearTimeout(was.timer);
  was.element.classList.remove("armed");
  was.element.textContent = was.restText;
}

// A redraw of `region` disarms what is armed inside it (or no longer on the page at all).
export function disarmWithin(region: Node): void {
  if (armed && (!armed.element.isConnected || region === armed.element || region.contains(armed.element))) disarm();
}

export function armedKey(): string | null {
  return armed ? armed.key : null;
}

// One place the page draws into from answers (the list column, the reader). Each request takes a
// turn; only the newest turn may still draw, and taking the place for something else outdates all.
export class Turns {
  private current = 0;

  // Starts a request; the function answers whether it is still the newest one.
  take(): () => boolean {
    const mine = ++this.current;
    return () => mine === this.current;
  }

  // The turn now running, for a step inside a request that already took one.
  peek(): () => boolean {
    const mine = this.current;
    return () => mine === this.current;
  }

  outdate(): void {
    this.current++;
  }
}

// The middle column: folder lists, search hits and the Focus view share it.
export const columnTurns = new Turns();
// The reader: messages, conversations, drafts and the compose form share it.
export const readerTurns = new Turns();
