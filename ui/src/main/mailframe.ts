// The HTML mail frame: the sender's sanitised HTML in a sandboxed frame of its own, in place of
// the plain body. No script of the mail runs, nothing but images loads (from the program's image
// route and data: alone), no referrer leaves with them, and a link never navigates the frame or
// the page: web and mail links go to the opener.
import { imageRouteSource, invokeCommand, listenEvent, openExternalUrl } from "../bridge";
import { errorText } from "../errors";
import type { SanitizedHtml } from "../types";
import { command } from "./commands";
import { makeElement } from "./format";
import { setErrorStatus, setStatus } from "./state";

export const HTML_CACHE_LIMIT = 40;

// Insertion order, not use order: reading an entry does not protect it from removal.
export const htmlCache = new Map<number, SanitizedHtml>();

export function rememberHtml(id: number, result: SanitizedHtml): void {
  if (htmlCache.size >= HTML_CACHE_LIMIT) {
    const first = htmlCache.keys().next();
    if (!first.done) htmlCache.delete(first.value);
  }
  htmlCache.set(id, result);
}

// Images come from data: and the program's image route alone: the back end fetches a mail's
// remote images, judging the address each connection goes to. An address the sanitiser did not
// rewrite, in whatever spelling, is refused by the engine itself.
export function framePolicy(imageRoute: string | null): string {
  return `default-src 'none'; img-src data:${imageRoute ? ` ${imageRoute}` : ""}; style-src 'unsafe-inline'`;
}

// Mail is written for a light background, so the sender's HTML is light whatever the page's
// theme. A mail of plain text (nothing but text and line breaks) has no colours of its own to
// keep: it takes the page's, dark ones in a dark theme, as the plain body would.
const FRAME_STYLE =
  ":root{color-scheme:light only}" +
  "html,body{margin:0;padding:0;background:#fff;color:#14181d}" +
  'body{font-size:14px;line-height:1.5;font-family:"Segoe UI",system-ui,sans-serif;overflow-wrap:anywhere}' +
  "img{max-width:100%;height:auto}" +
  "a{color:#2f6df6}";
const TEXT_FRAME_STYLE =
  FRAME_STYLE.replace("color-scheme:light only", "color-scheme:light dark") +
  "@media (prefers-color-scheme:dark){html,body{background:#14171c;color:#e7eaee}a{color:#6f9bff}}";

// The sanitiser writes a line break as exactly "<br>"; any other tag is the sender's markup.
export function isTextMail(html: string): boolean {
  return !/<(?!br>)/i.test(html);
}

export function mailFrameDocument(html: string, imageRoute: string | null = imageRouteSource()): string {
  return (
    "<!doctype html>" +
    '<html lang="da"><head>' +
    '<meta charset="utf-8">' +
    '<meta name="referrer" content="no-referrer">' +
    `<meta http-equiv="Content-Security-Policy" content="${framePolicy(imageRoute)}">` +
    `<style>${isTextMail(html) ? TEXT_FRAME_STYLE : FRAME_STYLE}</style>` +
    `</head><body>${html}</body></html>`
  );
}

export function hiddenImagesText(count: number): string {
  return count === 1
    ? "1 billede ligger som vedhæftning i mailen og vises ikke."
    : `${count} billeder ligger som vedhæftninger i mailen og vises ikke.`;
}

// The link a click inside the mail hands to the opener, or null: only web and mail addresses.
export function externalLinkTarget(href: string): string | null {
  return /^(https?|mailto):/i.test(href) ? href : null;
}

function renderSkeleton(): HTMLElement {
  const skeleton = makeElement("div", "skeleton");
  skeleton.append(makeElement("div", "skeleton-block"));
  for (const width of ["72%", "94%", "88%", "46%"]) {
    const line = makeElement("div", "skeleton-line");
    line.style.width = width;
    skeleton.append(line);
  }
  return skeleton;
}

// The frame's nodes belong to another realm, so they are told apart by node type, not instanceof.
function closestLink(target: EventTarget | null): Element | null {
  const node = target as Node | null;
  if (!node || typeof node.nodeType !== "number") return null;
  const element = node.nodeType === Node.ELEMENT_NODE ? (node as Element) : node.parentElement;
  return element ? element.closest("a") : null;
}

function watchHeight(frame: HTMLIFrameElement, doc: Document): void {
  // The root's own box, not its scroll height: that is never less than the frame's viewport, so
  // the frame could only grow (by the 8 px at every size change) and never shrink again.
  const fit = () => {
    const root = doc.documentElement ? Math.ceil(doc.documentElement.getBoundingClientRect().height) : 0;
    const body = doc.body ? doc.body.scrollHeight : 0;
    frame.style.height = `${Math.max(root, body) + 8}px`;
  };
  fit();
  const observer = new ResizeObserver(() => {
    if (!frame.isConnected) {
      observer.disconnect();
      return;
    }
    fit();
  });
  if (doc.documentElement) observer.observe(doc.documentElement);
  if (doc.body) observer.observe(doc.body);
}

const LINK_FAILED = "Kunne ikke åbne linket";

function openMailLink(href: string): void {
  const url = externalLinkTarget(href);
  if (url === null) return;
  openExternalUrl(url).catch(() => setStatus(LINK_FAILED));
}

