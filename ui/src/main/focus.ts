// The Focus view: the activation screen with its invitation flow, and once Focus is on the cards
// of the classified conversations with their corrections and the bulk mail left out.
import { invokeCommand } from "../bridge";
import { errorText } from "../errors";
import type { FilteredThread, FocusItem, FocusStatus, MessageDetail } from "../types";
import { formatListDate, makeElement } from "./format";
import {
  deadlineText,
  emptyFocusText,
  filteredToggleText,
  focusStateLabel,
  focusStateLabels,
  formatAnalysedAt,
  inviteCodeReady,
  mainActionKind,
  mainActionText,
} from "./focus_texts";
import { columnTurns, readerTurns } from "./guards";
import { command } from "./commands";
import { followUpDraft, replyDraft } from "./drafts";
import { resetReader } from "./panes";
import { allInboxes, pageElements, setErrorStatus, setStatus, shownMailboxIds, state } from "./state";

const REFRESH_COOLDOWN_MS = 1500;


export async function reloadFocusStatus(): Promise<void> {
  state.focusStatus = await invokeCommand<FocusStatus>("focus_status");
  command.renderFolders();
  updateMode();
}

export function updateMode(): void {
  const app = pageElements.app;
  app.classList.toggle("focus-mode", state.focusMode);
  app.classList.toggle("focus-activation-mode", state.focusMode && !state.focusStatus.enabled);
  for (const el of [pageElements.sort.parentElement, pageElements.groups.parentElement])
    if (el) el.classList.toggle("hidden", state.focusMode);
  pageElements.scopeLabel.classList.toggle("hidden", state.focusMode || state.accountList.length < 2);
  pageElements.focusFyiLabel.classList.toggle("hidden", !(state.focusMode && state.focusStatus.enabled));
  const list = pageElements.list;
  if (state.focusMode) {
    list.setAttribute("role", "region");
    list.setAttribute("aria-label", "Fokus");
  } else {
    list.setAttribute("role", "listbox");
    list.setAttribute("aria-label", "Beskeder");
    list.classList.remove("focus-list");
  }
}

export async function openFocus(): Promise<void> {
  state.focusMode = true;
  state.unifiedMode = false;
  state.openMessageId = null;
  state.selectedKey = null;
  state.selectedMessageId = null;
  pageElements.search.value = "";
  resetReader();
  command.hideUndo();
  updateMode();
  command.renderFolders();
  if (state.focusStatus.enabled) await renderFocusList();
  else renderFocusActivation();
}

export function wireFocusToolbar(): void {
  pageElements.focusFyi.checked = state.showFyi;
  pageElements.focusFyi.addEventListener("change", () => {
    state.showFyi = pageElements.focusFyi.checked;
    renderFocusList().catch((e: unknown) => setErrorStatus(errorText(e)));
  });
}

function beginFocusDrawing(): HTMLElement {
  const list = pageElements.list;
  list.replaceChildren();
  list.className = "list focus-list";
  return list;
}

function textElement<K extends keyof HTMLElementTagNameMap>(tag: K, text: string, className?: string): HTMLElementTagNameMap[K] {
  return makeElement(tag, className, text);
}

function timeElement(seconds: number | null): HTMLTimeElement {
  const time = makeElement("time", undefined, formatListDate(seconds));
  if (seconds !== null) time.dateTime = new Date(seconds * 1000).toISOString();
  return time;
}

function activationHero(): HTMLElement {
  const hero = makeElement("div", "focus-activation-hero");
  const copy = makeElement("div", "focus-activation-copy");
  copy.append(
    textElement("span", "Lunaro Fokus · Lukket AI-pilot", "focus-eyebrow"),
    textElement("h1", "Din indbakke ved, hvad der haster."),
    textElement(
      "p",
      "Fokus finder næste handling på tværs af dine samtaler — så du åbner mail med et overblik, ikke et efterslæb.",
      "focus-activation-intro",
    ),
  );
  const visual = makeElement("div", "focus-activation-visual");
  visual.setAttribute("aria-hidden", "true");
  for (const [s, label] of [["answer", "Svar"], ["waiting", "Venter"], ["deadline", "Deadline"]])
    visual.append(textElement("span", label, `focus-orbit-signal ${s}`));
  const orbit = makeElement("div", "focus-orbit");
  orbit.append(textElement("div", "✦", "focus-orbit-core"));
  visual.append(orbit);
  hero.append(copy, visual);
  return hero;
}

