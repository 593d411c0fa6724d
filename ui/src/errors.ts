// Turns any failure into a CommandError and into the one line the page shows.

export type ErrorClassName =
  | "auth"
  | "network"
  | "rate_limit"
  | "mailbox_gone"
  | "protocol"
  | "local"
  | "busy"
  | "unknown";

// Where the page mends an error, beside the advice that names it: the account's server settings,
// or the Microsoft sign-in.
export type RepairPlace = "servers" | "microsoft";

export interface CommandError {
  class: ErrorClassName | string;
  retryable: boolean;
  action: string;
  detail: string;
  repair?: RepairPlace | string;
  // A busy synchronisation command: the number of the run that holds the account.
  run?: number;
}

export const GENERIC_ACTION = "Lunaro kunne ikke afgøre, hvad der gik galt. Prøv igen.";

export const WINDOW_ONLY_ACTION =
  "Det kan kun gøres i Lunaros vindue. Start Lunaro som program i stedet for i en browser.";

// The host's answers when it has no dialogs (the page runs in a browser) or no opener.
const WINDOW_ONLY_DETAILS = ["dialoger kan kun vises i Lunaros vindue", "ingen åbner"];

// The bridge's word for a call the program can no longer answer (it ended, started again with
// new keys, or forgot this page): trying the call again from this page cannot help.
const LOST_DETAIL = "forbindelsen til Lunaro blev afbrudt";
export const LOST_ACTION = "Siden har mistet forbindelsen til Lunaro. Genindlæs siden — er Lunaro lukket eller genstartet, så åbn Lunaro igen.";

export function asCommandError(value: unknown): CommandError {
  if (typeof value === "object" && value !== null && "action" in value && "detail" in value) {
    return value as CommandError;
  }
  let detail: string;
  if (value instanceof Error) detail = value.message;
  else detail = String(value);
  // Retrying cannot help here: say what can.
  if (WINDOW_ONLY_DETAILS.includes(detail)) return { class: "local", retryable: false, action: WINDOW_ONLY_ACTION, detail };
  if (detail === LOST_DETAIL) return { class: "local", retryable: false, action: LOST_ACTION, detail };
  return { class: "unknown", retryable: false, action: GENERIC_ACTION, detail };
}

export function errorText(value: unknown): string {
  const error = asCommandError(value);
  return error.detail !== "" ? `${error.action} (${error.detail})` : error.action;
}
