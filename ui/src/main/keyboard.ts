// The main view from the keyboard: moving through the list, pressing the shown message's
// buttons, Escape closing one layer at a time, and the Shortcuts dialog with the diagnostics report.
import { invokeCommand, pickSavePath } from "../bridge";
import { errorText } from "../errors";
import { makeElement } from "./format";
import { command } from "./commands";
import { closeMenu, menuIsShown } from "./menu";
import { listOptions, reportListError, resetReader, selectedRowIndex, selectRowAt } from "./panes";
import { pageElements, setErrorStatus, setStatus, state } from "./state";
import { SHORTCUT_ROWS, diagnosticsFileName, shortcutsVersionText } from "./shortcuts";

export function moveSelection(step: number): void {
  const rows = listOptions();
  if (rows.length === 0) return;
  const at = selectedRowIndex();
  if (at < 0) selectRowAt(step > 0 ? 0 : rows.length - 1);
  else selectRowAt(at + step);
}

export function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName) || target.isContentEditable;
}

export function pressReaderAction(action: string): boolean {
  const target = Array.from(pageElements.reader.querySelectorAll<HTMLElement>("[data-action]")).find(
    (el) => el.dataset.action === action,
  );
  if (!target || (target instanceof HTMLButtonElement && target.disabled)) return false;
  target.click();
  return true;
}

export function handleEscape(): void {
  if (menuIsShown()) {
    closeMenu();
    return;
  }
  const close = pageElements.reader.querySelector<HTMLElement>('.compose [data-action="close"]');
  if (close) {
    close.click();
    return;
  }
  if (pageElements.search.value.trim() !== "") {
    pageElements.search.value = "";
    pageElements.search.blur();
    command.loadList().catch(reportListError);
    return;
  }
  if (state.openMessageId !== null || state.openThreadId !== null) {
    resetReader();
    return;
  }
  command.hideUndo();
}

const READER_KEYS: Record<string, string> = {
  s: "reply",
  S: "reply-all",
  v: "forward",
  u: "seen",
  a: "archive",
  f: "move",
  Delete: "trash",
};

export function onKeyDown(e: KeyboardEvent): void {
  if (document.querySelector("dialog[open]")) return;
  if (e.key === "Escape") {
    handleEscape();
    return;
  }
  if (e.ctrlKey || e.metaKey || e.altKey || isTextEntry(e.target) || pageElements.app.classList.contains("hidden")) return;
  const inReader = document.activeElement instanceof Node && pageElements.reader.contains(document.activeElement);
  switch (e.key) {
    case "ArrowDown":
      if (inReader) return;
      moveSelection(1);
      break;
    case "j":
      moveSelection(1);
      break;
    case "ArrowUp":
      if (inReader) return;
      moveSelection(-1);
      break;
    case "k":
      moveSelection(-1);
      break;
    case "Enter":
      // A focused button or link is pressed by Enter as everywhere else; Space would do the same.
      if (e.target instanceof Element && e.target.closest("button, a[href], summary")) return;
      moveSelection(0);
      break;
    case "n":
      pageElements.compose.click();
      break;
    case "/":
      pageElements.search.focus();
      pageElements.search.select();
      break;
    case "?":
      showShortcuts();
      break;
    default: {
      const action = READER_KEYS[e.key];
      if (action === undefined || !pressReaderAction(action)) return;
    }
  }
  e.preventDefault();
}

let shortcutsDialog: HTMLDialogElement | null = null;

function buildShortcutsDialog(): HTMLDialogElement {
  const dialog = makeElement("dialog", "shortcuts");
  dialog.setAttribute("aria-label", "Tastaturgenveje");
  const table = document.createElement("table");
  const body = document.createElement("tbody");
  for (const [key, description] of SHORTCUT_ROWS) {
    const tr = document.createElement("tr");
    const th = makeElement("th", undefined, key);
    th.scope = "row";
    tr.append(th, makeElement("td", undefined, description));
    body.append(tr);
  }
  table.append(body);
  const foot = makeElement("div", "shortcuts-foot");
  const save = makeElement("button", "ghost", "Gem diagnose…");
  save.title = "En rapport til fejlmeldinger — uden mailindhold og adgangskoder";
  save.addEventListener("click", () => void saveDiagnosticsAs());
  foot.append(makeElement("span", "shortcuts-version", shortcutsVersionText(state.appVersion)), save);
  const close = makeElement("button", undefined, "Luk");
  close.addEventListener("click", () => dialog.close());
  dialog.append(makeElement("h2", undefined, "Tastaturgenveje"), table, foot, close);
  document.body.append(dialog);
  return dialog;
}

export function showShortcuts(): void {
  shortcutsDialog ??= buildShortcutsDialog();
  if (!shortcutsDialog.open) shortcutsDialog.showModal();
}

export async function saveDiagnosticsAs(): Promise<void> {
  try {
    const path = await pickSavePath({
      title: "Gem diagnoserapport",
      defaultPath: diagnosticsFileName(new Date()),
      filters: [{ name: "Tekstfil", extensions: ["txt"] }],
    });
    if (!path) return;
    await invokeCommand("save_diagnostics", { path });
    setStatus(`Diagnosen er gemt i ${path}`);
  } catch (e) {
    setErrorStatus(errorText(e));
  }
}
