// The drafts the compose form starts from: address splitting, subjects, quotes, signatures,
// replies, follow-ups and forwards.
import markup from "../index.html?raw";
import { beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../src/bridge", () => ({
  invokeCommand: () => new Promise(() => {}),
  pickFiles: () => Promise.resolve(null),
}));

const body = markup.slice(markup.indexOf("<body>") + 6, markup.indexOf("</body>"));

let compose: typeof import("../src/main/compose");
let state: typeof import("../src/main/state");
let format: typeof import("../src/main/format");

const anna = { id: 1, email: "Anna@Firma.test", signature: "Anna\nFirma ApS\n" };
const bo = { id: 2, email: "bo@andet.test", signature: "" };

beforeAll(async () => {
  document.body.innerHTML = body;
  state = await import("../src/main/state");
  compose = await import("../src/main/compose");
  format = await import("../src/main/format");
  state.state.accountList = [anna as never, bo as never];
  state.state.currentAccount = state.state.accountList[0];
});

const message = (over: Record<string, unknown> = {}) => ({
  account_id: 1,
  sender_name: "Søren Ærø",
  sender_addr: "soren@kunde.test",
  to_addrs: "anna@firma.test, Cai <cai@kunde.test>",
  cc_addrs: '"Dahl, Dea" <DEA@kunde.test>, SOREN@kunde.test',
  subject: "SV: re : Tilbud",
  date: 1767225600,
  body: "Hej Anna\n\nSes vi?",
  message_id: "<m1@kunde.test>",
  refs: "<m0@kunde.test>",
  ...over,
});

describe("splitAddressList", () => {
  it.each([
    ['"Dahl, Dea" <dea@kunde.test>, bo@andet.test', ['"Dahl, Dea" <dea@kunde.test>', "bo@andet.test"]],
    ["a\\,b@x.test, c@x.test", ["a\\,b@x.test", "c@x.test"]],
    ["a@x.test; b@x.test", ["a@x.test; b@x.test"]],
    [" , ,, ", []],
    ["", []],
    ['"Ulukket, citat <a@x.test>', ['"Ulukket, citat <a@x.test>']],
  ])("%j", (field, pieces) => {
    expect(compose.splitAddressList(field)).toEqual(pieces);
  });
});

describe("addressKey", () => {
  it.each([
    ["Bo <Bo@Andet.test>", "bo@andet.test"],
    ["Bo <bo@andet.test>  ", "bo@andet.test"],
    ["  BO@andet.test ", "bo@andet.test"],
    ["<a@x.test> og mere", "<a@x.test> og mere"],
  ])("%j", (piece, key) => {
    expect(compose.addressKey(piece)).toBe(key);
  });
});

describe("stripReplyPrefixes", () => {
  it.each([
    ["SVAR: re : Møde", "Møde"],
    ["Re: Sv: Fwd: Tilbud", "Tilbud"],
    ["  fw:vs:Tal sammen  ", "Tal sammen"],
    ["Vedr: Møde", "Vedr: Møde"],
    ["Reaktion: ja", "Reaktion: ja"],
    ["Re:", ""],
  ])("%j", (subject, stripped) => {
    expect(compose.stripReplyPrefixes(subject)).toBe(stripped);
  });
});

describe("quotes and signatures", () => {
  it("quotes every line under a header with the long date and the name", () => {
    const date = format.formatLongDate(1767225600);
    expect(compose.quoteMessage(message())).toBe(`\n\nDen ${date} skrev Søren Ærø:\n> Hej Anna\n> \n> Ses vi?\n`);
  });

  it.each([
    [{ date: null }, "\n\nDen ukendt tidspunkt skrev Søren Ærø:\n"],
    [{ date: 0, sender_name: "" }, "\n\nDen ukendt tidspunkt skrev soren@kunde.test:\n"],
    [{ date: null, sender_name: "", sender_addr: "", body: "" }, "\n\nDen ukendt tidspunkt skrev ukendt afsender:\n> \n"],
  ])("without date or name %j", (over, start) => {
    expect(compose.quoteMessage(message(over)).startsWith(start)).toBe(true);
  });

  it("a blank signature gives no block; a signature is trimmed under the delimiter line", () => {
    expect(compose.signatureBlock("  \n ")).toBe("");
    expect(compose.signatureBlock("")).toBe("");
    expect(compose.signatureBlock("Bo")).toBe("\n\n-- \nBo");
    expect(compose.signatureBlock()).toBe("\n\n-- \nAnna\nFirma ApS");
    expect(compose.withSignature("tekst", "Bo")).toBe("\n\n-- \nBotekst");
  });

  it("a new mail carries the current account's signature block, or nothing", () => {
    expect(compose.newMailDraft().body).toBe("\n\n-- \nAnna\nFirma ApS");
    state.state.currentAccount = state.state.accountList[1];
    expect(compose.newMailDraft().body).toBe("");
    state.state.currentAccount = state.state.accountList[0];
  });

  it.each([
    ["the old block is replaced where it stands", "a\n\n-- \nX\n> q", "\n\n-- \nX", "\n\n-- \nY", "a\n\n-- \nY\n> q"],
    ["with no old block the new one goes at the end", "> q\n", "", "\n\n-- \nY", "> q\n\n\n-- \nY"],
    ["an old block no longer in the text changes nothing", "a", "\n\n-- \nX", "\n\n-- \nY", null],
    ["a new block already in the text is not added twice", "a\n\n-- \nY", "", "\n\n-- \nY", null],
    ["turning the signature off removes the block", "a\n\n-- \nX", "\n\n-- \nX", "", "a"],
  ])("swapSignatureBlock: %s", (_, text, oldBlock, newBlock, result) => {
    expect(compose.swapSignatureBlock(text, oldBlock, newBlock)).toBe(result);
  });
});

