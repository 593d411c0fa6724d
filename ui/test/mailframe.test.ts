// The HTML mail frame's cache, document, notice texts and link rule, and how the two ways of
// getting the HTML treat the plain body.
import { beforeEach, describe, expect, it, vi } from "vitest";

type Call = { cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void };
const calls: Call[] = [];
const statusLine = { text: "" };

vi.mock("../src/bridge", () => ({
  invokeCommand: (cmd: string, args: Record<string, unknown> = {}) =>
    new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject })),
  openExternalUrl: () => Promise.resolve(),
  // As on a page the host did not launch: no image route.
  imageRouteSource: () => null,
}));
vi.mock("../src/main/state", () => ({
  setStatus: (t: string) => (statusLine.text = t),
  setErrorStatus: (t: string) => (statusLine.text = t),
}));

// jsdom has no layout: the frame's height watcher only needs to exist.
globalThis.ResizeObserver ??= class {
  observe(): void {}
  disconnect(): void {}
} as unknown as typeof ResizeObserver;

// Nor blob: addresses, which the frame's document is loaded from.
URL.createObjectURL ??= () => "about:blank";
URL.revokeObjectURL ??= () => {};

// What the reader asks of the folder pane: a refused login draws the account's card.
const refusals: Array<[number, unknown]> = [];
const { provide } = await import("../src/main/commands");
provide({ recordLoginRefusal: (accountId, error) => void refusals.push([accountId, error]) });

const frame = await import("../src/main/mailframe");
const flush = () => new Promise((r) => setTimeout(r, 0));

function plainBody(): HTMLElement {
  const body = document.createElement("div");
  body.className = "body";
  body.textContent = "Den gemte tekst";
  document.body.replaceChildren(body);
  return body;
}

beforeEach(() => {
  calls.length = 0;
  frame.htmlCache.clear();
  statusLine.text = "";
});

describe("htmlCache", () => {
  const result = (n: number) => ({ html: `<p>${n}</p>`, hidden_images: 0 });

  it("keeps 40 entries in the order first stored; the 41st removes the earliest", () => {
    for (let id = 1; id <= 40; id++) frame.rememberHtml(id, result(id));
    expect(frame.htmlCache.size).toBe(40);
    frame.htmlCache.get(1);  // reading does not protect an entry
    frame.rememberHtml(41, result(41));
    expect(frame.htmlCache.has(1)).toBe(false);
    expect([...frame.htmlCache.keys()].slice(0, 2)).toEqual([2, 3]);
    expect([...frame.htmlCache.keys()].at(-1)).toBe(41);
  });

  it("an id stored again keeps its place and takes the new value; when full, the earliest still goes", () => {
    frame.rememberHtml(1, result(1));
    frame.rememberHtml(2, result(2));
    frame.rememberHtml(1, result(10));
    expect([...frame.htmlCache.entries()]).toEqual([[1, result(10)], [2, result(2)]]);
    for (let id = 3; id <= 40; id++) frame.rememberHtml(id, result(id));
    frame.rememberHtml(2, result(20));
    expect(frame.htmlCache.has(1)).toBe(false);
    expect(frame.htmlCache.size).toBe(39);
    expect([...frame.htmlCache.keys()][0]).toBe(2);
  });
});

describe("the frame document", () => {
  it("is light, refers nowhere, allows only inline styles and images of the image route, and holds the HTML as given", () => {
    const doc = new DOMParser().parseFromString(
      frame.mailFrameDocument('<p class="x">Hej <b>du</b></p>', "http://127.0.0.1:40123/remote/"),
      "text/html",
    );
    expect(doc.documentElement.lang).toBe("da");
    expect(doc.querySelector('meta[name="referrer"]')?.getAttribute("content")).toBe("no-referrer");
    expect(doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content")).toBe(
      "default-src 'none'; img-src data: http://127.0.0.1:40123/remote/; style-src 'unsafe-inline'",
    );
    const style = doc.querySelector("style")?.textContent ?? "";
    expect(style).toContain("color-scheme:light only");
    expect(style).toContain("background:#fff");
    expect(style).toContain("img{max-width:100%;height:auto}");
    expect(doc.body.innerHTML).toBe('<p class="x">Hej <b>du</b></p>');
  });

  it("loads images from data: alone on a page launched without keys", () => {
    const doc = new DOMParser().parseFromString(frame.mailFrameDocument("<p>x</p>"), "text/html");
    expect(doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content")).toBe(
      "default-src 'none'; img-src data:; style-src 'unsafe-inline'",
    );
  });

  it.each([
    ["Hej<br>med dig<br>", true],
    ["a &lt; b<br>", true],
    ["", true],
    ["Hej <b>du</b>", false],
    ["<p>Hej</p>", false],
    ["<brx>Hej</brx>", false],
    ['Hej<br class="x">', false],
  ])("HTML %j is a mail of plain text: %s; only that follows the page's dark theme", (html, text) => {
    expect(frame.isTextMail(html)).toBe(text);
    const doc = new DOMParser().parseFromString(frame.mailFrameDocument(html), "text/html");
    const style = doc.querySelector("style")?.textContent ?? "";
    expect(style.includes("color-scheme:light only")).toBe(!text);
    expect(style.includes("prefers-color-scheme:dark")).toBe(text);
    expect(doc.body.innerHTML).toBe(html);
  });

  it.each([
    [1, "1 billede ligger som vedhæftning i mailen og vises ikke."],
    [3, "3 billeder ligger som vedhæftninger i mailen og vises ikke."],
  ])("the notice for %i hidden images", (n, text) => {
    expect(frame.hiddenImagesText(n)).toBe(text);
  });

  it.each([
    ["https://eksempel.dk/side", true],
    ["HTTP://eksempel.dk", true],
    ["MailTo:bo@andet.test", true],
    ["tel:+4512345678", false],
    ["#afsnit", false],
    ["/relativ", false],
    ["cid:logo", false],
    ["javascript:alert(1)", false],
    ["", false],
  ])("a link to %s opens outside: %s", (href, opens) => {
    expect(frame.externalLinkTarget(href) !== null).toBe(opens);
  });
});