function activationPreview(): HTMLElement {
  const preview = makeElement("div", "focus-activation-preview");
  const header = makeElement("div", "focus-preview-header");
  header.append(textElement("strong", "Et roligt overblik over det, der ellers gemmer sig"), textElement("span", "Eksempel"));
  preview.append(header);
  const samples: Array<[string, string, string, string]> = [
    ["answer", "Svar", "Budgettet venter på dig", "To konkrete spørgsmål mangler svar"],
    ["deadline", "Deadline", "Godkend tilbuddet fredag", "Datoen er fundet i seneste besked"],
    ["waiting", "Venter", "Birk vender tilbage med en dato", "Din seneste mail venter på svar"],
  ];
  for (const [s, label, title, line] of samples) {
    const card = makeElement("article", `focus-preview-card state-${s}`);
    card.append(textElement("span", label, "focus-preview-state"), textElement("strong", title), textElement("p", line));
    preview.append(card);
  }
  return preview;
}

export function renderFocusActivation(): void {
  columnTurns.outdate();  // an activation screen replaces any list or search still being drawn
  // One already shown is being filled in: redrawing it would wipe a half-typed code and its error.
  if (pageElements.list.classList.contains("focus-list") && pageElements.list.querySelector(".focus-activation")) return;
  const list = beginFocusDrawing();
  const section = makeElement("section", "focus-activation");

  const action = makeElement("div", "focus-activation-action");
  const copy = makeElement("div", "focus-action-copy");
  copy.append(
    textElement("h2", "Har du en invitation?"),
    textElement("p", "Åbn din plads i piloten og lad Fokus skabe det første overblik."),
  );
  const form = makeElement("div", "focus-activation-form");
  const label = textElement("label", "Invitationskode til Fokus", "sr-only");
  label.htmlFor = "focus-invite-code";
  const input = makeElement("input");
  input.id = "focus-invite-code";
  input.placeholder = "Indsæt invitationskode";
  input.autocomplete = "off";
  input.spellcheck = false;
  input.setAttribute("aria-label", "Invitationskode til Fokus");
  const button = textElement("button", "Åbn mit Fokus →");
  button.disabled = true;
  form.append(label, input, button);
  action.append(copy, form);

  const consent = makeElement("div", "focus-consent");
  const facts = makeElement("div", "focus-consent-facts");
  for (const fact of ["Seneste 30 dage", "Fortsætter automatisk", "Kan slås helt fra"]) facts.append(textElement("span", fact));
  consent.append(
    facts,
    textElement(
      "p",
      "Fokus sender relevante tråde til Lunaros AI-tjeneste og dens modelleverandør. Lunaro-serveren gemmer ikke mailtekst, emner eller identiteter. Vi gemmer kun forbrug samt pilotfeedback om statusrettelser og svartid.",
      "focus-disclosure",
    ),
  );
  const error = makeElement("p", "focus-activation-error");
  error.setAttribute("role", "alert");

  section.append(activationHero(), activationPreview(), action, consent, error);
  list.append(section);

  input.addEventListener("input", () => {
    button.disabled = !inviteCodeReady(input.value);
    error.textContent = "";
  });
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      button.click();
    }
  });
  button.addEventListener("click", () => void activate(input, button, error));
  input.focus();
}

