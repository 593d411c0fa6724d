// The Focus entry's side of the page: the status read at start and the mode switch. The Focus
// view itself (its cards and corrections) is not part of this page yet.
import { invokeCommand } from "../bridge";
import type { FocusStatus } from "../types";
import { makeElement } from "./format";
import { renderFolders } from "./folders";
import { pageElements, state } from "./state";

export async function reloadFocusStatus(): Promise<void> {
  state.focusStatus = await invokeCommand<FocusStatus>("focus_status");
  renderFolders();
  updateMode();
}

export function updateMode(): void {
  pageElements.app.classList.toggle("focus-mode", state.focusMode);
  for (const el of [pageElements.sort.parentElement, pageElements.groups.parentElement])
    if (el) el.classList.toggle("hidden", state.focusMode);
  pageElements.focusFyiLabel.classList.toggle("hidden", !state.focusMode);
  if (state.focusMode) {
    pageElements.list.setAttribute("role", "region");
    pageElements.list.setAttribute("aria-label", "Fokus");
  } else {
    pageElements.list.setAttribute("role", "listbox");
    pageElements.list.setAttribute("aria-label", "Beskeder");
  }
}

export function renderFocusList(): void {
  pageElements.list.replaceChildren(makeElement("div", "list-empty", "Fokus-visningen findes ikke i denne version endnu."));
}

export async function openFocus(): Promise<void> {
  state.focusMode = true;
  updateMode();
  renderFolders();
  renderFocusList();
}
