import { describe, expect, it } from "vitest";
import {
  deadlineText,
  emptyFocusText,
  filteredToggleText,
  focusStateLabel,
  focusStateLabels,
  formatAnalysedAt,
  inviteCodeReady,
  mainActionKind,
  mainActionText,
} from "../src/main/focus_texts";

describe("focus state labels", () => {
  it("come in the order of the correction select", () => {
    expect(focusStateLabels.map(([s, l]) => `${s}=${l}`)).toEqual(["answer=Svar", "waiting=Venter", "deadline=Deadline", "fyi=FYI"]);
    expect(focusStateLabel("deadline")).toBe("Deadline");
  });
});

describe("formatAnalysedAt", () => {
  it("says when nothing was analysed yet", () => {
    expect(formatAnalysedAt(null)).toBe("Ikke analyseret endnu");
  });
  it("gives day, short month and time without the year", () => {
    const t = new Date(2026, 2, 5, 9, 7).getTime() / 1000;
    const text = formatAnalysedAt(t);
    expect(text.startsWith("Senest analyseret 5. mar")).toBe(true);
    expect(text).toMatch(/09[.:]07$/);
    expect(text).not.toContain("2026");
  });
});

describe("deadlineText", () => {
  it.each([
    [null, "", null],
    [null, "før fredag", "Mulig deadline · dato ikke sikkert udledt · “før fredag”"],
    ["ikke en dato", "", "Mulig deadline · dato ikke sikkert udledt"],
  ])("%s with quote %j", (at, quote, want) => {
    expect(deadlineText(at, quote)).toBe(want);
  });
  it("shows a date with its year and time", () => {
    const at = new Date(2026, 11, 18, 13, 0).toISOString();
    const text = deadlineText(at, "");
    expect(text).toMatch(/^Mulig deadline · 18\. dec\. 2026.*13[.:]00$/);
  });
});

describe("card main action", () => {
  it.each([
    ["reply", "reply", "Svar"],
    ["follow_up", "follow_up", "Følg op"],
    ["review", "open", "Åbn kildemail"],
    ["none", "open", "Åbn kildemail"],
  ])("%s", (next, kind, text) => {
    expect(mainActionKind(next)).toBe(kind);
    expect(mainActionText(next)).toBe(text);
  });
});

describe("texts of the list", () => {
  it("counts bulk mail in the singular and the plural", () => {
    expect(filteredToggleText(1)).toBe("1 masseudsendelse blev ikke vurderet");
    expect(filteredToggleText(3)).toBe("3 masseudsendelser blev ikke vurderet");
  });
  it("says why the list is empty", () => {
    expect(emptyFocusText(null)).toBe("Fokus analyserer de seneste samtaler. Du kan arbejde videre i Indbakke imens.");
    expect(emptyFocusText(1700000000)).toBe("Ingen aktive handlinger fundet. Slå “Vis FYI” til for resten.");
  });
  it.each([
    ["  ABCDEFGHIJK  ", false],
    ["ABCDEFGHIJKL", true],
    ["   ABCDEFGHIJKL", true],
    ["", false],
  ])("invitation code %j is ready: %s", (code, ready) => {
    expect(inviteCodeReady(code)).toBe(ready);
  });
});