async function activate(input: HTMLInputElement, button: HTMLButtonElement, error: HTMLElement): Promise<void> {
  error.textContent = "";
  button.disabled = true;
  input.disabled = true;
  button.textContent = "Gør Fokus klar…";
  try {
    state.focusStatus = await invokeCommand<FocusStatus>("activate_focus", { inviteCode: input.value });
    updateMode();
    await command.loadMailboxes();
    setStatus("Fokus aktiveret · henter Sendt til ventepositioner…");
    const unsyncedSent = state.mailboxList.filter((m) => m.role === "sent" && !m.synced);
    for (const folder of unsyncedSent) {
      try {
        await invokeCommand("sync_mailbox", { accountId: folder.account_id, mailboxId: folder.id });
      } catch {
        // A Sent folder that cannot be fetched now only means fewer waiting positions at first.
      }
    }
    await command.loadMailboxes();
    await invokeCommand("refresh_focus");
    await renderFocusList();
    setStatus("Fokus analyserer de aktive samtaler…");
  } catch (e) {
    error.textContent = errorText(e);
    input.disabled = false;
    button.disabled = !inviteCodeReady(input.value);
    button.textContent = "Åbn mit Fokus →";
  }
}

function focusHeader(): HTMLElement {
  const header = makeElement("header", "focus-header");
  const title = makeElement("div");
  title.append(textElement("h1", "Fokus"), textElement("p", formatAnalysedAt(state.focusStatus.last_success)));
  const actions = makeElement("div", "focus-header-actions");
  const refresh = textElement("button", "Opdatér nu", "ghost");
  refresh.disabled = refreshResting;
  refreshButton = refresh;
  refresh.addEventListener("click", () => void refreshNow());
  const off = textElement("button", "Slå fra", "ghost");
  off.addEventListener("click", () => void switchOff());
  actions.append(refresh, off);
  header.append(title, actions);
  return header;
}

// "Opdatér nu" rests from its click until the cool-down after the answer, also when the run's own
// focus-updated event redraws the list (and the button) meanwhile.
let refreshResting = false;
let refreshButton: HTMLButtonElement | null = null;

async function refreshNow(): Promise<void> {
  refreshResting = true;
  if (refreshButton) refreshButton.disabled = true;
  setStatus("Fokus analyserer ændrede samtaler…");
  try {
    await invokeCommand("refresh_focus");
  } catch (e) {
    setErrorStatus(errorText(e));
  }
  setTimeout(() => {
    refreshResting = false;
    if (refreshButton) refreshButton.disabled = false;
  }, REFRESH_COOLDOWN_MS);
}

async function switchOff(): Promise<void> {
  try {
    await invokeCommand("disable_focus");
  } catch (e) {
    setErrorStatus(errorText(e));
    return;
  }
  state.focusStatus = { enabled: false, active: 0, last_success: null, last_error: "" };
  state.focusMode = false;
  // Entered from the unified inbox, there is no folder to return to: show the inboxes again.
  if (shownMailboxIds().length === 0) {
    if (state.accountList.length >= 2) state.unifiedMode = true;
    else {
      const inbox = allInboxes()[0];
      state.selectedMailboxId = inbox ? inbox.id : null;
    }
  }
  updateMode();
  command.renderFolders();
  try {
    await command.loadList();
  } catch (e) {
    setErrorStatus(errorText(e));
  }
}

export async function renderFocusList(): Promise<void> {
  if (!state.focusMode) return;
  if (!state.focusStatus.enabled) {
    renderFocusActivation();
    return;
  }
  // Only the newest drawing draws, so overlapping redraws end with one header, one set of cards
  // and at most one bulk-mail section.
  const current = columnTurns.take();
  const items = await invokeCommand<FocusItem[]>("list_focus_items", { includeFyi: state.showFyi });
  if (!current() || !state.focusMode) return;
  const list = beginFocusDrawing();
  list.append(focusHeader());
  const status = state.focusStatus;
  if (status.last_error !== "") list.append(textElement("p", `${status.last_error} De seneste vurderinger bliver stående.`, "focus-stale"));
  if (items.length === 0) {
    list.append(textElement("div", emptyFocusText(status.last_success), "focus-empty"));
  } else {
    for (const item of items) list.append(renderFocusCard(item));
  }
  await renderFilteredThreads(current);
}

