// The top of the page: connects what each view asks of another (the commands) to the view that
// does it. Only this module and the entry module import views.
import { archiveMessage, hideUndo, showFailedOps, showMoveMenu, trashMessage, wirePurgeButton } from "./actions";
import { provide } from "./commands";
import { openCompose } from "./compose";
import { openFocus, reloadFocusStatus, renderFocusActivation, renderFocusList, updateMode } from "./focus";
import { clearAccountError, loadMailboxes, recordAccountError, recordLoginRefusal, renderFolders } from "./folders";
import { loadList, refreshStats, renderSearchScope, runSearch } from "./list";
import { openMessage, openThread, reloadThread } from "./reader";
import { labelRemoveButton, leaveSetup, openSetup, refreshAccounts } from "./shell";
import { queueAccountSync, queueMailboxSync, syncAllAccounts } from "./sync";

provide({
  renderFolders,
  loadMailboxes,
  recordAccountError,
  recordLoginRefusal,
  clearAccountError,
  loadList,
  runSearch,
  refreshStats,
  renderSearchScope,
  openMessage: (id) => openMessage(id),
  openThread,
  reloadThread,
  openCompose,
  archiveMessage,
  trashMessage,
  showMoveMenu,
  wirePurgeButton,
  hideUndo,
  showFailedOps,
  openFocus,
  updateMode,
  renderFocusList,
  renderFocusActivation,
  reloadFocusStatus,
  refreshAccounts,
  labelRemoveButton,
  openSetup,
  leaveSetup,
  queueAccountSync,
  queueMailboxSync,
  syncAllAccounts,
});
