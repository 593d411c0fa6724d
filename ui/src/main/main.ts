// The main module: wires the page's controls in start-up order, then starts the page. Events
// can arrive while start-up runs.
import "./router";
import { newMailDraft, openCompose, subscribeDraftSends } from "./compose";
import { wireFocusToolbar } from "./focus";
import { onKeyDown, showShortcuts } from "./keyboard";
import { runSearch, wireListToolbar } from "./list";
import { reportListError } from "./panes";
import { clickRemove, openSetup, startApp } from "./shell";
import { subscribeWindowLinks } from "./mailframe";
import { subscribeBackendEvents, syncAllAccounts } from "./sync";
import { pageElements } from "./state";

wireFocusToolbar();
wireListToolbar();
document.addEventListener("keydown", onKeyDown);
pageElements.shortcuts.addEventListener("click", () => showShortcuts());
pageElements.compose.addEventListener("click", () => openCompose(newMailDraft()));
subscribeBackendEvents();
subscribeDraftSends();
subscribeWindowLinks();
pageElements.remove.addEventListener("click", () => void clickRemove());
let searchTimer: ReturnType<typeof setTimeout> | null = null;
pageElements.search.addEventListener("input", () => {
  if (searchTimer !== null) clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    runSearch(pageElements.search.value).catch(reportListError);
  }, 160);
});
pageElements.sync.addEventListener("click", () => void syncAllAccounts());
pageElements.addAccount.addEventListener("click", () => void openSetup("add-account"));

void startApp();
