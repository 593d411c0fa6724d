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

export interface CommandError {
  class: ErrorClassName | string;
  retryable: boolean;
  action: string;
  detail: string;
}

export const GENERIC_ACTION = "Lunaro kunne ikke afgøre, hvad der gik galt. Prøv igen.";

export function asCommandError(value: unknown): CommandError {
  if (typeof value === "object" && value !== null && "action" in value && "detail" in value) {
    return value as CommandError;
  }
  let detail: string;
  if (value instanceof Error) detail = value.message;
  else detail = String(value);
  return { class: "unknown", retryable: false, action: GENERIC_ACTION, detail };
}

export function errorText(value: unknown): string {
  const error = asCommandError(value);
  return error.detail !== "" ? `${error.action} (${error.detail})` : error.action;
}
