// Which attachments count as images, the thumbnail limits, and the one page-wide queue through
// which attachments are fetched into the back end's cache: at most two at a time, in request
// order, and one call for any number of requests for the same attachment.
import { invokeCommand } from "../bridge";
import type { AttachmentInfo, CachedAttachment } from "../types";

export const THUMBNAIL_MAX_BYTES = 5_242_880;
export const THUMBNAIL_BUDGET_BYTES = 20_971_520;

export const IMAGE_MIME_TYPES: ReadonlySet<string> = new Set([
  "image/jpeg",
  "image/jpg",
  "image/pjpeg",
  "image/png",
  "image/x-png",
  "image/gif",
  "image/webp",
  "image/bmp",
  "image/x-bmp",
  "image/x-ms-bmp",
  "image/avif",
]);

export const IMAGE_EXTENSIONS: ReadonlySet<string> = new Set(["jpg", "jpeg", "jfif", "png", "gif", "webp", "bmp", "dib", "avif"]);

// The bytes one reader rendering may still spend on automatic thumbnails, shared by every
// message of a conversation.
export interface ThumbnailBudget {
  remaining: number;
}

export function newThumbnailBudget(): ThumbnailBudget {
  return { remaining: THUMBNAIL_BUDGET_BYTES };
}

// The declared type and the name's extension must both say image.
export function isImageAttachment(a: AttachmentInfo): boolean {
  const base = a.mime.split(";")[0].trim().toLowerCase();
  const dot = a.filename.lastIndexOf(".");
  const extension = dot < 0 ? "" : a.filename.slice(dot + 1).toLowerCase();
  return IMAGE_MIME_TYPES.has(base) && IMAGE_EXTENSIONS.has(extension);
}

export function fitsThumbnail(a: AttachmentInfo): boolean {
  return a.size > 0 && a.size <= THUMBNAIL_MAX_BYTES;
}

const MAX_IN_FLIGHT = 2;
let inFlight = 0;
const waiting: Array<() => void> = [];
const pending = new Map<number, Promise<CachedAttachment>>();

function pumpAttachmentQueue(): void {
  if (inFlight >= MAX_IN_FLIGHT) return;
  const next = waiting.shift();
  if (next) next();
}

export function queueAttachmentCache(attachmentId: number): Promise<CachedAttachment> {
  const known = pending.get(attachmentId);
  if (known) return known;
  const result = new Promise<CachedAttachment>((resolve, reject) => {
    waiting.push(() => {
      inFlight += 1;
      invokeCommand<CachedAttachment>("cache_attachment", { attachmentId })
        .then(resolve, reject)
        .finally(() => {
          inFlight -= 1;
          pumpAttachmentQueue();
        });
    });
  });
  pumpAttachmentQueue();
  pending.set(attachmentId, result);
  // A later request starts a new call, which the back end answers from its cache.
  const forget = () => {
    if (pending.get(attachmentId) === result) pending.delete(attachmentId);
  };
  result.then(forget, forget);
  return result;
}
