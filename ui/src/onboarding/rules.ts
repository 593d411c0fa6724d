// The setup wizard's decisions, free of the page: which configs it starts from, when the server
// fields must be shown, where a refused login is repaired, and how progress reads.
import type { CommandError } from "../errors";
import type { AccountInfo, DiscoveredConfig } from "../types";

// "reconnect": a new password or sign-in for the account; "servers": its server settings, from
// an error whose advice leads there; "microsoft": a Microsoft sign-in in place of the password
// login its provider switched off.
export type SetupReason = "first-run" | "add-account" | "reconnect" | "servers" | "microsoft";

// The reasons that mend an account that exists: they end with the login, without a first
// synchronisation.
export function mendsAccount(reason: SetupReason): boolean {
  return reason === "reconnect" || reason === "servers" || reason === "microsoft";
}

// The account an address already has: a person who writes it again means that account (the
// domain's case does not matter, and a local part in another case is hardly another mailbox).
export function accountForAddress(accounts: readonly AccountInfo[], address: string): AccountInfo | undefined {
  const wanted = address.trim().toLowerCase();
  return accounts.find((a) => a.email.toLowerCase() === wanted);
}

export type WizardStep = "welcome" | "address" | "password" | "servers" | "microsoft" | "connect" | "sync";

export type FieldName = "email" | "password" | "imap_host" | "imap_port" | "smtp_host" | "smtp_port" | "mailbox";

// The address shown as the field's placeholder and in the message for an incomplete address.
export const EXAMPLE_ADDRESS = "navn@eksempel.dk";

export function defaultConfig(): DiscoveredConfig {
  return {
    imap_host: "",
    imap_port: 993,
    smtp_host: "",
    smtp_port: 465,
    mailbox: "INBOX",
    display_name: "",
    app_password_url: null,
    needs_app_password: false,
    auth: "app_password",
    source: "manual",
    verdict: { kind: "ok" },
  };
}

export function configFromAccount(account: AccountInfo): DiscoveredConfig {
  return {
    imap_host: account.host,
    imap_port: account.port,
    smtp_host: account.smtp_host,
    smtp_port: account.smtp_port,
    mailbox: account.mailbox,
    display_name: "",
    app_password_url: null,
    needs_app_password: true,
    auth: "app_password",
    source: "manual",
    verdict: { kind: "ok" },
  };
}

export function isCompleteAddress(text: string): boolean {
  const pieces = text.split("@");
  return pieces.length === 2 && pieces[0] !== "" && pieces[1] !== "" && pieces[1].includes(".");
}

export function needsServerCheck(config: DiscoveredConfig | null, manual: boolean): boolean {
  return config === null || manual || config.source === "manual" || config.verdict.kind === "warn";
}

export function describeSource(source: string): string {
  switch (source) {
    case "builtin":
      return "på listen i Lunaro";
    case "provider":
      return "hos udbyderen";
    case "ispdb":
      return "i Mozillas udbyderregister";
    default:
      return "";
  }
}

export function providerName(config: DiscoveredConfig): string {
  return config.display_name !== "" ? config.display_name : "din udbyder";
}

// Where a failed trial login sends the user to mend it, and which field is marked there.
export function stepForError(
  error: CommandError,
  config: DiscoveredConfig,
): { step: "password" | "servers" | "connect"; field: FieldName | null } {
  switch (error.class) {
    case "auth":
      return { step: "password", field: "password" };
    case "mailbox_gone":
      return { step: "servers", field: "mailbox" };
    case "protocol":
    case "unknown":
      return { step: "servers", field: "imap_host" };
    case "network":
      return config.source === "manual" ? { step: "servers", field: "imap_host" } : { step: "connect", field: null };
    default:
      return { step: "connect", field: null };
  }
}

// A port field's text as a number: an empty field is 0, anything that is not a number is NaN.
export function portFromText(text: string): number {
  return text.trim() === "" ? 0 : Number(text);
}

export function isValidPort(port: number): boolean {
  return Number.isInteger(port) && port >= 1 && port <= 65535;
}

export interface ProgressPayload {
  mailbox: string;
  fetched: number;
  total: number;
}

export function progressShare(p: ProgressPayload): number {
  if (!(p.total > 0)) return 0;
  return Math.min(100, (p.fetched * 100) / p.total);
}

export function progressNote(p: ProgressPayload): string {
  return p.total > 0 ? `${p.mailbox}: ${p.fetched} af ${p.total}` : `Søger efter post i ${p.mailbox}…`;
}
