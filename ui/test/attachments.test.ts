// Which attachments are images, the page-wide fetch queue, and how the box spends its
// thumbnail budget.
import { beforeEach, describe, expect, it, vi } from "vitest";

type Call = { cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void };
const calls: Call[] = [];
const dialog = { answer: null as string | null };
const statusLine = { text: "" };

vi.mock("../src/bridge", () => ({
  invokeCommand: (cmd: string, args: Record<string, unknown> = {}) =>
    new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject })),
  assetUrl: (p: string) => `/asset/${encodeURIComponent(p)}`,
  openLocalPath: () => Promise.resolve(),
  pickSavePath: () => Promise.resolve(dialog.answer),
}));
vi.mock("../src/main/state", () => ({
  setStatus: (t: string) => (statusLine.text = t),
  setErrorStatus: (t: string) => (statusLine.text = t),
}));
// What the box asks of the folder pane: a refused login draws the account's card.
const refusals: Array<[number, unknown]> = [];
const { provide } = await import("../src/main/commands");
provide({ recordLoginRefusal: (accountId, error) => void refusals.push([accountId, error]) });

const cache = await import("../src/main/attachmentCache");
const box = await import("../src/main/attachments");
const flush = () => new Promise((r) => setTimeout(r, 0));
const cached = (id: number) => ({ path: `/c/vedhaeftning-${id}.png`, bytes: 10, mime: "image/png", previewable: true });
// Answers every cache_attachment call, also those that start as earlier ones finish, so that the
// page-wide queue is idle for the next test.
async function drain(): Promise<void> {
  for (let answered = 0; ; ) {
    const open = calls.filter((c) => c.cmd === "cache_attachment").slice(answered);
    if (open.length === 0) return;
    answered += open.length;
    for (const c of open) c.resolve(cached(Number(c.args.attachmentId)));
    await flush();
  }
}

beforeEach(() => {
  calls.length = 0;
  statusLine.text = "";
});

describe("isImageAttachment", () => {
  it.each([
    ["FOTO.JPG", "image/jpeg; name=\"FOTO.JPG\"", true],
    ["kort.png", " Image/PNG ", true],
    ["scan.dib", "image/x-ms-bmp", true],
    ["billede.heic", "image/heic", false],
    ["billede.png", "application/octet-stream", false],
    ["png", "image/png", false],
    ["foto.jpg.exe", "image/jpeg", false],
  ])("%s declared %s: %s", (filename, mime, image) => {
    expect(cache.isImageAttachment({ id: 1, filename, mime, size: 1 })).toBe(image);
  });
});

describe("queueAttachmentCache", () => {
  it("runs at most two calls, in request order, and shares a pending request for one attachment", async () => {
    const results = [1, 2, 3, 4, 5, 6].map((id) => cache.queueAttachmentCache(100 + id));
    expect(cache.queueAttachmentCache(101)).toBe(results[0]);
    await flush();
    expect(calls.map((c) => c.args.attachmentId)).toEqual([101, 102]);
    calls[0].resolve(cached(101));
    await flush();
    expect(calls.map((c) => c.args.attachmentId)).toEqual([101, 102, 103]);
    calls[1].reject("kunne ikke hente");
    await expect(results[1]).rejects.toBe("kunne ikke hente");
    await flush();
    expect(calls.map((c) => c.args.attachmentId)).toEqual([101, 102, 103, 104]);
    for (const c of calls.slice(2)) c.resolve(cached(Number(c.args.attachmentId)));
    await flush();
    for (const c of calls.slice(4)) c.resolve(cached(Number(c.args.attachmentId)));
    await Promise.all([results[0], ...results.slice(2)]);
    expect(calls.length).toBe(6);
    // Settled requests are forgotten: asking again starts a new call.
    void cache.queueAttachmentCache(101);
    await flush();
    expect(calls.length).toBe(7);
    calls[6].resolve(cached(101));
  });
});