export async function renderFilteredThreads(current = columnTurns.peek()): Promise<void> {
  let rows: FilteredThread[];
  try {
    rows = await invokeCommand<FilteredThread[]>("list_focus_filtered");
  } catch {
    rows = [];
  }
  if (!current() || !state.focusMode || rows.length === 0) return;
  const section = makeElement("div", "focus-filtered");
  const toggle = textElement("button", filteredToggleText(rows.length), "ghost focus-filtered-toggle");
  toggle.setAttribute("aria-expanded", "false");
  toggle.setAttribute("aria-controls", "focus-filtered-list");
  const inner = makeElement("div", "focus-filtered-list hidden");
  inner.id = "focus-filtered-list";
  for (const row of rows) {
    const button = makeElement("button", "focus-filtered-row");
    button.append(
      textElement("span", row.subject !== "" ? row.subject : "(intet emne)", "focus-filtered-subject"),
      textElement("span", row.author, "focus-filtered-author"),
      timeElement(row.date),
    );
    button.addEventListener("click", () => void command.openMessage(row.message_id));
    inner.append(button);
  }
  toggle.addEventListener("click", () => {
    const shown = inner.classList.toggle("hidden") === false;
    toggle.setAttribute("aria-expanded", shown ? "true" : "false");
  });
  section.append(toggle, inner);
  pageElements.list.append(section);
}

export function renderFocusCard(item: FocusItem): HTMLElement {
  const card = makeElement("article", `focus-card state-${item.state}`);
  const top = makeElement("div", "focus-card-top");
  top.append(
    textElement("span", focusStateLabel(item.state), "focus-state"),
    textElement("span", item.confidence === "low" ? "Usikker vurdering" : "", "focus-confidence"),
    timeElement(item.last_updated),
  );
  card.append(top);
  card.append(textElement("h2", item.subject !== "" ? item.subject : "(intet emne)"));
  card.append(textElement("span", item.account_email, "focus-account"));
  card.append(textElement("p", item.reason, "focus-reason"));
  const deadline = deadlineText(item.deadline_at, item.deadline_quote);
  if (deadline !== null) card.append(textElement("div", deadline, "focus-deadline"));

  const actions = makeElement("div", "focus-card-actions");
  const main = textElement("button", mainActionText(item.next_action));
  main.addEventListener("click", () => void runFocusAction(item).catch((e: unknown) => setErrorStatus(errorText(e))));
  const source = textElement("button", "Se kilde", "ghost");
  if (item.source_message_id === null) source.disabled = true;
  else {
    const id = item.source_message_id;
    source.addEventListener("click", () => void command.openMessage(id));
  }
  const select = makeElement("select", "focus-correction");
  select.setAttribute("aria-label", `Ret vurderingen af ${item.subject}`);
  for (const [value, label] of focusStateLabels) {
    const option = textElement("option", label);
    option.value = value;
    option.selected = value === item.state;
    select.append(option);
  }
  select.addEventListener("change", () => void correct(item, select));
  actions.append(main, source, select);
  card.append(actions);
  return card;
}

async function correct(item: FocusItem, select: HTMLSelectElement): Promise<void> {
  select.disabled = true;
  try {
    await invokeCommand("correct_focus_item", { accountId: item.account_id, threadId: item.thread_id, state: select.value });
  } catch (e) {
    // The card keeps its state; the user can choose again.
    setErrorStatus(errorText(e));
    select.value = item.state;
    select.disabled = false;
    return;
  }
  try {
    await reloadFocusStatus();
    await renderFocusList();
  } catch (e) {
    setErrorStatus(errorText(e));
  }
}

export async function runFocusAction(item: FocusItem): Promise<void> {
  if (item.source_message_id === null) return;
  const kind = mainActionKind(item.next_action);
  if (kind === "open") {
    await command.openMessage(item.source_message_id);
    return;
  }
  const current = readerTurns.take();
  const message = await invokeCommand<MessageDetail | null>("get_message", { id: item.source_message_id });
  if (message === null || !current()) return;
  command.openCompose(kind === "follow_up" ? followUpDraft(message) : replyDraft(message, false));
}
