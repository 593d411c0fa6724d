import { describe, expect, it } from "vitest";
import {
  appendMarkedText,
  avatarHue,
  folderIndent,
  folderLabel,
  formatListDate,
  formatLongDate,
  formatSize,
  localPart,
  readGroupsPref,
  readScopePref,
  readSortPref,
  searchStatusText,
  senderInitials,
} from "../src/main/format";

describe("sizes and dates", () => {
  it.each([
    [0, "0 KB"],
    [1023, "1 KB"],
    [405, "1 KB"],
    [1, "1 KB"],
    [1048575, "1.024 KB"],
    [1048576, "1 MB"],
    [1572864, "1,5 MB"],
    [52428800, "50 MB"],
  ])("formatSize(%d) is %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("has texts for a missing date", () => {
    expect(formatListDate(null)).toBe("");
    expect(formatLongDate(null)).toBe("ukendt dato");
  });

  it("shows the time today, day and month this year, and the year before that", () => {
    const now = new Date(2026, 11, 16, 15, 0);
    const at = (d: Date) => Math.floor(d.getTime() / 1000);
    expect(formatListDate(at(new Date(2026, 11, 16, 9, 5)), now)).toBe("09.05");
    const thisYear = formatListDate(at(new Date(2026, 2, 3, 9, 5)), now);
    expect(thisYear).toMatch(/^3\. mar/);
    expect(thisYear).not.toMatch(/2026/);
    expect(formatListDate(at(new Date(2024, 2, 3, 9, 5)), now)).toMatch(/2024/);
    expect(formatLongDate(at(new Date(2026, 2, 3, 9, 5)))).toMatch(/tirsdag.*3\. marts 2026.*09.05/);
  });
});

describe("appendMarkedText", () => {
  it("turns only the exact mark tags into highlights", () => {
    const el = document.createElement("div");
    el.append("før: ");
    appendMarkedText(el, "<b>fed</b> og <mark>ord</mark> <MARK>x</MARK> <mark class=a>y</mark>");
    expect(el.querySelectorAll("mark")).toHaveLength(1);
    expect(el.querySelector("mark")?.textContent).toBe("ord");
    expect(el.querySelector("b")).toBeNull();
    expect(el.textContent).toBe("før: <b>fed</b> og ord <MARK>x</MARK> <mark class=a>y");
  });

  it("keeps hostile text as text between the markers", () => {
    const el = document.createElement("div");
    appendMarkedText(el, "a </mark><mark><img src=x onerror=alert(1)></mark> b <mark>c<mark>d</mark>e");
    expect(el.querySelector("img")).toBeNull();
    expect(Array.from(el.querySelectorAll("mark"), (m) => m.textContent)).toEqual(["<img src=x onerror=alert(1)>", "c", "d"]);
    expect(el.textContent).toBe("a <img src=x onerror=alert(1)> b cde");
  });

  it("marks the rest of the text after an opening tag that is never closed", () => {
    const el = document.createElement("div");
    appendMarkedText(el, "x<mark>y z");
    expect(el.querySelector("mark")?.textContent).toBe("y z");
  });
});

describe("senders", () => {
  it.each([
    ["Anna Bodil Carlsen", "a@x.dk", "AC"],
    ["  anna  ", "a@x.dk", "A"],
    ["   ", "ole@x.dk", "O"],
    ["", "", "?"],
    ["Ærlige Øjvind", "", "ÆØ"],
  ])("initials of %j <%s> are %s", (name, address, initials) => {
    expect(senderInitials(name, address)).toBe(initials);
  });

  it("takes the hue from the address alone, in 0..359", () => {
    expect(avatarHue("")).toBe(0);
    expect(avatarHue("a")).toBe(97);
    expect(avatarHue("ab")).toBe((97 * 31 + 98) % 360);
    const h = avatarHue("per.hansen@eksempel.dk");
    expect(h).toBeGreaterThanOrEqual(0);
    expect(h).toBeLessThan(360);
    expect(avatarHue("😀")).toBe(0xd83d % 360);
  });

  it("cuts the local part at the first at sign", () => {
    expect(localPart("anna@x.dk")).toBe("anna");
    expect(localPart("a@b@c")).toBe("a");
    expect(localPart("ingen-snabel")).toBe("ingen-snabel");
  });
});

describe("folder names", () => {
  it.each([
    [{ display_name: "INBOX", delimiter: "/", role: "inbox" }, "Indbakke", 0],
    [{ display_name: "Projekter/2024/Q1/Noter", delimiter: "/", role: "other" }, "Noter", 36],
    [{ display_name: "Kunder.Nord", delimiter: ".", role: "other" }, "Nord", 12],
    [{ display_name: "Kunder/Syd", delimiter: "", role: "other" }, "Syd", 12],
    [{ display_name: "Kunder/Syd", delimiter: null, role: "other" }, "Syd", 12],
    [{ display_name: "//", delimiter: "/", role: "other" }, "//", 0],
    [{ display_name: "Sendt post", delimiter: "/", role: "sent" }, "Sendt", 0],
  ])("%j is %s, indented %d px", (folder, label, indent) => {
    expect(folderLabel(folder)).toBe(label);
    expect(folderIndent(folder)).toBe(indent);
  });
});

describe("stored preferences", () => {
  it("reads anything unknown as the default", () => {
    expect(readSortPref("oldest")).toBe("oldest");
    expect(readSortPref("Oldest")).toBe("newest");
    expect(readSortPref(null)).toBe("newest");
    expect(readGroupsPref("off")).toBe(false);
    expect(readGroupsPref("nej")).toBe(true);
    expect(readGroupsPref(null)).toBe(true);
    expect(readScopePref("all")).toBe("all");
    expect(readScopePref("ALL")).toBe("account");
  });
});

describe("the search's status line", () => {
  // An answer as long as the limit may have left hits out: its length is no count of the matches.
  it.each([
    [0, false, "0 træf · 3 ms"],
    [1, false, "1 træf · 3 ms"],
    [199, true, "199 træf i alle konti · 3 ms"],
    [200, false, "De 200 bedste træf · 3 ms"],
    [200, true, "De 200 bedste træf i alle konti · 3 ms"],
  ])("%d hits of at most 200, all accounts %s: %s", (hits, all, text) => {
    expect(searchStatusText(hits, 200, all, 3)).toBe(text);
  });
});