describe("renderAttachments", () => {
  it("spends the budget in list order: four of five 5,000,000-byte images get thumbnails", async () => {
    const container = document.createElement("div");
    document.body.replaceChildren(container);
    const budget = cache.newThumbnailBudget();
    const drawn = box.renderAttachments(5, 1, container, budget);
    await flush();
    const list = [1, 2, 3, 4, 5].map((i) => ({ id: 200 + i, filename: `foto${i}.jpg`, mime: "image/jpeg", size: 5_000_000 }));
    list.push({ id: 206, filename: "stor.png", mime: "image/png", size: 6 * 1048576 });
    list.push({ id: 207, filename: "tom.png", mime: "image/png", size: 0 });
    list.push({ id: 208, filename: "rapport.pdf", mime: "application/pdf", size: 1000 });
    calls[0].resolve(list);
    await drawn;
    const states = [...container.querySelectorAll(".attachment-state")].map((s) => s.textContent);
    expect(states).toEqual(["Henter miniature…", "Henter miniature…", "Henter miniature…", "Henter miniature…", "", "", "", ""]);
    expect(budget.remaining).toBe(20_971_520 - 20_000_000);
    expect(container.querySelector(".attachments-heading")?.textContent).toBe("8 vedhæftninger");
    const actions = [...container.querySelectorAll(".attachment-actions")].map((a) => a.textContent);
    expect(actions.slice(4)).toEqual(["ÅbnGem", "ÅbnGem", "ÅbnGem", "Gem"]);
    expect(container.querySelector(".attachment:last-child .attachment-visual")?.textContent).toBe("📎");
    await drain();
  });

  it("Gem during the automatic thumbnail fetch reuses that request, then saves", async () => {
    const container = document.createElement("div");
    document.body.replaceChildren(container);
    const drawn = box.renderAttachments(6, 1, container, cache.newThumbnailBudget());
    await flush();
    calls[0].resolve([{ id: 301, filename: "kort.png", mime: "image/png", size: 4000 }]);
    await drawn;
    await flush();
    expect(calls.map((c) => c.cmd)).toEqual(["list_attachments", "cache_attachment"]);
    dialog.answer = "/home/anna/kort.png";
    const save = [...container.querySelectorAll("button")].find((b) => b.textContent === "Gem")!;
    save.click();
    await flush();
    expect(save.textContent).toBe("Gemmer…");
    expect(save.disabled).toBe(true);
    expect(calls.length).toBe(2);  // no second cache_attachment, and no save before it answers
    calls[1].resolve(cached(301));
    await flush();
    expect(calls[2].cmd).toBe("save_attachment");
    expect(calls[2].args).toEqual({ attachmentId: 301, destination: "/home/anna/kort.png" });
    calls[2].resolve(4000);
    await flush();
    expect(save.textContent).toBe("Gemt");
    expect(save.disabled).toBe(true);
    expect(statusLine.text).toBe("kort.png gemt · 4 KB");
    dialog.answer = null;
  });

  it("a run that keeps no cache says why in the status line, with the thumbnail and after a save", async () => {
    const notice = "Lunaro mellemlagrer ikke vedhæftninger i denne kørsel: /c er et link, ikke en mappe.";
    const container = document.createElement("div");
    document.body.replaceChildren(container);
    const drawn = box.renderAttachments(9, 1, container, cache.newThumbnailBudget());
    await flush();
    calls[0].resolve([
      { id: 501, filename: "kort.png", mime: "image/png", size: 4000 },
      { id: 502, filename: "notat.pdf", mime: "application/pdf", size: 10 },
    ]);
    await drawn;
    await flush();
    calls[1].resolve({ ...cached(501), notice });
    await flush();
    expect(statusLine.text).toBe(notice);
    expect(container.querySelector(".attachment-thumbnail")).not.toBeNull();

    statusLine.text = "";
    dialog.answer = "/home/anna/notat.pdf";
    const saves = [...container.querySelectorAll("button")].filter((b) => b.textContent === "Gem");
    saves[1].click();
    await flush();
    await flush();
    calls[2].resolve({ path: "/c/vedhaeftning-502.bin", bytes: 10, mime: "application/octet-stream", previewable: false, notice });
    await flush();
    expect(calls[3].cmd).toBe("save_attachment");
    calls[3].resolve(10);
    await flush();
    expect(statusLine.text).toBe(`notat.pdf gemt · 1 KB. ${notice}`);
    dialog.answer = null;
  });

  it("a failed fetch of an attachment, to open or to save, hands its error to the folder pane with the message's account", async () => {
    refusals.length = 0;
    const refused = { class: "auth", retryable: false, action: "Adgangskoden blev afvist.", detail: "login afvist" };
    const container = document.createElement("div");
    document.body.replaceChildren(container);
    const drawn = box.renderAttachments(10, 4, container, cache.newThumbnailBudget());
    await flush();
    // Too large for a thumbnail: nothing is fetched until asked.
    calls[0].resolve([{ id: 601, filename: "stor.png", mime: "image/png", size: 6 * 1048576 }]);
    await drawn;
    const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === text)!;
    button("Åbn").click();
    await flush();
    expect(calls[1].cmd).toBe("cache_attachment");
    calls[1].reject(refused);
    await flush();
    await flush();
    expect(container.querySelector(".attachment-state")?.textContent).toBe("Kunne ikke hente");
    expect(statusLine.text).toBe("Adgangskoden blev afvist. (login afvist)");
    dialog.answer = "/home/anna/stor.png";
    button("Gem").click();
    await flush();
    await flush();
    calls[2].reject(refused);
    await flush();
    await flush();
    expect(button("Gem").disabled).toBe(false);
    expect(refusals).toEqual([[4, refused], [4, refused]]);
    dialog.answer = null;
  });

  it("a failed attachment list draws no box, and a box for a reader that moved on is not drawn", async () => {
    const container = document.createElement("div");
    document.body.replaceChildren(container);
    const failed = box.renderAttachments(7, 1, container, cache.newThumbnailBudget());
    await flush();
    calls[0].reject({ class: "local", retryable: false, action: "Prøv igen.", detail: "databasen" });
    await failed;
    const late = box.renderAttachments(8, 1, container, cache.newThumbnailBudget());
    await flush();
    container.remove();
    calls[1].resolve([{ id: 401, filename: "a.txt", mime: "text/plain", size: 1 }]);
    await late;
    expect(container.children.length).toBe(0);
    expect(statusLine.text).toBe("");
  });

  it.each([
    [0, "Vedhæftninger"],
    [1, "1 vedhæftning"],
    [2, "2 vedhæftninger"],
  ])("heading for %i", (n, text) => {
    expect(box.attachmentsHeading(n)).toBe(text);
  });

  it.each([
    ["rapport.pdf", "rapport.pdf"],
    ["/etc/passwd", "passwd"],
    ["..\\..\\autoexec.bat", "autoexec.bat"],
    ["mappe/", "vedhæftning"],
  ])("the save dialog proposes %s as %s", (name, proposed) => {
    expect(box.proposedSaveName(name)).toBe(proposed);
  });
});