describe("drafts from a message", () => {
  it("a reply goes to the sender, with Re:, the quote under the signature and the thread headers", () => {
    const d = compose.replyDraft(message(), false);
    expect(d).toEqual({
      to: "Søren Ærø <soren@kunde.test>",
      cc: "",
      bcc: "",
      subject: "Re: Tilbud",
      body: "\n\n-- \nAnna\nFirma ApS" + compose.quoteMessage(message()),
      inReplyTo: "<m1@kunde.test>",
      refs: "<m0@kunde.test>",
      accountId: 1,
    });
  });

  it("reply to all leaves out the own and the sender's address, compared without case on the bracketed address", () => {
    const d = compose.replyDraft(message(), true);
    expect(d.cc).toBe('Cai <cai@kunde.test>, "Dahl, Dea" <DEA@kunde.test>');
    expect(d.to).toBe("Søren Ærø <soren@kunde.test>");
  });

  it.each([
    ["Hansen, Peter", '"Hansen, Peter" <soren@kunde.test>'],
    ['Peter "PH" Hansen (salg)', '"Peter \\"PH\\" Hansen (salg)" <soren@kunde.test>'],
    ["J. Ærø-Hansen", "J. Ærø-Hansen <soren@kunde.test>"],
  ])("a sender named %j is answered in one piece", (name, to) => {
    const d = compose.replyDraft(message({ sender_name: name }), false);
    expect(d.to).toBe(to);
    expect(compose.splitAddressList(d.to)).toEqual([to]);
  });

  it("a sender without name is answered at the bare address; an empty subject becomes (intet emne)", () => {
    const d = compose.replyDraft(message({ sender_name: "", subject: "Re: " }), false);
    expect(d.to).toBe("soren@kunde.test");
    expect(d.subject).toBe("Re: (intet emne)");
    // A bounce's sender has a name and no address: nothing to answer to.
    expect(compose.replyDraft(message({ sender_name: "Mail Delivery System", sender_addr: "" }), false).to).toBe("");
    expect(compose.forwardDraft(message({ subject: "" })).subject).toBe("Fwd: (intet emne)");
  });

  it("a reply from an account without signature has the quote alone; an unknown account falls back to the current one", () => {
    expect(compose.replyDraft(message({ account_id: 2 }), false).body).toBe(compose.quoteMessage(message()));
    const stray = compose.replyDraft(message({ account_id: 9, to_addrs: "anna@firma.test, x@y.test" }), true);
    expect(stray.cc).toBe("x@y.test, \"Dahl, Dea\" <DEA@kunde.test>");
    expect(stray.body.startsWith("\n\n-- \nAnna")).toBe(true);
  });

  it("a forward has no recipients and no thread headers", () => {
    const d = compose.forwardDraft(message());
    expect(d).toMatchObject({ to: "", cc: "", bcc: "", subject: "Fwd: Tilbud", inReplyTo: "", refs: "", accountId: 1 });
    expect(d.body.endsWith("> Ses vi?\n")).toBe(true);
  });

  it("a follow-up goes to the same recipients again, without the own address", () => {
    const sent = message({ to_addrs: "Anna <ANNA@firma.test>, Cai <cai@kunde.test>", cc_addrs: "anna@firma.test, dea@kunde.test" });
    const d = compose.followUpDraft(sent);
    expect(d.to).toBe("Cai <cai@kunde.test>");
    expect(d.cc).toBe("dea@kunde.test");
    expect(d.subject).toBe("Re: Tilbud");
    expect(d.inReplyTo).toBe("<m1@kunde.test>");
  });
});
