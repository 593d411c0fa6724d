import { beforeEach, describe, expect, it } from "vitest";
import { assetUrl, Bridge, type BridgeDeps, takeLaunchKeys } from "../src/bridge";

class FakeStream {
  readyState = 1;
  onerror: ((ev: Event) => unknown) | null = null;
  closed = false;
  private handlers = new Map<string, Array<(ev: MessageEvent) => void>>();
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), listener]);
  }
  close(): void {
    this.closed = true;
  }
  send(type: string, data: unknown): void {
    for (const h of this.handlers.get(type) ?? []) h(new MessageEvent(type, { data: JSON.stringify(data) }));
  }
}

interface Harness {
  bridge: Bridge;
  streams: FakeStream[];
  posts: Array<Record<string, unknown>>;
  status: number;
  timers: Array<() => void>;
}

function harness(): Harness {
  const h: Harness = { streams: [], posts: [], status: 202, timers: [], bridge: undefined as unknown as Bridge };
  const deps: BridgeDeps = {
    openStream: () => {
      const s = new FakeStream();
      h.streams.push(s);
      return s;
    },
    post: async (body) => {
      h.posts.push(JSON.parse(body) as Record<string, unknown>);
      return { status: h.status, text: async () => (h.status === 202 ? "" : "ugyldigt kald") };
    },
    setTimer: (fn) => h.timers.push(fn),
  };
  h.bridge = new Bridge(deps);
  return h;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("Bridge", () => {
  let h: Harness;
  beforeEach(() => {
    h = harness();
  });

  it("posts calls after the hello and resolves each by its reply id, whatever the order", async () => {
    const a = h.bridge.invoke("app_version");
    const b = h.bridge.invoke("list_accounts", { x: 1 });
    await flush();
    expect(h.posts).toEqual([]);
    h.streams[0]!.send("hello", { client: "c1" });
    await flush();
    expect(h.posts).toEqual([
      { client: "c1", id: 1, cmd: "app_version", args: {} },
      { client: "c1", id: 2, cmd: "list_accounts", args: { x: 1 } },
    ]);
    h.streams[0]!.send("reply", { id: 2, ok: false, error: "Command list_accounts not found" });
    h.streams[0]!.send("reply", { id: 1, ok: true, value: "0.1.1" });
    await expect(a).resolves.toBe("0.1.1");
    await expect(b).rejects.toBe("Command list_accounts not found");
  });

  it("accepts a reply that arrives before the post is answered", async () => {
    h.streams.length = 0;
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const deps: BridgeDeps = {
      openStream: () => {
        const s = new FakeStream();
        h.streams.push(s);
        return s;
      },
      post: async () => {
        await gate;
        return { status: 202, text: async () => "" };
      },
      setTimer: () => undefined,
    };
    const bridge = new Bridge(deps);
    const call = bridge.invoke("app_version");
    h.streams[0]!.send("hello", { client: "c" });
    await flush();
    h.streams[0]!.send("reply", { id: 1, ok: true, value: "v" });
    release();
    await expect(call).resolves.toBe("v");
  });

  it("rejects with the host's text when the call is refused", async () => {
    h.status = 400;
    const call = h.bridge.invoke("x");
    h.streams[0]!.send("hello", { client: "c" });
    await expect(call).rejects.toBe("ugyldigt kald");
  });

  it("hands events to every listener of the name until it unsubscribes", async () => {
    const seen: unknown[] = [];
    const off = await h.bridge.listen("sync-progress", (e) => seen.push(["a", e.event, e.payload]));
    await h.bridge.listen("sync-progress", (e) => seen.push(["b", e.payload]));
    await h.bridge.listen("focus-updated", () => seen.push("wrong"));
    h.streams[0]!.send("event", { event: "sync-progress", payload: { fetched: 1 } });
    off();
    h.streams[0]!.send("event", { event: "sync-progress", payload: { fetched: 2 } });
    expect(seen).toEqual([
      ["a", "sync-progress", { fetched: 1 }],
      ["b", { fetched: 1 }],
      ["b", { fetched: 2 }],
    ]);
  });

  it("fails open calls when the host answers with a new client after a reconnect", async () => {
    const call = h.bridge.invoke("sync_account", { accountId: 1 });
    h.streams[0]!.send("hello", { client: "old" });
    await flush();
    h.streams[0]!.send("hello", { client: "new" });
    await expect(call).rejects.toBe("forbindelsen til Lunaro blev afbrudt");
    const next = h.bridge.invoke("app_version");
    await flush();
    expect(h.posts.at(-1)).toMatchObject({ client: "new", cmd: "app_version" });
    h.streams[0]!.send("reply", { id: 2, ok: true, value: "ok" });
    await expect(next).resolves.toBe("ok");
  });

  it("keeps open calls across a reconnect of the same client", async () => {
    const call = h.bridge.invoke("sync_account", { accountId: 1 });
    h.streams[0]!.send("hello", { client: "same" });
    await flush();
    h.streams[0]!.send("hello", { client: "same" });
    h.streams[0]!.send("reply", { id: 1, ok: true, value: null });
    await expect(call).resolves.toBeNull();
  });

  it("starts a fresh stream when the old one is closed for good", async () => {
    const call = h.bridge.invoke("x");
    h.streams[0]!.send("hello", { client: "c" });
    await flush();
    h.streams[0]!.readyState = 2;
    h.streams[0]!.onerror?.(new Event("error"));
    await expect(call).rejects.toBe("forbindelsen til Lunaro blev afbrudt");
    expect(h.streams[0]!.closed).toBe(true);
    h.timers.forEach((t) => t()); // nobody waits: no new stream yet
    expect(h.streams).toHaveLength(1);
    const again = h.bridge.invoke("y");
    expect(h.streams).toHaveLength(2);
    h.streams[1]!.send("hello", { client: "d" });
    await flush();
    expect(h.posts.at(-1)).toMatchObject({ client: "d", cmd: "y" });
    h.streams[1]!.send("reply", { id: 2, ok: true, value: 1 });
    await expect(again).resolves.toBe(1);
  });
});

describe("Bridge, once the program that gave its keys is gone", () => {
  let h: Harness;
  beforeEach(() => {
    h = harness();
  });
  const closeForGood = (s: FakeStream) => {
    s.readyState = 2;
    s.onerror?.(new Event("error"));
  };

  it("a call waiting for a hello from a program that refuses the page's keys is answered as lost, not left open", async () => {
    const first = h.bridge.invoke("send_message");
    h.streams[0]!.send("hello", { client: "c" });
    await flush();
    // The program ended and started again: the stream's keys are refused.
    closeForGood(h.streams[0]!);
    await expect(first).rejects.toBe("forbindelsen til Lunaro blev afbrudt");
    const waiting = h.bridge.invoke("save_draft");
    expect(h.streams).toHaveLength(2);
    closeForGood(h.streams[1]!);
    await expect(waiting).rejects.toBe("forbindelsen til Lunaro blev afbrudt");
    expect(h.posts.map((p) => p.cmd)).toEqual(["send_message"]);
  });

  it("tells its watchers when the link goes down and when a hello brings it back", async () => {
    const seen: boolean[] = [];
    h.bridge.watchLink((linked) => seen.push(linked));
    void h.bridge.listen("sync-progress", () => undefined);
    h.streams[0]!.send("hello", { client: "c" });
    // The browser reconnects by itself: an error while connecting, then the hello again.
    h.streams[0]!.readyState = 0;
    h.streams[0]!.onerror?.(new Event("error"));
    h.streams[0]!.onerror?.(new Event("error"));
    h.streams[0]!.send("hello", { client: "c" });
    expect(seen).toEqual([true, false, true]);
  });

  it("tells who watches for it when the stream is refused for good, not when it only drops", async () => {
    const lost: unknown[] = [];
    const stop = h.bridge.watchLost((reason) => lost.push(reason));
    void h.bridge.listen("account-sync-ended", () => undefined);
    h.streams[0]!.send("hello", { client: "c" });
    h.streams[0]!.readyState = 0;
    h.streams[0]!.onerror?.(new Event("error"));
    expect(lost).toEqual([]);
    closeForGood(h.streams[0]!);
    expect(lost).toEqual(["forbindelsen til Lunaro blev afbrudt"]);
    stop();
    h.timers.forEach((t) => t());
    closeForGood(h.streams[1]!);
    expect(lost).toHaveLength(1);
  });
});

describe("assetUrl", () => {
  it("percent-encodes the whole absolute path below the asset capability", () => {
    // This test page was not launched with keys: the capability is one the host never accepts.
    expect(assetUrl("/home/a b/.cache/dk.lunaro.app/attachments/vedhaeftning-1.png")).toBe(
      `/asset/${"0".repeat(64)}/%2Fhome%2Fa%20b%2F.cache%2Fdk.lunaro.app%2Fattachments%2Fvedhaeftning-1.png`,
    );
  });
});

describe("takeLaunchKeys", () => {
  const k = (c: string) => c.repeat(64);
  const fragment = `#secret=${k("a")}&events=${k("b")}&assets=${k("c")}&images=40123`;
  class MemoryStorage {
    items = new Map<string, string>();
    getItem(key: string) {
      return this.items.get(key) ?? null;
    }
    setItem(key: string, value: string) {
      this.items.set(key, value);
    }
  }
  function place(hash: string) {
    const replaced: string[] = [];
    const loc = { hash, pathname: "/", search: "" } as Location;
    const history = { state: null, replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) } as unknown as History;
    return { loc, history, replaced };
  }

  it("takes the keys from the fragment once, cleans the address and keeps them for a reload", () => {
    const storage = new MemoryStorage();
    const first = place(fragment);
    expect(takeLaunchKeys(first.loc, first.history, storage as unknown as Storage)).toEqual({
      secret: k("a"),
      events: k("b"),
      assets: k("c"),
      images: "40123",
    });
    expect(first.replaced).toEqual(["/"]);
    const reload = place("");
    expect(takeLaunchKeys(reload.loc, reload.history, storage as unknown as Storage)?.secret).toBe(k("a"));
    expect(reload.replaced).toEqual([]);
  });

  it("takes the keys the window handed over at each load, leaving the address and storage alone", () => {
    const handed = `secret=${k("d")}&events=${k("e")}&assets=${k("f")}&images=40124`;
    for (const hash of ["", fragment]) {
      const storage = new MemoryStorage();
      const p = place(hash);
      expect(takeLaunchKeys(p.loc, p.history, storage as unknown as Storage, handed)).toEqual({
        secret: k("d"),
        events: k("e"),
        assets: k("f"),
        images: "40124",
      });
      expect(p.replaced).toEqual([]);
      expect(storage.items.size).toBe(0);
    }
    // Handed keys of the wrong form are no keys: the fragment still counts.
    const p = place(fragment);
    expect(takeLaunchKeys(p.loc, p.history, new MemoryStorage() as unknown as Storage, `secret=${k("d")}`)?.secret).toBe(k("a"));
  });

  it("takes nothing from a fragment that does not hold three keys and a port of the right form", () => {
    const keys = `secret=${k("a")}&events=${k("b")}&assets=${k("c")}`;
    for (const hash of ["", "#", `#secret=${k("a")}`, `#secret=${k("A")}&events=${k("b")}&assets=${k("c")}&images=1`, "#x=1",
                        `#${keys}`, `#${keys}&images=`, `#${keys}&images=0`, `#${keys}&images=65536`, `#${keys}&images=8o`]) {
      const p = place(hash);
      expect(takeLaunchKeys(p.loc, p.history, new MemoryStorage() as unknown as Storage)).toBeNull();
      expect(p.replaced).toEqual([]);
    }
  });
});
