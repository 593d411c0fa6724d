// Closing the reader while a message is still being fetched: the late answer draws nothing and
// marks nothing read.
import markup from "../index.html?raw";
import { beforeAll, expect, it, vi } from "vitest";

type Held = { cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void };
const held: Held[] = [];
const invoked: string[] = [];

vi.mock("../src/bridge", () => ({
  invokeCommand: (cmd: string, args: Record<string, unknown> = {}) => {
    invoked.push(cmd);
    if (cmd === "get_message" || cmd === "thread_messages") return new Promise((resolve) => held.push({ cmd, args, resolve }));
    return Promise.resolve(cmd === "list_mailboxes" || cmd === "list_accounts" ? [] : undefined);
  },
  listenEvent: () => Promise.resolve(() => undefined),
  assetUrl: (p: string) => p,
}));

const message = {
  id: 5, account_id: 1, mailbox_id: 1, thread_id: 0, subject: "Sent svar", sender_name: "Bo", sender_addr: "bo@andet.test",
  to_addrs: "anna@firma.test", date: 1_700_000_000, seen: false, body: "Hej", has_html: false, html_known: true, has_attachments: false,
};
const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};
let reader: typeof import("../src/main/reader");
let list: typeof import("../src/main/list");

beforeAll(async () => {
  document.body.innerHTML = markup.slice(markup.indexOf("<body>") + 6, markup.indexOf("</body>"));
  reader = await import("../src/main/reader");
  list = await import("../src/main/list");
  await import("../src/main/router");
});

it.each([
  ["a message opened from its row", () => reader.openMessage(5, false)],
  ["a message looked up first", () => reader.openMessage(5, true)],
])("%s and closed before its answer stays closed", async (_name, open) => {
  held.length = 0;
  invoked.length = 0;
  const opening = open();
  await settle();
  list.resetReader();
  for (const h of held.splice(0)) h.resolve(h.cmd === "get_message" ? message : [message]);
  await opening;
  await settle();
  for (const h of held.splice(0)) h.resolve(h.cmd === "get_message" ? message : [message]);
  await settle();
  expect(document.querySelector("#reader > .empty")?.textContent).toBe("Vælg en besked");
  expect(document.querySelector("#reader .body")).toBeNull();
  expect(invoked).not.toContain("set_seen");
});
