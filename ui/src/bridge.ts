// The page's only way to the back end and the desktop: commands, events, local-file URLs,
// the opener and the native dialogs. Calls are posted to the host and answered on the page's
// one event stream, in the order the back end produced its replies and events.

export interface BackendEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BackendEvent<T>) => void;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface PickFilesOptions {
  multiple?: boolean;
  title?: string;
  filters?: FileFilter[];
}

export interface PickSaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

interface EventSourceLike {
  readyState: number;
  onerror: ((ev: Event) => unknown) | null;
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void;
  close(): void;
}

export interface BridgeDeps {
  openStream: () => EventSourceLike;
  post: (body: string) => Promise<{ status: number; text(): Promise<string> }>;
  setTimer: (fn: () => void, ms: number) => unknown;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

interface Waiter {
  resolve: (client: string) => void;
  reject: (reason: unknown) => void;
}

const CLOSED = 2;
const LOST_TEXT = "forbindelsen til Lunaro blev afbrudt";

// Whether a call failed because the program that took it can no longer answer it: it ended or
// started again (a stream refused for good, a host that no longer knows this page), so what the
// call did is not known.
export function connectionLost(error: unknown): boolean {
  return error === LOST_TEXT;
}

export class Bridge {
  private stream: EventSourceLike | null = null;
  private client: string | null = null;
  private waiters: Waiter[] = [];
  // Whether the stream stands (a hello came and no error since), told to every watcher on change.
  private linked = false;
  private readonly linkWatchers = new Set<(linked: boolean) => void>();
  private readonly lostWatchers = new Set<(reason: unknown) => void>();
  private nextCall = 0;
  private nextSubscription = 0;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Map<number, EventHandler>>();

  constructor(private readonly deps: BridgeDeps) {}

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.ready().then(async (client) => {
      const id = ++this.nextCall;
      const answer = new Promise<T>((resolve, reject) => {
        this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      });
      let response;
      try {
        response = await this.deps.post(JSON.stringify({ client, id, cmd, args }));
      } catch (e) {
        this.pending.delete(id);
        throw e instanceof Error ? e.message : String(e);
      }
      if (response.status !== 202) {
        this.pending.delete(id);
        const text = await response.text().catch(() => "");
        throw text !== "" ? text : `Lunaro afviste kaldet (HTTP ${response.status})`;
      }
      return answer;
    });
  }

  listen<T = unknown>(name: string, handler: EventHandler<T>): Promise<() => void> {
    this.connect();
    const id = ++this.nextSubscription;
    let handlers = this.listeners.get(name);
    if (!handlers) {
      handlers = new Map();
      this.listeners.set(name, handlers);
    }
    handlers.set(id, handler as EventHandler);
    return Promise.resolve(() => {
      const current = this.listeners.get(name);
      current?.delete(id);
      if (current && current.size === 0) this.listeners.delete(name);
    });
  }

  // `watcher` hears each change of the link to the program: lost when the stream breaks
  // (the program may be gone, or only out of reach for a moment), back with the next hello.
  watchLink(watcher: (linked: boolean) => void): () => void {
    this.linkWatchers.add(watcher);
    return () => this.linkWatchers.delete(watcher);
  }

  // `watcher` hears the stream refused for good: the program that held this page's keys ended or
  // started again, so nothing it was doing for the page will be told.
  watchLost(watcher: (reason: unknown) => void): () => void {
    this.lostWatchers.add(watcher);
    return () => this.lostWatchers.delete(watcher);
  }

  private setLinked(linked: boolean): void {
    if (this.linked === linked) return;
    this.linked = linked;
    for (const w of [...this.linkWatchers]) w(linked);
  }

  private ready(): Promise<string> {
    this.connect();
    if (this.client !== null) return Promise.resolve(this.client);
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }

  private connect(): void {
    if (this.stream) return;
    const stream = this.deps.openStream();
    this.stream = stream;
    stream.addEventListener("hello", (ev) => this.onHello(ev.data));
    stream.addEventListener("reply", (ev) => this.onReply(ev.data));
    stream.addEventListener("event", (ev) => this.onEvent(ev.data));
    stream.onerror = () => {
      if (this.stream === stream) this.setLinked(false);
      // The browser reconnects by itself (resuming after the last message it got) unless the
      // stream is closed for good; then start over with a fresh stream.
      if (stream.readyState !== CLOSED || this.stream !== stream) return;
      stream.close();
      this.stream = null;
      this.client = null;
      // Refused for good, the keys this page holds are no longer the program's: neither an open
      // call nor one waiting for the stream's hello will be answered.
      this.failPending();
      this.failWaiters();
      for (const w of [...this.lostWatchers]) w(LOST_TEXT);
      this.deps.setTimer(() => {
        if (!this.stream && (this.waiters.length > 0 || this.listeners.size > 0)) this.connect();
      }, 1000);
    };
  }

  private onHello(data: string): void {
    const client = parse(data)?.client;
    if (typeof client !== "string") return;
    // A new client id means the host no longer knows the old one: its calls will not be answered.
    if (this.client !== null && this.client !== client) this.failPending();
    this.client = client;
    this.setLinked(true);
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w.resolve(client);
  }

