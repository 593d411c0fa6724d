// The shapes of the back end's answers that the page reads.
import type { CommandError } from "./errors";

export interface AccountInfo {
  id: number;
  email: string;
  host: string;
  port: number;
  mailbox: string;
  smtp_host: string;
  smtp_port: number;
  sent_mailbox: string | null;
  uidvalidity: number | null;
  last_uid: number;
  signature: string;
  cred_kind: string;
}

export interface MailboxInfo {
  id: number;
  account_id: number;
  name: string;
  display_name: string;
  role: string;
  delimiter: string | null;
  selectable: boolean;
  synced: boolean;
  total: number;
  unread: number;
  history_done: boolean;
  remote_total: number;
}

export interface MessageItem {
  id: number;
  mailbox_id: number;
  subject: string;
  sender: string;
  sender_addr: string;
  recipient: string;
  timestamp: number | null;
  preview: string | null;
  seen: boolean;
  has_attachments: boolean;
  thread_id?: number;
}

export interface ThreadSummary {
  id: number;
  subject: string;
  participants: string[];
  last_updated: number | null;
  unread: number;
  has_attachments: boolean;
  messages: MessageItem[];
}

export interface MessageSummary {
  id: number;
  mailbox_id: number;
  subject: string;
  sender_name: string;
  sender_addr: string;
  date: number | null;
  seen: boolean;
  has_attachments: boolean;
  snippet: string;
}

export interface MessageDetail {
  id: number;
  account_id: number;
  mailbox_id: number;
  thread_id: number;
  subject: string;
  sender_name: string;
  sender_addr: string;
  to_addrs: string;
  cc_addrs: string;
  date: number | null;
  has_attachments: boolean;
  seen: boolean;
  body: string;
  has_html: boolean;
  html_known: boolean;
  message_id: string;
  refs: string;
}

export interface SanitizedHtml {
  html: string;
  hidden_images: number;
}

export interface AttachmentInfo {
  id: number;
  filename: string;
  mime: string;
  size: number;
}

export interface CachedAttachment {
  path: string;
  bytes: number;
  mime: string;
  previewable: boolean;
  // Only on the first answer of a run that keeps no attachment cache: why, for the user.
  notice?: string;
}

export interface DraftSummary {
  id: number;
  account_id: number;
  subject: string;
  to_addrs: string;
  preview: string | null;
  updated_at: number | null;
  has_attachments: boolean;
  // Its mail is being sent in this run / the server took it whole without answering.
  sending: boolean;
  maybe_sent: boolean;
}

export interface FocusStatus {
  enabled: boolean;
  active: number;
  last_success: number | null;
  last_error: string;
}

export interface Stats {
  messages: number;
  db_bytes: number;
}

export interface OpResult {
  batch: number;
  queued: number;
  rejected: string[];
}

export interface ConfigVerdict {
  kind: "ok" | "warn" | "blocked" | string;
  reason?: string;
}

// The server settings suggested for an address (or made by the setup wizard itself).
export interface DiscoveredConfig {
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
  mailbox: string;
  display_name: string;
  app_password_url: string | null;
  needs_app_password: boolean;
  auth: "app_password" | "oauth_microsoft" | string;
  source: "builtin" | "provider" | "ispdb" | "manual" | string;
  verdict: ConfigVerdict;
}

export type FocusState = "answer" | "waiting" | "deadline" | "fyi";

export interface FocusItem {
  account_id: number;
  account_email: string;
  thread_id: number;
  subject: string;
  last_updated: number | null;
  state: FocusState;
  confidence: string;
  reason: string;
  source_message_id: number | null;
  next_action: string;
  deadline_at: string | null;
  deadline_quote: string;
}

export interface FilteredThread {
  account_id: number;
  thread_id: number;
  message_id: number;
  subject: string;
  author: string;
  date: number | null;
}

export interface SyncResult {
  fetched: number;
  stored: number;
  // The subjects of the new mail (not older mail fetched as history, nor the user's own moves).
  new_subjects: string[];
  elapsed_ms: number;
  mailboxes: number;
  html_backfilled: number;
  connections: number;
  ms_structural: number;
  ms_body: number;
  fetches_structural: number;
  fetches_body: number;
  bytes_header: number;
  bytes_body: number;
}

export interface SyncProgress {
  account_id: number;
  mailbox_id: number;
  mailbox: string;
  fetched: number;
  total: number;
}

export interface Draft {
  id: number;
  account_id: number;
  to_addrs: string;
  cc_addrs: string;
  bcc_addrs: string;
  subject: string;
  body: string;
  in_reply_to: string;
  refs: string;
  attachments: string[];
  updated_at: number;
  // Its mail is being sent in this run; the answer of a send that may have delivered it.
  sending: boolean;
  maybe_sent: CommandError | null;
}

export interface AttachmentReportFile {
  path: string;
  name: string;
  bytes: number;
  missing: boolean;
}

export interface AttachmentReport {
  files: AttachmentReportFile[];
  total: number;
  limit: number;
}

export interface SendResult {
  saved_to_sent: boolean;
}