// The link at a point of the view, in the page or in the mail frame's document (which the page
// may reach into; the frame itself runs no script).
function linkAt(x: number, y: number): Element | null {
  let element = document.elementFromPoint(x, y);
  if (element instanceof HTMLIFrameElement && element.contentDocument) {
    const box = element.getBoundingClientRect();
    element = element.contentDocument.elementFromPoint(x - box.left - element.clientLeft, y - box.top - element.clientTop);
  }
  return element ? element.closest("a[href]") : null;
}

// In the window WebKit runs no listener in the frame's script-less document: the window takes a
// click on a link itself and asks the page to open the link at that point of the view, when it
// is still the one the window saw there (WebKit names it only when the pointer moves); the
// window reports its own failures too.
export function subscribeWindowLinks(): void {
  void listenEvent<{ x: number; y: number; link: string }>("window-link", ({ payload }) => {
    const link = linkAt(payload.x, payload.y);
    if (link !== null && (link as HTMLAnchorElement).href === payload.link) openMailLink(link.getAttribute("href") ?? "");
  });
  void listenEvent("window-link-failed", () => setStatus(LINK_FAILED));
}

function catchClicks(doc: Document): void {
  // A middle click fires no click event: a browser would open the link in a tab of its own.
  const open = (event: MouseEvent) => {
    event.preventDefault();
    if (event.type === "auxclick" && event.button !== 1) return;
    openMailLink(closestLink(event.target)?.getAttribute("href") ?? "");
  };
  doc.addEventListener("click", open);
  doc.addEventListener("auxclick", open);
}

// The frame's own document, not the empty one a frame holds before its content arrives.
function isMailDocument(doc: Document): boolean {
  return doc.URL !== "about:blank" && doc.head !== null && doc.head.querySelector('meta[name="referrer"]') !== null;
}

export function renderHtmlMail(plainBody: HTMLElement, result: SanitizedHtml): void {
  const wrapper = makeElement("div", "html-mail loading");
  if (isTextMail(result.html)) wrapper.classList.add("text-mail");
  if (result.hidden_images > 0) wrapper.append(makeElement("div", "blocked-notice", hiddenImagesText(result.hidden_images)));
  const frame = makeElement("iframe", "html-frame");
  frame.setAttribute("sandbox", "allow-same-origin");
  frame.setAttribute("referrerpolicy", "no-referrer");
  frame.title = "Mailens indhold";
  // A document at an address of its own (a blob of this origin), not a srcdoc: Chromium sends the
  // page's origin as referrer with the images of a srcdoc document's style sheets, whatever the
  // policies say. The address is dropped once the document is in.
  const source = URL.createObjectURL(new Blob([mailFrameDocument(result.html)], { type: "text/html" }));
  frame.src = source;
  const skeleton = renderSkeleton();
  let shown: Document | null = null;
  // Shown once its document is parsed, not once every remote image has loaded or failed: a slow
  // tracking pixel must not hold the mail back. The height keeps following the images.
  const reveal = (): boolean => {
    const doc = frame.contentDocument;
    if (!doc || doc === shown || doc.readyState === "loading" || !isMailDocument(doc)) return false;
    shown = doc;
    URL.revokeObjectURL(source);
    // The shimmer of the skeleton's lines ends too (once, with reduced motion): only its own fade counts.
    skeleton.addEventListener("animationend", (e) => {
      if (e.target === skeleton) skeleton.remove();
    });
    skeleton.classList.add("fading");
    wrapper.classList.remove("loading");
    watchHeight(frame, doc);
    catchClicks(doc);
    return true;
  };
  // A frame has no event for "parsed" that its parent can hear before the content arrives.
  const poll = () => {
    if (shown !== null) return;
    if (!frame.isConnected) return URL.revokeObjectURL(source);
    if (!reveal()) setTimeout(poll, 16);
  };
  frame.addEventListener("load", () => void reveal());
  setTimeout(poll, 0);
  wrapper.append(skeleton, frame);
  plainBody.replaceWith(wrapper);
}

export async function showStoredHtml(id: number, plainBody: HTMLElement): Promise<void> {
  const cached = htmlCache.get(id);
  if (cached) {
    renderHtmlMail(plainBody, cached);
    return;
  }
  let result: SanitizedHtml;
  try {
    result = await invokeCommand<SanitizedHtml>("message_html", { id });
  } catch (e) {
    setStatus(`Kunne ikke vise HTML: ${errorText(e)}`);
    return;
  }
  rememberHtml(id, result);
  if (!plainBody.isConnected) return;
  renderHtmlMail(plainBody, result);
}

export async function fetchOriginal(id: number, accountId: number, plainBody: HTMLElement): Promise<void> {
  const bar = makeElement("div", "original-bar", "Henter originalen…");
  plainBody.before(bar);
  let result: SanitizedHtml;
  try {
    result = await invokeCommand<SanitizedHtml>("fetch_message_html", { id });
  } catch (e) {
    bar.textContent = "Originalen kunne ikke hentes. Viser den gemte tekst.";
    setErrorStatus(errorText(e));
    command.recordLoginRefusal(accountId, e);
    return;
  }
  rememberHtml(id, result);
  bar.remove();
  if (!plainBody.isConnected) return;
  if (result.html.trim() !== "") renderHtmlMail(plainBody, result);
}
