import { describe, expect, it } from "vitest";
import { SHORTCUT_ROWS, diagnosticsFileName, shortcutsVersionText } from "../src/main/shortcuts";

describe("the Shortcuts dialog's texts", () => {
  it("lists fifteen keys, the movement keys with two spaces around the dot", () => {
    expect(SHORTCUT_ROWS).toHaveLength(15);
    expect(SHORTCUT_ROWS[0]).toEqual(["j  ·  ↓", "Næste besked"]);
    expect(SHORTCUT_ROWS[1]).toEqual(["k  ·  ↑", "Forrige besked"]);
    expect(SHORTCUT_ROWS.map((r) => r[0])).toEqual([
      "j  ·  ↓", "k  ·  ↑", "Enter", "Esc", "/", "n", "s", "Shift + S", "v", "u", "a", "f", "Delete", "Ctrl + Enter", "?",
    ]);
  });

  it("shows the version beside the name, or the name alone", () => {
    expect(shortcutsVersionText("0.1.1")).toBe("Lunaro 0.1.1");
    expect(shortcutsVersionText("")).toBe("Lunaro");
  });

  it.each([
    ["2026-03-04T12:00:00Z", "lunaro-diagnose-2026-03-04.txt"],
    // 00:30 in Copenhagen on 1 January is still 31 December in UTC.
    ["2026-01-01T00:30:00+01:00", "lunaro-diagnose-2025-12-31.txt"],
    ["2026-12-31T23:59:59Z", "lunaro-diagnose-2026-12-31.txt"],
  ])("the report for %s is proposed as %s", (iso, name) => {
    expect(diagnosticsFileName(new Date(iso))).toBe(name);
  });
});
