import { describe, expect, it } from "vitest";
import {
  accountPrefix,
  accountRunStatus,
  clampPercent,
  folderRunStatus,
  newMailWords,
  progressPercent,
  progressStatus,
  syncReportRows,
} from "../src/main/sync-texts";
import type { SyncResult } from "../src/types";

describe("progress", () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [25, 100, 25],
    [150, 100, 150],
  ])("fetched %d of %d is %d percent before clamping", (fetched, total, pct) => {
    expect(progressPercent(fetched, total)).toBe(pct);
  });

  it.each([
    [-3, 0],
    [0, 0],
    [33.3333, 33.3333],
    [150, 100],
    [Number.NaN, 0],
  ])("clampPercent(%d) is %d", (v, want) => {
    expect(clampPercent(v)).toBe(want);
  });

  it("names the folder with counts, or says it is searching when nothing is counted yet", () => {
    expect(progressStatus("Indbakke", 100, 250)).toBe("Indbakke: 100 af 250");
    expect(progressStatus("Arkiv", 0, 0)).toBe("Søger efter ny post i Arkiv…");
  });
});

describe("status texts", () => {
  it("prefixes an account's local part only when there are several accounts", () => {
    expect(accountPrefix("anna", 1)).toBe("");
    expect(accountPrefix("anna", 2)).toBe("anna: ");
  });

  const subjects = (n: number) => Array.from({ length: n }, (_, i) => `Emne ${i}`);
  it.each([
    [{ fetched: 0, stored: 0, new_subjects: [], elapsed_ms: 812 }, "", "ingen ny post"],
    [{ fetched: 12, stored: 11, new_subjects: subjects(11), elapsed_ms: 2345 }, "", "11 nye på 2.3 s"],
    [{ fetched: 3, stored: 3, new_subjects: subjects(3), elapsed_ms: 50 }, "bo: ", "bo: 3 nye på 0.1 s"],
    [{ fetched: 0, stored: 0, new_subjects: [], elapsed_ms: 0 }, "bo: ", "bo: ingen ny post"],
    // The copies of two messages the user moved are stored, but they are no new mail.
    [{ fetched: 2, stored: 2, new_subjects: [], elapsed_ms: 640 }, "", "2 hentet på 0.6 s"],
    // A folder's first fetch, or older mail fetched as history, beside no new mail or two.
    [{ fetched: 60, stored: 60, new_subjects: [], elapsed_ms: 2100 }, "bo: ", "bo: 60 hentet på 2.1 s"],
    [{ fetched: 500, stored: 500, new_subjects: subjects(2), elapsed_ms: 9000 }, "", "2 nye på 9.0 s"],
    // Fetched again, stored before: nothing new.
    [{ fetched: 3, stored: 0, new_subjects: [], elapsed_ms: 300 }, "", "ingen ny post"],
  ])("account run %o with prefix %j", (result, prefix, text) => {
    expect(accountRunStatus(prefix, result)).toBe(text);
  });

  // `held`: what the folder shows after the run, drafts kept on this machine included.
  it.each([
    ["Arkiv", 4, 4, "4 hentet fra Arkiv"],
    ["Arkiv", 0, 0, "Ingen post i Arkiv"],
    // Kladder empty on the server, with two drafts here: not empty.
    ["Kladder", 0, 2, "Intet nyt i Kladder"],
    ["Kladder", 0, 0, "Ingen post i Kladder"],
    ["Kladder", 1, 3, "1 hentet fra Kladder"],
  ])("reports the first synchronisation of %s: %d stored, %d shown", (label, stored, held, text) => {
    expect(folderRunStatus(label, stored, held)).toBe(text);
  });

  it.each([
    [1, "1 ny mail"],
    [2, "2 nye mails"],
    [0, "0 nye mails"],
  ])("%d new mails", (n, text) => {
    expect(newMailWords(n)).toBe(text);
  });
});

describe("the Sync report", () => {
  const result: SyncResult = {
    fetched: 1234,
    stored: 1200,
    new_subjects: [],
    elapsed_ms: 8000,
    mailboxes: 3,
    html_backfilled: 17,
    connections: 4,
    ms_structural: 12000,
    ms_body: 6000,
    fetches_structural: 13,
    fetches_body: 25,
    bytes_header: 1048576,
    bytes_body: 3145728,
  };

  it("has its thirteen rows in order, Danish grouping in counts and a decimal point in times", () => {
    expect(syncReportRows(result)).toEqual([
      ["Beskeder", "1.234 hentet, 1.200 gemt"],
      ["Mapper", "3 synkroniseret"],
      ["Originaler hentet hjem", "17"],
      ["Forbindelser", "4 samtidige pr. mappe"],
      ["Tid i alt", "8.0 s forløbet"],
      ["Arbejdstid, lagt sammen", "18.0 s · 2.25× parallelt"],
      ["— struktur + headere", "12.0 s · 13 kommandoer"],
      ["— tekstdele", "6.0 s · 25 kommandoer"],
      ["Hentet i alt", "4 MB"],
      ["— headere", "1 MB (25 %)"],
      ["— tekstdele", "3 MB (75 %)"],
      ["Gennemløb", "0.50 MB/s"],
      ["Pr. besked", "3 KB"],
    ]);
  });

  it("shows shares and rates over nothing as 0, never as NaN or Infinity", () => {
    const rows = syncReportRows({ ...result, elapsed_ms: 0, bytes_header: 0, bytes_body: 0 });
    const text = rows.map((r) => r[1]).join(" | ");
    expect(text).not.toMatch(/NaN|Infinity/);
    expect(rows[5][1]).toBe("18.0 s · 0.00× parallelt");
    expect(rows[9][1]).toBe("0 KB (0 %)");
    expect(rows[11][1]).toBe("0.00 MB/s");
  });
});
