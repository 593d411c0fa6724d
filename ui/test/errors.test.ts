import { describe, expect, it } from "vitest";
import { asCommandError, errorText, GENERIC_ACTION, LOST_ACTION, WINDOW_ONLY_ACTION } from "../src/errors";

describe("asCommandError", () => {
  it("returns a command error unchanged", () => {
    const e = { class: "busy", retryable: true, action: "Vent lidt.", detail: "kontoen synkroniseres" };
    expect(asCommandError(e)).toBe(e);
  });

  it.each([
    ["a plain text", "Command x not found", "Command x not found"],
    ["an Error", new Error("brudt"), "brudt"],
    ["null", null, "null"],
    ["an object without detail", { action: "x" }, "[object Object]"],
  ])("wraps %s as an unknown error", (_what, value, detail) => {
    expect(asCommandError(value)).toEqual({ class: "unknown", retryable: false, action: GENERIC_ACTION, detail });
  });
});

describe("errorText", () => {
  it("puts the detail in parentheses after the advice", () => {
    expect(errorText({ class: "network", retryable: true, action: "Prøv igen.", detail: "ingen forbindelse" })).toBe(
      "Prøv igen. (ingen forbindelse)",
    );
  });

  it("is the advice alone when the detail is empty", () => {
    expect(errorText({ class: "local", retryable: false, action: "Genstart Lunaro.", detail: "" })).toBe("Genstart Lunaro.");
  });

  it("gives the generic advice for a plain-text rejection", () => {
    expect(errorText("ugyldige argumenter")).toBe(`${GENERIC_ACTION} (ugyldige argumenter)`);
  });
});

describe("what only the window can do", () => {
  it.each([["the dialogs", "dialoger kan kun vises i Lunaros vindue"], ["the opener", "ingen åbner"]])(
    "%s in a browser say so instead of asking to try again",
    (_what, text) => {
      const e = asCommandError(text);
      expect(e).toEqual({ class: "local", retryable: false, action: WINDOW_ONLY_ACTION, detail: text });
      expect(e.action).toMatch(/kan kun gøres i Lunaros vindue/);
      expect(errorText(text)).not.toContain("Prøv igen");
    },
  );
});

describe("a page whose program is out of reach", () => {
  it("says what to do instead of asking to try again", () => {
    const lost = "forbindelsen til Lunaro blev afbrudt";
    expect(asCommandError(lost)).toEqual({ class: "local", retryable: false, action: LOST_ACTION, detail: lost });
    expect(errorText(lost)).toBe(
      "Siden har mistet forbindelsen til Lunaro. Genindlæs siden — er Lunaro lukket eller genstartet, så åbn Lunaro igen. (forbindelsen til Lunaro blev afbrudt)",
    );
  });
});
