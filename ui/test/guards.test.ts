// The page's two guards: "click again to confirm" bound to its target, and the newest answer.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ARM_MS, Turns, armedKey, confirmClick, disarmWithin } from "../src/main/guards";

const button = (text: string) => {
  const b = document.createElement("button");
  b.textContent = text;
  document.body.append(b);
  return b;
};

describe("click again to confirm", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  it("confirms only the target it armed, on the element it armed", () => {
    const b = button("Fjern anna");
    expect(confirmClick(b, "account:1", "Fjern anna@firma.test? Klik igen")).toBe(false);
    expect([b.textContent, b.classList.contains("armed")]).toEqual(["Fjern anna@firma.test? Klik igen", true]);
    // The same button, now for another account: arms again instead of confirming.
    expect(confirmClick(b, "account:2", "Fjern bo@andet.test? Klik igen", "Fjern bo")).toBe(false);
    expect(armedKey()).toBe("account:2");
    expect(confirmClick(b, "account:2", "Fjern bo@andet.test? Klik igen")).toBe(true);
    expect([b.textContent, b.classList.contains("armed"), armedKey()]).toEqual(["Fjern bo", false, null]);
  });

  it("arming another target disarms the first visibly; a lapse disarms too", () => {
    const purge = button("Slet permanent");
    const discard = button("Kassér");
    confirmClick(purge, "purge:4", "Kan ikke fortrydes. Klik igen");
    confirmClick(discard, "discard:1", "Teksten slettes. Klik igen");
    expect([purge.textContent, purge.classList.contains("armed")]).toEqual(["Slet permanent", false]);
    expect(confirmClick(purge, "purge:4", "Kan ikke fortrydes. Klik igen")).toBe(false);
    vi.advanceTimersByTime(ARM_MS);
    expect([purge.textContent, armedKey()]).toEqual(["Slet permanent", null]);
    expect(confirmClick(purge, "purge:4", "Kan ikke fortrydes. Klik igen")).toBe(false);
  });

  it("a redraw of the region holding the armed element disarms it; others leave it armed", () => {
    const pane = document.createElement("nav");
    const other = document.createElement("div");
    document.body.append(pane, other);
    const item = document.createElement("button");
    item.textContent = "Hent ikke Arkiv";
    pane.append(item);
    confirmClick(item, "forget:4", "Sletter 3 lokale kopier. Klik igen");
    disarmWithin(other);
    expect(armedKey()).toBe("forget:4");
    disarmWithin(pane);
    expect([item.textContent, armedKey()]).toEqual(["Hent ikke Arkiv", null]);
    // An element taken off the page cannot confirm.
    confirmClick(item, "forget:4", "Sletter 3 lokale kopier. Klik igen");
    item.remove();
    pane.append(item);
    item.remove();
    expect(confirmClick(item, "forget:4", "Sletter 3 lokale kopier. Klik igen")).toBe(false);
  });
});

describe("the newest answer", () => {
  it("only the newest turn may draw; outdating ends every turn, and a peek follows the one running", () => {
    const turns = new Turns();
    const first = turns.take();
    const second = turns.take();
    expect([first(), second()]).toEqual([false, true]);
    const step = turns.peek();
    expect(step()).toBe(true);
    turns.outdate();
    expect([second(), step()]).toEqual([false, false]);
  });
});