describe("getting the HTML", () => {
  it("a cached message is drawn without a command", async () => {
    frame.rememberHtml(7, { html: "<p>gemt</p>", hidden_images: 2 });
    const body = plainBody();
    await frame.showStoredHtml(7, body);
    expect(calls).toEqual([]);
    expect(body.isConnected).toBe(false);
    expect(document.querySelector(".html-mail.loading .blocked-notice")?.textContent).toBe(
      "2 billeder ligger som vedhæftninger i mailen og vises ikke.",
    );
    const f = document.querySelector<HTMLIFrameElement>("iframe.html-frame")!;
    expect(f.getAttribute("sandbox")).toBe("allow-same-origin");
    expect(f.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(f.title).toBe("Mailens indhold");
    expect(document.querySelectorAll(".skeleton > .skeleton-block, .skeleton > .skeleton-line").length).toBe(5);
  });

  it("an answer for a reader that moved on is cached but not drawn", async () => {
    const body = plainBody();
    const shown = frame.showStoredHtml(8, body);
    await flush();
    body.remove();
    calls[0].resolve({ html: "<p>sent</p>", hidden_images: 0 });
    await shown;
    expect(frame.htmlCache.get(8)?.html).toBe("<p>sent</p>");
    expect(document.querySelector(".html-mail")).toBeNull();
  });

  it("a failed message_html leaves the plain text and says why", async () => {
    const body = plainBody();
    const shown = frame.showStoredHtml(9, body);
    await flush();
    calls[0].reject({ class: "local", retryable: false, action: "Prøv igen.", detail: "beskeden findes ikke længere" });
    await shown;
    expect(body.isConnected).toBe(true);
    expect(statusLine.text).toBe("Kunne ikke vise HTML: Prøv igen. (beskeden findes ikke længere)");
  });

  it("a fetched answer of only white space removes the bar and keeps the text, and is cached", async () => {
    const body = plainBody();
    const fetched = frame.fetchOriginal(10, 1, body);
    expect(document.querySelector(".original-bar")?.textContent).toBe("Henter originalen…");
    expect(body.previousElementSibling?.className).toBe("original-bar");
    await flush();
    expect(calls[0].cmd).toBe("fetch_message_html");
    calls[0].resolve({ html: " \n\t ", hidden_images: 0 });
    await fetched;
    expect(document.querySelector(".original-bar")).toBeNull();
    expect(body.isConnected).toBe(true);
    expect(frame.htmlCache.has(10)).toBe(true);
  });

  it("a failed fetch keeps the bar with its text and caches nothing", async () => {
    const body = plainBody();
    const fetched = frame.fetchOriginal(11, 1, body);
    await flush();
    calls[0].reject({ class: "network", retryable: true, action: "Serveren kunne ikke nås.", detail: "" });
    await fetched;
    expect(document.querySelector(".original-bar")?.textContent).toBe("Originalen kunne ikke hentes. Viser den gemte tekst.");
    expect(statusLine.text).toBe("Serveren kunne ikke nås.");
    expect(frame.htmlCache.has(11)).toBe(false);
    expect(body.isConnected).toBe(true);
  });

  it("a failed fetch hands its error to the folder pane with the message's account, where a refused login gets its card", async () => {
    refusals.length = 0;
    const refused = { class: "auth", retryable: false, action: "Adgangskoden blev afvist.", detail: "login afvist" };
    const fetched = frame.fetchOriginal(12, 3, plainBody());
    await flush();
    calls[0].reject(refused);
    await fetched;
    expect(statusLine.text).toBe("Adgangskoden blev afvist. (login afvist)");
    expect(refusals).toEqual([[3, refused]]);
  });
});
