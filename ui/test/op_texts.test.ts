import { describe, expect, it } from "vitest";
import { countText, failedOpsText } from "../src/main/op_texts";

describe("countText", () => {
  it.each([
    [1, "Arkiveret"],
    [0, "0 arkiveret"],
    [4, "4 arkiveret"],
    [1500, "1500 arkiveret"],
  ])("%i message(s) read %s", (n, want) => {
    expect(countText(n, "Arkiveret", "arkiveret")).toBe(want);
  });
});

describe("failedOpsText", () => {
  it.each([
    [[], ""],
    [["Møde: serveren nægtede"], "Kunne ikke udføres — Møde: serveren nægtede"],
    [["A: x", "B: y"], "Kunne ikke udføres — A: x (+1 mere)"],
    [["A: x", "B: y", "C: z"], "Kunne ikke udføres — A: x (+2 mere)"],
  ])("%j gives %s", (texts, want) => {
    expect(failedOpsText(texts)).toBe(want);
  });
});