  private onReply(data: string): void {
    const msg = parse(data);
    if (!msg || typeof msg.id !== "number") return;
    const call = this.pending.get(msg.id);
    if (!call) return;
    this.pending.delete(msg.id);
    if (msg.ok === true) call.resolve(msg.value);
    else call.reject(msg.error);
  }

  private onEvent(data: string): void {
    const msg = parse(data);
    if (!msg || typeof msg.event !== "string") return;
    const handlers = this.listeners.get(msg.event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event: msg.event, id, payload: msg.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  private failWaiters(): void {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w.reject(LOST_TEXT);
  }

  private failPending(): void {
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const c of calls) c.reject(LOST_TEXT);
  }
}

function parse(data: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(data);
    return typeof v === "object" && v !== null ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// The bridge's keys for this run: the secret every call carries in a header, and the
// capabilities in the paths of the event stream and the asset route; with them the port of the
// image route, the one origin a mail's images load from. The program's own window
// hands them over before this script runs, at every load, so they stay in memory alone. A
// browser gets them in the launch address's fragment (never sent to a server); they are taken
// from there once, the address bar is cleaned, and they stay in this page's memory and its
// session storage, which belongs to this origin alone (port included), so that a reload keeps
// working. No cookie is involved: another local port could read or replace one.
export interface BridgeKeys {
  secret: string;
  events: string;
  assets: string;
  images: string;
}

const KEYS_ITEM = "lunaro-bridge";
const HANDED_KEYS = "lunaroBridgeKeys";
const KEY_FORM = /^[0-9a-f]{64}$/;
const PORT_FORM = /^[1-9][0-9]{0,4}$/;

function keysOf(text: string): BridgeKeys | null {
  const params = new URLSearchParams(text);
  const secret = params.get("secret") ?? "";
  const events = params.get("events") ?? "";
  const assets = params.get("assets") ?? "";
  const images = params.get("images") ?? "";
  if (![secret, events, assets].every((k) => KEY_FORM.test(k))) return null;
  if (!PORT_FORM.test(images) || Number(images) > 65535) return null;
  return { secret, events, assets, images };
}

export function takeLaunchKeys(
  loc: Location,
  history: History,
  storage: Storage | null,
  handed: unknown = undefined,
): BridgeKeys | null {
  const fromWindow = typeof handed === "string" ? keysOf(handed) : null;
  if (fromWindow) return fromWindow;
  const fromAddress = loc.hash.length > 1 ? keysOf(loc.hash.slice(1)) : null;
  if (fromAddress) {
    history.replaceState(history.state, "", loc.pathname + loc.search);
    try {
      storage?.setItem(KEYS_ITEM, new URLSearchParams({ ...fromAddress }).toString());
    } catch {
      // Without session storage a reload cannot reach the host; the page works until then.
    }
    return fromAddress;
  }
  try {
    const stored = storage?.getItem(KEYS_ITEM);
    return stored ? keysOf(stored) : null;
  } catch {
    return null;
  }
}

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

// What the window handed over, taken once so that no later script of the page finds it.
function handedKeys(): unknown {
  const w = window as unknown as Record<string, unknown>;
  const text = w[HANDED_KEYS];
  delete w[HANDED_KEYS];
  return text;
}

const launchKeys: BridgeKeys | null =
  typeof window === "undefined"
    ? null
    : takeLaunchKeys(window.location, window.history, sessionStore(), handedKeys());
const NO_KEY = "0".repeat(64);

let shared: Bridge | null = null;

function bridge(): Bridge {
  shared ??= new Bridge({
    openStream: () => new EventSource(`/events/${launchKeys?.events ?? NO_KEY}`),
    post: (body) =>
      fetch("/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Lunaro-Secret": launchKeys?.secret ?? NO_KEY },
        credentials: "omit",
        body,
      }),
    setTimer: (fn, ms) => setTimeout(fn, ms),
  });
  return shared;
}

export function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke<T>(cmd, args);
}

export function watchLink(watcher: (linked: boolean) => void): () => void {
  return bridge().watchLink(watcher);
}

export function watchLost(watcher: (reason: unknown) => void): () => void {
  return bridge().watchLost(watcher);
}

export function listenEvent<T = unknown>(name: string, handler: EventHandler<T>): Promise<() => void> {
  return bridge().listen<T>(name, handler);
}

// The image route as a source of a content-security policy, or null when this page was not
// launched with keys (no image can load then).
export function imageRouteSource(): string | null {
  return launchKeys ? `http://127.0.0.1:${launchKeys.images}/remote/` : null;
}

export function assetUrl(path: string): string {
  return `/asset/${launchKeys?.assets ?? NO_KEY}/${encodeURIComponent(path)}`;
}

export function openExternalUrl(url: string): Promise<void> {
  return bridge().invoke<void>("host.open_url", { url });
}

export function openLocalPath(path: string): Promise<void> {
  return bridge().invoke<void>("host.open_path", { path });
}

export function pickFiles(options: PickFilesOptions = {}): Promise<string | string[] | null> {
  return bridge().invoke<string | string[] | null>("host.pick_files", copyOptions(options));
}

export function pickSavePath(options: PickSaveOptions = {}): Promise<string | null> {
  return bridge().invoke<string | null>("host.pick_save_path", copyOptions(options));
}

function copyOptions(options: PickFilesOptions | PickSaveOptions): Record<string, unknown> {
  return JSON.parse(JSON.stringify(options)) as Record<string, unknown>;
}
