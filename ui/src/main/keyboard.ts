// Moving through the list from the keyboard, and Escape closing one layer at a time.
import { hideUndo } from "./actions";
import { closeMenu, menuIsShown } from "./folders";
import { loadList, reportListError, resetReader } from "./list";
import { pageElements, state } from "./state";

export function listOptions(): HTMLElement[] {
  return Array.from(pageElements.list.querySelectorAll<HTMLElement>('[role="option"]'));
}

export function selectedRowIndex(): number {
  return listOptions().findIndex((r) => r.getAttribute("aria-selected") === "true");
}

export function selectRowAt(position: number): void {
  const rows = listOptions();
  if (rows.length === 0) return;
  const row = rows[Math.min(Math.max(position, 0), rows.length - 1)];
  row.click();
  row.scrollIntoView({ block: "nearest" });
}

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

export function handleEscape(): void {
  if (menuIsShown()) {
    closeMenu();
    return;
  }
  if (pageElements.search.value.trim() !== "") {
    pageElements.search.value = "";
    pageElements.search.blur();
    loadList().catch(reportListError);
    return;
  }
  if (state.openMessageId !== null || state.openThreadId !== null) {
    resetReader();
    return;
  }
  hideUndo();
}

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
      moveSelection(0);
      break;
    case "/":
      pageElements.search.focus();
      pageElements.search.select();
      break;
    default:
      return;
  }
  e.preventDefault();
}
