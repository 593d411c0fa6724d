// Answers that arrive out of order: only the newest search, list or open draws.
import markup from "../index.html?raw";
import { beforeAll, describe, expect, it, vi } from "vitest";

type Call = { cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void };
const calls: Call[] = [];

vi.mock("../src/bridge", () => ({
  invokeCommand: (cmd: string, args: Record<string, unknown> = {}) =>
    new Promise((resolve) => calls.push({ cmd, args, resolve })),
}));

const body = markup.slice(markup.indexOf("<body>") + 6, markup.indexOf("</body>"));

let list: typeof import("../src/main/list");
let reader: typeof import("../src/main/reader");
let state: typeof import("../src/main/state");

beforeAll(async () => {
  document.body.innerHTML = body;
  state = await import("../src/main/state");
  list = await import("../src/main/list");
  reader = await import("../src/main/reader");
  const account = { id: 1, email: "anna@firma.test" };
  state.state.accountList = [account as never];
  state.state.currentAccount = account as never;
});

const flush = () => new Promise((r) => setTimeout(r, 0));
function take(cmd: string): Call {
  const i = calls.findIndex((c) => c.cmd === cmd);
  expect(i, `a ${cmd} call`).toBeGreaterThanOrEqual(0);
  return calls.splice(i, 1)[0];
}
const hit = (id: number, subject: string) => ({
  id, mailbox_id: 1, subject, sender_name: "", sender_addr: "x@y.test", date: null, seen: true, has_attachments: false,
  snippet: `<mark>${subject}</mark>`,
});

describe("out-of-order answers", () => {
  it("an older search never overwrites a newer one", async () => {
    const older = list.runSearch("kaffe");
    const newer = list.runSearch("kage");
    const first = take("search_messages");
    const second = take("search_messages");
    expect(first.args.query).toBe("kaffe");
    second.resolve([hit(2, "kage")]);
    await newer;
    first.resolve([hit(1, "kaffe")]);
    await older;
    const subjects = Array.from(document.querySelectorAll("#list .row-subject"), (e) => e.textContent);
    expect(subjects).toEqual(["kage"]);
    expect(document.querySelector("#status")?.textContent).toMatch(/^1 træf · \d+ ms$/);
  });

  it("an earlier open never redraws the reader over a later one", async () => {
    const message = (id: number, subject: string) => ({
      id, account_id: 1, mailbox_id: 1, thread_id: 0, subject, sender_name: "A", sender_addr: "a@x.test", to_addrs: "",
      date: null, has_attachments: false, seen: true, body: subject, has_html: false, html_known: true,
    });
    const earlier = reader.openMessage(10);
    const later = reader.openMessage(11);
    const a = take("get_message");
    const b = take("get_message");
    b.resolve(message(11, "senere"));
    await flush();
    take("get_message").resolve(message(11, "senere"));
    await later;
    a.resolve(message(10, "tidligere"));
    await earlier;
    await flush();
    expect(calls.filter((c) => c.cmd === "get_message")).toHaveLength(0);
    expect(document.querySelector("#reader h2")?.textContent).toBe("senere");
    expect(state.state.openMessageId).toBe(11);
  });
});
