// The main module: looks up the fixed elements once and starts the page.
import { invokeCommand } from "../bridge";

function byId<T extends HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`mangler elementet ${id}`);
  return el as T;
}

export const pageElements = {
  folders: byId<HTMLElement>("folders"),
  setup: byId<HTMLElement>("setup"),
  app: byId<HTMLDivElement>("app"),
  search: byId<HTMLInputElement>("search"),
  sync: byId<HTMLButtonElement>("sync"),
  compose: byId<HTMLButtonElement>("compose"),
  remove: byId<HTMLButtonElement>("remove"),
  status: byId<HTMLSpanElement>("status"),
  progress: byId<HTMLDivElement>("progress"),
  progressBar: byId<HTMLDivElement>("progress-bar"),
  list: byId<HTMLElement>("list"),
  reader: byId<HTMLElement>("reader"),
  sort: byId<HTMLSelectElement>("sort"),
  groups: byId<HTMLInputElement>("groups"),
  scope: byId<HTMLSelectElement>("scope"),
  scopeLabel: byId<HTMLLabelElement>("scope-label"),
  focusFyi: byId<HTMLInputElement>("focus-fyi"),
  focusFyiLabel: byId<HTMLLabelElement>("focus-fyi-label"),
  addAccount: byId<HTMLButtonElement>("add-account"),
  shortcuts: byId<HTMLButtonElement>("shortcuts"),
  version: byId<HTMLSpanElement>("version"),
};

export let appVersion = "";

async function startApp(): Promise<void> {
  try {
    appVersion = await invokeCommand<string>("app_version");
  } catch {
    appVersion = "";
  }
  pageElements.version.textContent = appVersion;
  pageElements.app.classList.remove("hidden");
}

void startApp();
