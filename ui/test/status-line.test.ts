// The status line's rules, on a line of its own with fake timers: how long a text is kept for
// its reader, what may replace it meanwhile, and what a click on a cut text does.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MAX_READING_MS, MIN_READING_MS, StatusLine, readingTimeMs } from "../src/main/status";

let el: HTMLSpanElement;
let line: StatusLine;
const shown = () => el.textContent;

beforeEach(() => {
  vi.useFakeTimers();
  el = document.createElement("span");
  document.body.replaceChildren(el);
  line = new StatusLine(el);
});
afterEach(() => {
  vi.useRealTimers();
});

const ERROR = "Det kan kun gøres i Lunaros vindue. Start Lunaro som program i stedet for i en browser. (dialoger kan kun vises i Lunaros vindue)";

describe("reading time", () => {
  it.each([
    ["", 0],
    ["Mail sendt", MIN_READING_MS],
    ["x".repeat(50), MIN_READING_MS],
    ["x".repeat(100), 7_000],
    [ERROR, MIN_READING_MS + ([...ERROR].length - 50) * 60],
    ["x".repeat(1000), MAX_READING_MS],
  ])("%j is read in %d ms", (text, ms) => {
    expect(readingTimeMs(text)).toBe(ms);
  });
});

describe("what may replace a text", () => {
  it("the store figures and progress wait until a report has been read; then the newest of them shows", async () => {
    line.write(ERROR, "report", true);
    line.write("Indbakke: 40 af 160", "routine");
    line.write("12 beskeder · 1 MB", "routine");
    expect(shown()).toBe(ERROR);
    await vi.advanceTimersByTimeAsync(readingTimeMs(ERROR) - 1);
    expect(shown()).toBe(ERROR);
    await vi.advanceTimersByTimeAsync(1);
    expect(shown()).toBe("12 beskeder · 1 MB");
    // Read, the text is replaced at once.
    line.write("Henter Arkiv…", "routine");
    expect(shown()).toBe("Henter Arkiv…");
  });

  it("a report read to its end stays until something else is written", async () => {
    line.write("Mail sendt");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shown()).toBe("Mail sendt");
    line.write("12 beskeder · 1 MB", "routine");
    expect(shown()).toBe("12 beskeder · 1 MB");
  });

  it("a newer report replaces one being read at once, and what waited behind the first is dropped", async () => {
    line.write("Arkiveret");
    line.write("12 beskeder · 1 MB", "routine");
    line.write(ERROR, "report", true);
    expect(shown()).toBe(ERROR);
    // The new report has its own reading time, from now.
    await vi.advanceTimersByTimeAsync(readingTimeMs(ERROR) - 1);
    expect(shown()).toBe(ERROR);
    await vi.advanceTimersByTimeAsync(1);
    expect(shown()).toBe(ERROR);
  });

  it("what the back end did by itself waits behind a report, and is not pushed out by figures while it waits", async () => {
    line.write("Mail sendt");
    line.write("3 nye mails hentet i baggrunden", "background");
    line.write("12 beskeder · 1 MB", "routine");
    expect(shown()).toBe("Mail sendt");
    await vi.advanceTimersByTimeAsync(MIN_READING_MS);
    expect(shown()).toBe("3 nye mails hentet i baggrunden");
    // It is read in its turn, and the figures that waited behind it follow.
    await vi.advanceTimersByTimeAsync(MIN_READING_MS);
    expect(shown()).toBe("12 beskeder · 1 MB");
    // A report replaces a background text being read; figures do not.
    line.write("2 nye mails hentet i baggrunden", "background");
    line.write("13 beskeder · 1 MB", "routine");
    expect(shown()).toBe("2 nye mails hentet i baggrunden");
    line.write("Kunne ikke arkivere", "report", true);
    expect(shown()).toBe("Kunne ikke arkivere");
    await vi.advanceTimersByTimeAsync(MIN_READING_MS);
    expect(shown()).toBe("Kunne ikke arkivere");
  });

  it("a background text replaces figures and progress at once", () => {
    line.write("Indbakke: 40 af 160", "routine");
    line.write("Fokus er opdateret", "background");
    expect(shown()).toBe("Fokus er opdateret");
  });

  it("an empty text clears the line at once and holds nothing", () => {
    line.write(ERROR, "report", true);
    line.write("");
    expect(shown()).toBe("");
    line.write("12 beskeder · 1 MB", "routine");
    expect(shown()).toBe("12 beskeder · 1 MB");
  });

  it("the title always holds the whole text", () => {
    line.write(ERROR, "report", true);
    expect(el.title).toBe(ERROR);
    line.write("");
    expect(el.title).toBe("");
  });
});

describe("taking a text back", () => {
  it("a withdrawn text leaves at once, for what waited or for nothing", () => {
    const sent = line.write("Mail sendt");
    line.withdraw(sent);
    expect(shown()).toBe("");
    const again = line.write("Mail sendt");
    line.write("12 beskeder · 1 MB", "routine");
    line.withdraw(again);
    expect(shown()).toBe("12 beskeder · 1 MB");
  });

  it("withdrawing a text no longer shown changes nothing, and a waiting one is dropped", async () => {
    const sent = line.write("Mail sendt");
    line.write("Arkiveret");
    line.withdraw(sent);
    expect(shown()).toBe("Arkiveret");
    const figures = line.write("12 beskeder · 1 MB", "routine");
    line.withdraw(figures);
    await vi.advanceTimersByTimeAsync(MIN_READING_MS);
    expect(shown()).toBe("Arkiveret");
  });

  it("a failure clears at the next action that works (the user acted), other reports stay", () => {
    line.write(ERROR, "report", true);
    line.write("12 beskeder · 1 MB", "routine");
    line.clearError();
    expect(shown()).toBe("12 beskeder · 1 MB");
    line.write("Arkiveret");
    line.clearError();
    expect(shown()).toBe("Arkiveret");
  });
});

describe("a text cut at the line's end", () => {
  // jsdom lays nothing out: the line says how much it shows.
  function laidOut(cut: boolean) {
    Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => (cut && !el.classList.contains("expanded") ? 72 : 36) });
    Object.defineProperty(el, "clientHeight", { configurable: true, get: () => 36 });
  }

  it("is shown whole on a click and kept while it is open, also past its reading time", async () => {
    laidOut(true);
    line.write(ERROR, "report", true);
    expect(el.classList.contains("cut")).toBe(true);
    expect(el.tabIndex).toBe(0);
    el.click();
    expect(el.classList.contains("expanded")).toBe(true);
    line.write("12 beskeder · 1 MB", "routine");
    await vi.advanceTimersByTimeAsync(MAX_READING_MS);
    expect(shown()).toBe(ERROR);
    // Closed again, the line takes what waited.
    el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    expect(el.classList.contains("expanded")).toBe(false);
    expect(shown()).toBe("12 beskeder · 1 MB");
  });

  it("a text that fits takes no click and no focus", () => {
    laidOut(false);
    line.write("Mail sendt");
    el.click();
    expect(el.classList.contains("expanded")).toBe(false);
    expect(el.hasAttribute("tabindex")).toBe(false);
  });

  it("a new report closes the open text", () => {
    laidOut(true);
    line.write(ERROR, "report", true);
    el.click();
    line.write("Arkiveret");
    expect(shown()).toBe("Arkiveret");
    expect(el.classList.contains("expanded")).toBe(false);
  });
});
