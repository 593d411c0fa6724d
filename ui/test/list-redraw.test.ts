// A reload of the list that is showing keeps the rows whose data did not change and builds only
// the rest, and the list it leaves is the one a draw from nothing would give.
import markup from "../index.html?raw";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { MessageItem, ThreadSummary } from "../src/types";

let threads: ThreadSummary[] = [];
let messages: MessageItem[] = [];

vi.mock("../src/bridge", () => ({
  invokeCommand: (cmd: string) => {
    if (cmd === "list_threads") return Promise.resolve(structuredClone(threads));
    if (cmd === "list_mailbox_messages") return Promise.resolve(structuredClone(messages));
    if (cmd === "stats") return Promise.resolve({ messages: 3, db_bytes: 4096 });
    return Promise.resolve([]);
  },
  listenEvent: () => Promise.resolve(() => undefined),
  assetUrl: (p: string) => p,
}));

let list: typeof import("../src/main/list");
let panes: typeof import("../src/main/panes");
let st: typeof import("../src/main/state");

const item = (id: number, seen = true): MessageItem => ({
  id, mailbox_id: 1, subject: `Emne ${id}`, sender: `Afsender ${id}`, sender_addr: `a${id}@kunde.test`, recipient: "anna@firma.test",
  timestamp: 1_700_000_000 - id * 600, preview: `Tekst ${id}`, seen, has_attachments: id % 2 === 0,
});
const thread = (id: number, ...items: MessageItem[]): ThreadSummary => ({
  id, subject: `Emne ${id}`, participants: items.map((m) => m.sender), last_updated: items.at(-1)?.timestamp ?? null,
  unread: items.filter((m) => !m.seen).length, has_attachments: items.some((m) => m.has_attachments), messages: items,
});

const listEl = () => document.getElementById("list")!;
const shownIds = () => Array.from(listEl().children, (c) => c.id || (c as HTMLElement).dataset.thread);

// The list as a draw from nothing gives it (which then stands as the last draw).
async function expectAsDrawnAfresh(): Promise<void> {
  const kept = listEl().innerHTML;
  listEl().replaceChildren();
  await list.loadList();
  expect(kept).toBe(listEl().innerHTML);
}

beforeAll(async () => {
  document.body.innerHTML = markup.slice(markup.indexOf("<body>") + 6, markup.indexOf("</body>"));
  list = await import("../src/main/list");
  panes = await import("../src/main/panes");
  st = await import("../src/main/state");
  await import("../src/main/router");
});

beforeEach(() => {
  const account = { id: 1, email: "anna@firma.test" } as (typeof st.state.accountList)[number];
  st.state.accountList = [account];
  st.state.currentAccount = account;
  st.state.mailboxList = [
    { id: 1, account_id: 1, name: "INBOX", display_name: "INBOX", role: "inbox", delimiter: "/", selectable: true, synced: true, total: 5, unread: 0, history_done: true, remote_total: 5 },
  ];
  st.state.selectedMailboxId = 1;
  st.state.expandedThreads.clear();
  listEl().replaceChildren();
});

describe("reloading the list that is showing", () => {
  it("keeps unchanged conversations in place, drops the one that went, builds the changed one, and equals a draw from nothing", async () => {
    st.state.groupThreads = true;
    threads = [thread(1, item(1)), thread(2, item(3), item(2)), thread(4, item(4)), thread(5, item(5))];
    await list.loadList();
    expect(listEl().classList.contains("fresh")).toBe(true);
    const [one, two, four, five] = Array.from(listEl().children);

    // Conversation 4 went (archived); 2 got a new unread message; the row of 1 was marked read
    // by the reader, which its data does not say yet; 5 stays as it was.
    threads = [thread(1, item(1)), thread(2, item(3), item(2), item(6, false)), thread(5, item(5))];
    listEl().querySelector("#row-t1")!.classList.add("unread");
    panes.selectRow(5, 5);
    await list.loadList();
    expect(listEl().classList.contains("fresh")).toBe(false);
    expect(shownIds()).toEqual(["1", "2", "5"]);
    expect(listEl().children[0]).not.toBe(one);  // its look was changed: drawn from its data again
    expect(listEl().children[1]).not.toBe(two);
    expect(listEl().children[2]).toBe(five);
    expect(four.isConnected).toBe(false);
    expect(listEl().querySelector("#row-t1")!.classList.contains("unread")).toBe(false);
    expect(listEl().querySelector("#row-t5")!.getAttribute("aria-selected")).toBe("true");
    await expectAsDrawnAfresh();
  });

  it("puts a conversation that came back in its place and moves the selection onto kept rows", async () => {
    st.state.groupThreads = true;
    threads = [thread(1, item(1)), thread(5, item(5))];
    await list.loadList();
    const [one, five] = Array.from(listEl().children);
    panes.selectRow(1, 1);
    threads = [thread(1, item(1)), thread(4, item(4)), thread(5, item(5))];
    // A draw marks the rows from the page's state, whatever the rows said before.
    st.state.selectedKey = 5;
    await list.loadList();
    expect(shownIds()).toEqual(["1", "4", "5"]);
    expect([listEl().children[0], listEl().children[2]]).toEqual([one, five]);
    expect(one.querySelector(".row")!.getAttribute("aria-selected")).toBe("false");
    expect(five.querySelector(".row")!.getAttribute("aria-selected")).toBe("true");
    await expectAsDrawnAfresh();
  });

  it("messages mode and an unfolded conversation: rows that changed state are drawn anew, and another folder or order draws everything", async () => {
    st.state.groupThreads = false;
    messages = [item(1), item(2), item(3)];
    await list.loadList();
    const [r1, r2] = Array.from(listEl().children);
    messages = [item(1), item(3)];
    await list.loadList();
    expect(shownIds()).toEqual(["row-t1", "row-t3"]);
    expect(listEl().children[0]).toBe(r1);
    expect(r2.isConnected).toBe(false);
    await expectAsDrawnAfresh();

    st.state.sortOrder = st.state.sortOrder === "newest" ? "oldest" : "newest";
    const before = listEl().children[0];
    await list.loadList();
    expect(listEl().children[0]).not.toBe(before);
    st.state.sortOrder = st.state.sortOrder === "newest" ? "oldest" : "newest";

    st.state.groupThreads = true;
    threads = [thread(2, item(3), item(2)), thread(5, item(5))];
    await list.loadList();
    const group = listEl().children[0] as HTMLElement;
    group.querySelector<HTMLButtonElement>("button.twisty")!.click();
    expect(group.querySelectorAll(".row.child").length).toBe(2);
    await list.loadList();
    expect(listEl().children[0]).not.toBe(group);
    expect(listEl().children[0].querySelectorAll(".row.child").length).toBe(2);
    await expectAsDrawnAfresh();
  });
});
