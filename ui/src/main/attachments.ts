// The attachment box above a message's text: one row per attachment with its name and size,
// "Gem" through the save dialog, and for images a thumbnail and "Åbn" with the default program.
// Nothing is downloaded until the user asks, except thumbnails of small images within the
// rendering's budget.
import { assetUrl, invokeCommand, openLocalPath, pickSavePath } from "../bridge";
import { errorText } from "../errors";
import type { AttachmentInfo, CachedAttachment } from "../types";
import { fitsThumbnail, isImageAttachment, queueAttachmentCache, type ThumbnailBudget } from "./attachmentCache";
import { command } from "./commands";
import { formatSize, makeElement } from "./format";
import { setErrorStatus, setStatus } from "./state";

export function attachmentsHeading(count: number): string {
  if (count === 0) return "Vedhæftninger";
  return count === 1 ? "1 vedhæftning" : `${count} vedhæftninger`;
}

// The name offered in the save dialog: the last component only, so a name from the mail can
// never pick the folder.
export function proposedSaveName(filename: string): string {
  const last = filename.split(/[/\\]/).pop() ?? "";
  return last !== "" ? last : "vedhæftning";
}

const IMAGE_ICON = "🖼️";
const FILE_ICON = "📎";

function renderRow(a: AttachmentInfo, accountId: number, budget: ThumbnailBudget): HTMLElement {
  const image = isImageAttachment(a);
  const row = makeElement("div", "attachment");
  const visual = makeElement("div", "attachment-visual", image ? IMAGE_ICON : FILE_ICON);
  const details = makeElement("div", "attachment-details");
  const stateText = makeElement("span", "attachment-state", "");
  details.append(
    makeElement("span", "attachment-name", a.filename),
    makeElement("span", "attachment-size", `ca. ${formatSize(a.size)}`),
    stateText,
  );
  const actions = makeElement("div", "attachment-actions");
  let openButton: HTMLButtonElement | null = null;
  if (image) {
    openButton = makeElement("button", "ghost", "Åbn");
    openButton.type = "button";
    actions.append(openButton);
  }
  const saveButton = makeElement("button", "ghost", "Gem");
  saveButton.type = "button";
  actions.append(saveButton);
  row.append(visual, details, actions);

  const showThumbnail = (file: CachedAttachment) => {
    if (!file.previewable || !row.isConnected) return;
    if (visual.querySelector(".attachment-thumbnail")) return;
    const thumb = makeElement("button", "attachment-thumbnail");
    thumb.type = "button";
    const label = `Åbn ${a.filename} med standardprogrammet`;
    thumb.title = label;
    thumb.setAttribute("aria-label", label);
    const img = makeElement("img");
    img.alt = a.filename;
    img.addEventListener("error", () => {
      visual.replaceChildren(IMAGE_ICON);
      stateText.textContent = "Miniaturen kunne ikke vises";
    });
    img.src = assetUrl(file.path);
    thumb.append(img);
    thumb.addEventListener("click", () => void open());
    visual.replaceChildren(thumb);
  };

  const prepare = async (automatic: boolean): Promise<CachedAttachment | null> => {
    if (!automatic) stateText.textContent = "Henter…";
    if (openButton) {
      openButton.disabled = true;
      openButton.textContent = "Henter…";
    }
    let file: CachedAttachment;
    try {
      file = await queueAttachmentCache(a.id);
    } catch (e) {
      stateText.textContent = "Kunne ikke hente";
      if (openButton) {
        openButton.disabled = false;
        openButton.textContent = "Prøv igen";
      }
      setErrorStatus(errorText(e));
      command.recordLoginRefusal(accountId, e);
      return null;
    }
    if (file.notice) setStatus(file.notice);
    if (!file.previewable) {
      stateText.textContent = "Filen kunne ikke genkendes som et sikkert billede";
      openButton?.remove();
      openButton = null;
      return null;
    }
    if (fitsThumbnail(a)) showThumbnail(file);
    stateText.textContent = "";
    if (openButton) {
      openButton.disabled = false;
      openButton.textContent = "Åbn";
    }
    return file;
  };

  const open = async () => {
    const file = await prepare(false);
    if (!file) return;
    stateText.textContent = "Åbner…";
    try {
      await openLocalPath(file.path);
      stateText.textContent = "";
    } catch (e) {
      stateText.textContent = "Kunne ikke åbne";
      setErrorStatus(errorText(e));
    }
  };

  const save = async () => {
    let destination: string | null;
    try {
      destination = await pickSavePath({ defaultPath: proposedSaveName(a.filename) });
    } catch (e) {
      setErrorStatus(errorText(e));
      return;
    }
    if (destination === null || destination === "") return;
    saveButton.disabled = true;
    saveButton.textContent = "Gemmer…";
    try {
      const file = await queueAttachmentCache(a.id);
      const bytes = await invokeCommand<number>("save_attachment", { attachmentId: a.id, destination });
      saveButton.textContent = "Gemt";
      const saved = `${a.filename} gemt · ${formatSize(bytes)}`;
      setStatus(file.notice ? `${saved}. ${file.notice}` : saved);
    } catch (e) {
      saveButton.textContent = "Gem";
      saveButton.disabled = false;
      setErrorStatus(errorText(e));
      command.recordLoginRefusal(accountId, e);
    }
  };

  openButton?.addEventListener("click", () => void open());
  saveButton.addEventListener("click", () => void save());

  // The budget is spent now, while the rows are built, so rows are considered in list order.
  if (image && fitsThumbnail(a) && a.size <= budget.remaining) {
    budget.remaining -= a.size;
    stateText.textContent = "Henter miniature…";
    void prepare(true);
  }
  return row;
}

export async function renderAttachments(
  messageId: number,
  accountId: number,
  container: HTMLElement,
  budget: ThumbnailBudget,
): Promise<void> {
  let list: AttachmentInfo[];
  try {
    list = await invokeCommand<AttachmentInfo[]>("list_attachments", { messageId });
  } catch {
    return;  // the box is left out; the text of the message is what matters
  }
  if (!container.isConnected) return;
  const box = makeElement("div", "attachments");
  box.append(makeElement("div", "attachments-heading", attachmentsHeading(list.length)));
  if (list.length === 0) {
    box.append(
      makeElement(
        "div",
        "attachment-note",
        "Denne besked blev hentet, før Lunaro kunne se vedhæftninger. Synkronisér kontoen forfra for at få dem frem.",
      ),
    );
    container.append(box);
    return;
  }
  container.append(box);
  for (const a of list) box.append(renderRow(a, accountId, budget));
}
