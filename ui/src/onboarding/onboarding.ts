// The setup wizard: connects one account, one step at a time drawn into the setup section, and
// follows the new account's first synchronisation.
import { invokeCommand, listenEvent, openExternalUrl } from "../bridge";
import { asCommandError, type CommandError } from "../errors";
import { makeElement, makeInputField } from "../main/format";
import type { AccountInfo, DiscoveredConfig } from "../types";
import { syncAccountFollowing } from "../main/sync-runs";
import {
  EXAMPLE_ADDRESS,
  accountForAddress,
  configFromAccount,
  defaultConfig,
  describeSource,
  isCompleteAddress,
  isValidPort,
  mendsAccount,
  needsServerCheck,
  portFromText,
  progressNote,
  progressShare,
  providerName,
  stepForError,
  type FieldName,
  type ProgressPayload,
  type SetupReason,
  type WizardStep,
} from "./rules";

export type { SetupReason } from "./rules";

export interface OnboardingOptions {
  host: HTMLElement;
  reason: SetupReason;
  // The account mended (reconnect, servers, microsoft).
  account?: AccountInfo | undefined;
  // The accounts there are: an address that has one starts from its servers.
  accounts?: readonly AccountInfo[] | undefined;
  // The error that led to the server settings: told there, its field marked.
  mend?: CommandError | undefined;
  version: string;
  onSyncDone?: (() => void) | undefined;
}

interface StepFrame {
  section: HTMLElement;
  body: HTMLDivElement;
  alert: HTMLDivElement;
  primary: HTMLButtonElement;
  footer: HTMLDivElement;
  addFooterLink(label: string, onClick: () => void): HTMLButtonElement;
}

// Only the newest run draws: a run left open behind the main view must not draw over the next.
let activeRun: Wizard | null = null;

// The user left the wizard for the main view: its event listener goes and its run answers null.
export function leaveOnboarding(): void {
  activeRun?.leave();
}

export function runOnboarding(options: OnboardingOptions): Promise<AccountInfo | null> {
  activeRun?.leave();
  return new Promise((resolve) => {
    const run = new Wizard(options, resolve);
    activeRun = run;
    run.start();
  });
}

class Wizard {
  private email: string;
  private password = "";
  private config: DiscoveredConfig | null;
  private manual = false;
  // The server fields hold an account's own servers (mended, or the address has an account).
  private ownServers = false;
  private connected: AccountInfo | null = null;
  private pendingError: { error: CommandError; field: FieldName | null } | null = null;
  private unsubscribe: (() => void) | null = null;
  private finished = false;
  // Bumped at every drawing: an answer that arrives after its step was left is dropped.
  private drawing = 0;

  constructor(
    private readonly options: OnboardingOptions,
    private readonly resolve: (account: AccountInfo | null) => void,
  ) {
    const account = options.account;
    const mending = mendsAccount(options.reason) && account !== undefined;
    this.email = mending ? account.email : "";
    this.config = mending ? configFromAccount(account) : null;
    this.ownServers = mending && options.reason === "servers";
  }

  private get reconnect(): boolean {
    return this.options.reason === "reconnect" && this.options.account !== undefined;
  }

  // An account that exists is mended: the run ends with its login.
  private get mending(): boolean {
    return mendsAccount(this.options.reason) && this.options.account !== undefined;
  }

  private get fixingServers(): boolean {
    return this.options.reason === "servers" && this.options.account !== undefined;
  }

  start(): void {
    if (this.options.reason === "first-run") this.go("welcome");
    else if (this.reconnect) this.go(this.options.account?.cred_kind === "oauth2" ? "microsoft" : "password");
    else if (this.fixingServers) {
      const mend = this.options.mend;
      if (mend && this.config) this.pendingError = { error: mend, field: stepForError(mend, this.config).field ?? "imap_host" };
      this.go("servers");
    } else if (this.options.reason === "microsoft" && this.mending) this.go("microsoft");
    else this.go("address");
  }

  leave(): void {
    this.finish(null);
  }

  private finish(result: AccountInfo | null): void {
    if (this.finished) return;
    this.finished = true;
    this.drawing++;
    this.unsubscribe?.();
    this.unsubscribe = null;
    if (activeRun === this) {
      this.options.host.replaceChildren();
      activeRun = null;
    }
    this.resolve(result);
  }

  private current(drawing: number): boolean {
    return !this.finished && activeRun === this && drawing === this.drawing;
  }

  private existingAccount(): AccountInfo | undefined {
    return accountForAddress(this.options.accounts ?? [], this.email);
  }

  private go(step: WizardStep): void {
    if (this.finished || activeRun !== this) return;
    this.drawing++;
    switch (step) {
      case "welcome":
        return this.welcomeStep();
      case "address":
        return this.addressStep();
      case "password":
        return this.passwordStep();
      case "servers":
        return this.serversStep();
      case "microsoft":
        return this.microsoftStep();
      case "connect":
        return this.connectStep();
      case "sync":
        return this.syncStep();
    }
  }

  private frame(heading: string, lede: string | null, primaryLabel: string): StepFrame {
    const section = makeElement("section", "wizard");
    section.setAttribute("aria-labelledby", "wizard-title");
    const h1 = makeElement("h1", undefined, heading);
    h1.id = "wizard-title";
    section.append(h1);
    if (lede !== null) section.append(makeElement("p", "lede", lede));
    const body = makeElement("div", "wizard-body");
    const alert = makeElement("div", "wizard-alert hidden");
    alert.setAttribute("role", "alert");
    const primary = makeElement("button", "primary", primaryLabel);
    primary.type = "button";
    const footer = makeElement("div", "wizard-footer");
    section.append(body, alert, primary, footer);

    let tail: HTMLElement | null = null;
    if (this.options.reason !== "first-run") {
      const cancel = linkButton("Annullér", () => this.finish(null));
      footer.append(cancel);
      tail = cancel;
    } else if (this.options.version !== "") {
      tail = makeElement("span", "wizard-version", `Lunaro ${this.options.version}`);
      footer.append(tail);
    }
    this.options.host.replaceChildren(section);
    return {
      section,
      body,
      alert,
      primary,
      footer,
      addFooterLink: (label, onClick) => {
        const link = linkButton(label, onClick);
        footer.insertBefore(link, tail);
        return link;
      },
    };
  }

  private markField(name: FieldName): void {
    const input = this.options.host.querySelector<HTMLInputElement>(`input[data-field="${name}"]`);
    if (!input) return;
    input.classList.add("invalid");
    input.focus();
    input.select();
  }

  // Shows the error a failed login left for this step; true when it named a field to focus.
  private applyPendingError(f: StepFrame): boolean {
    const pending = this.pendingError;
    if (!pending) return false;
    this.pendingError = null;
    showAlert(f, pending.error.action, pending.error.detail);
    if (pending.field === null) return false;
    this.markField(pending.field);
    return this.options.host.querySelector(`input[data-field="${pending.field}"]`) !== null;
  }

  private welcomeStep(): void {
    const f = this.frame(
      "Lunaro",
      "Din mail bliver på maskinen. Lunaro henter den hjem, så den kan læses og søges i uden at spørge nogen server om lov.",
      "Kom i gang",
    );
    f.body.append(
      makeElement(
        "p",
        "wizard-note",
        "Du skal bruge din mailadresse og en app-adgangskode fra din udbyder. Det tager et par minutter, og Lunaro viser vejen undervejs.",
      ),
    );
    f.primary.addEventListener("click", () => this.go("address"));
    f.primary.focus();
  }

  private addressStep(): void {
    const drawing = this.drawing;
    const f = this.frame("Hvilken mailadresse?", "Lunaro finder selv serverindstillingerne ud fra adressen.", "Fortsæt");
    const { label, input } = makeInputField("email", "Mailadresse", {
      type: "email",
      value: this.email,
      placeholder: EXAMPLE_ADDRESS,
      autocomplete: "off",
    });
    f.body.append(label);
    f.addFooterLink("Jeg indtaster serverindstillingerne selv", () => {
      this.email = input.value.trim();
      this.manual = true;
      const existing = this.existingAccount();
      // The account's own spelling: the login changes that account, not a second one beside it.
      if (existing) this.email = existing.email;
      this.ownServers = existing !== undefined && existing.cred_kind !== "oauth2";
      this.config = existing && this.ownServers ? configFromAccount(existing) : defaultConfig();
      this.go("password");
    });
    let lookingUp = false;
    const submit = async (): Promise<void> => {
      if (lookingUp) return;
      input.classList.remove("invalid");
      this.email = input.value.trim();
      if (!isCompleteAddress(this.email)) {
        showAlert(f, `Skriv hele mailadressen, for eksempel ${EXAMPLE_ADDRESS}.`);
        this.markField("email");
        return;
      }
      // An address that has an account starts from that account: its servers as they are (the
      // advice of a refused port sends the user here to mend them), or its Microsoft sign-in.
      const existing = this.existingAccount();
      if (existing) {
        this.email = existing.email;
        this.config = configFromAccount(existing);
        this.ownServers = existing.cred_kind !== "oauth2";
        this.go(this.ownServers ? "password" : "microsoft");
        return;
      }
      lookingUp = true;
      f.primary.disabled = true;
      f.primary.textContent = "Slår op…";
      hideAlert(f);
      let config: DiscoveredConfig;
      let manual = false;
      try {
        config = await invokeCommand<DiscoveredConfig>("discover_config", { email: this.email });
      } catch {
        config = defaultConfig();
        manual = true;
      }
      if (!this.current(drawing)) return;
      lookingUp = false;
      this.config = config;
      if (manual) this.manual = true;
      if (config.verdict.kind === "blocked") {
        f.primary.disabled = false;
        f.primary.textContent = "Fortsæt";
        showAlert(f, config.verdict.reason ?? "");
        this.markField("email");
        return;
      }
      this.go(config.auth === "oauth_microsoft" ? "microsoft" : "password");
    };
    f.primary.addEventListener("click", () => void submit());
    onEnter(input, () => void submit());
    input.focus();
  }

  private passwordStep(): void {
    const config = this.config ?? defaultConfig();
    // Mending the servers, they were shown first.
    const next: WizardStep = !this.fixingServers && needsServerCheck(this.config, this.manual) ? "servers" : "connect";
    const pageUrl = config.app_password_url;
    const provider = providerName(config);
    let heading: string;
    let lede: string;
    if (this.fixingServers) {
      heading = "Forbind kontoen igen";
      lede = `Sæt adgangskoden til ${this.email} ind, så forbinder Lunaro med de nye serverindstillinger.`;
    } else if (this.reconnect) {
      heading = "Forbind kontoen igen";
      lede = `${this.email} kunne ikke logge ind. Sæt adgangskoden ind igen.`;
    } else if (pageUrl !== null) {
      heading = "App-adgangskode";
      lede = `${provider} vil have en app-adgangskode — ikke den, du logger på hjemmesiden med.`;
    } else {
      heading = "Adgangskode";
      lede = `Adgangskoden til ${provider}.`;
    }
    const f = this.frame(heading, lede, next === "connect" ? "Forbind" : "Fortsæt");
    if (pageUrl !== null) {
      const guide = makeElement("ol", "guide");
      guide.append(
        makeElement("li", undefined, `Åbn siden med app-adgangskoder hos ${provider}.`),
        makeElement("li", undefined, "Opret en ny adgangskode, og kald den »Lunaro«."),
        makeElement("li", undefined, "Kopiér de 16 tegn, og sæt dem ind herunder."),
      );
      const open = linkButton(`Åbn siden hos ${provider}`, () => {
        openExternalUrl(pageUrl).catch(() => {});
      });
      f.body.append(guide, open);
    } else {
      f.body.append(
        makeElement(
          "p",
          "wizard-note",
          "Bruger du to-trinsbekræftelse, skal du oprette en app-adgangskode hos udbyderen. Gør du ikke, er det den almindelige adgangskode til postkassen.",
        ),
      );
    }
    const { label, input } = makeInputField("password", "Adgangskode", {
      type: "password",
      placeholder: "16 tegn",
      autocomplete: "off",
    });
    f.body.append(label);
    f.body.append(makeElement("p", "footnote", "Adgangskoden gemmes i nøgleringen, ikke i Lunaro. Mellemrum må gerne komme med."));
    if (next === "connect") {
      f.addFooterLink("Serverindstillinger", () => {
        this.password = input.value;
        this.manual = true;
        this.go("servers");
      });
    }
    const submit = (): void => {
      input.classList.remove("invalid");
      this.password = input.value;
      if (this.password.trim() === "") {
        showAlert(f, "Sæt adgangskoden ind, før du forbinder.");
        this.markField("password");
        return;
      }
      this.go(next);
    };
    f.primary.addEventListener("click", submit);
    onEnter(input, submit);
    if (!this.applyPendingError(f)) input.focus();
  }

  private serversStep(): void {
    const config = this.config ?? defaultConfig();
    // Mending the servers from an account's card, the password comes after them.
    const next: WizardStep = this.fixingServers && this.password.trim() === "" ? "password" : "connect";
    const lede = this.ownServers
      ? `Serverindstillingerne for ${this.email}, som de er nu. Ret dem, og forbind igen — kontoens post og kladder bliver, hvor de er.`
      : config.source === "manual"
        ? "Værdierne står i din udbyders vejledning under »IMAP« og »SMTP«."
        : `Fundet ${describeSource(config.source)}. Se dem efter, før du forbinder.`;
    const f = this.frame("Serverindstillinger", lede, next === "connect" ? "Forbind" : "Fortsæt");
    const grid = makeElement("div", "grid");
    const field = (key: FieldName, text: string, value: string, type = "text"): HTMLInputElement => {
      const { label, input } = makeInputField(key, text, { type, value, autocomplete: "off" });
      grid.append(label);
      return input;
    };
    const imapHost = field("imap_host", "IMAP-server", config.imap_host);
    const imapPort = field("imap_port", "Port", String(config.imap_port), "number");
    const smtpHost = field("smtp_host", "SMTP-server", config.smtp_host);
    const smtpPort = field("smtp_port", "SMTP-port", String(config.smtp_port), "number");
    const mailbox = field("mailbox", "Postkasse", config.mailbox);
    f.body.append(grid);
    const inputs = [imapHost, imapPort, smtpHost, smtpPort, mailbox];
    f.primary.addEventListener("click", () => {
      for (const i of inputs) i.classList.remove("invalid");
      const edited: DiscoveredConfig = {
        ...config,
        imap_host: imapHost.value.trim(),
        imap_port: portFromText(imapPort.value),
        smtp_host: smtpHost.value.trim(),
        smtp_port: portFromText(smtpPort.value),
        mailbox: mailbox.value.trim(),
      };
      const empty = (["imap_host", "smtp_host", "mailbox"] as const).find((k) => edited[k] === "");
      if (empty) {
        showAlert(f, "Feltet skal udfyldes, før Lunaro kan forbinde.");
        this.markField(empty);
        return;
      }
      const badPort = (["imap_port", "smtp_port"] as const).find((k) => !isValidPort(edited[k]));
      if (badPort) {
        showAlert(f, "Porten er et tal mellem 1 og 65535 — typisk 993 og 465.");
        this.markField(badPort);
        return;
      }
      this.config = edited;
      this.go(next);
    });
    if (config.verdict.kind === "warn") showAlert(f, config.verdict.reason ?? "");
    if (!this.applyPendingError(f)) imapHost.focus();
  }

  private microsoftStep(): void {
    const drawing = this.drawing;
    const passwordOff = this.options.reason === "microsoft" && this.mending;
    const f = this.frame(
      this.reconnect ? "Log ind hos Microsoft igen" : "Log ind hos Microsoft",
      this.reconnect
        ? `Adgangen til ${this.email} er udløbet eller trukket tilbage. Log ind igen, så fortsætter alt, hvor det slap — den hentede post bliver, hvor den er.`
        : passwordOff
          ? `Udbyderen af ${this.email} har slået login med adgangskode fra. Log ind hos Microsoft i stedet: Lunaro åbner din browser, og kontoens post og kladder bliver, hvor de er.`
          : "Lunaro åbner din browser, hvor du logger ind og giver adgang til din post. Vinduet her venter imens.",
      "Åbn browseren",
    );
    const spinner = makeElement("div", "wizard-spinner hidden");
    f.body.append(
      makeElement(
        "p",
        "wizard-note",
        "Microsoft spørger om adgang til at læse og sende mail. Din adgangskode ser Lunaro aldrig — den bliver hos Microsoft.",
      ),
      spinner,
    );
    if (!this.mending) f.addFooterLink("Tilbage", () => this.go("address"));
    f.primary.addEventListener("click", async () => {
      f.primary.disabled = true;
      f.primary.textContent = "Venter på browseren…";
      hideAlert(f);
      spinner.classList.remove("hidden");
      let account: AccountInfo;
      try {
        account = await invokeCommand<AccountInfo>("add_microsoft_account");
      } catch (e) {
        if (!this.current(drawing)) return;
        const error = asCommandError(e);
        f.primary.disabled = false;
        f.primary.textContent = "Prøv igen";
        spinner.classList.add("hidden");
        showAlert(f, error.action, error.detail);
        return;
      }
      if (!this.current(drawing)) return;
      this.connected = account;
      if (this.mending) this.finish(account);
      else this.go("sync");
    });
    f.primary.focus();
  }

  private connectStep(): void {
    const drawing = this.drawing;
    const config = this.config ?? defaultConfig();
    const f = this.frame("Forbinder", `Prøver at logge ind på ${config.imap_host}…`, "Prøv igen");
    f.primary.disabled = true;
    f.body.append(makeElement("div", "wizard-spinner"));
    f.addFooterLink("Tilbage", () =>
      this.go(this.fixingServers || needsServerCheck(this.config, this.manual) ? "servers" : "password"),
    );
    const login = async (): Promise<void> => {
      f.primary.disabled = true;
      hideAlert(f);
      let account: AccountInfo;
      try {
        account = await invokeCommand<AccountInfo>("add_account", {
          email: this.email,
          host: config.imap_host,
          port: config.imap_port,
          mailbox: config.mailbox,
          smtpHost: config.smtp_host,
          smtpPort: config.smtp_port,
          password: this.password,
        });
      } catch (e) {
        if (!this.current(drawing)) return;
        const error = asCommandError(e);
        const target = stepForError(error, config);
        if (target.step === "connect") {
          showAlert(f, error.action, error.detail);
          f.primary.disabled = !error.retryable;
          return;
        }
        this.pendingError = { error, field: target.field };
        this.go(target.step);
        return;
      }
      if (!this.current(drawing)) return;
      this.connected = account;
      if (this.mending) this.finish(account);
      else this.go("sync");
    };
    f.primary.addEventListener("click", () => void login());
    void login();
  }

  private syncStep(): void {
    const account = this.connected;
    if (!account) return;
    const f = this.frame("Henter din post", "De nyeste 500 beskeder hentes først, så du kan komme i gang.", "Åbn indbakken");
    const progress = makeElement("div", "wizard-progress");
    progress.setAttribute("role", "progressbar");
    progress.setAttribute("aria-valuemin", "0");
    progress.setAttribute("aria-valuemax", "100");
    progress.setAttribute("aria-valuenow", "0");
    const fill = makeElement("div", "wizard-progress-bar");
    progress.append(fill);
    const note = makeElement("p", "wizard-note", "Forbinder…");
    note.setAttribute("aria-live", "polite");
    f.body.append(progress, note);
    f.primary.addEventListener("click", () => this.finish(account));
    f.primary.focus();

    const onSyncDone = this.options.onSyncDone;
    const follow = async (): Promise<void> => {
      const unsubscribe = await listenEvent<ProgressPayload>("sync-progress", (ev) => {
        const share = progressShare(ev.payload);
        fill.style.width = `${share}%`;
        progress.setAttribute("aria-valuenow", String(Math.round(share)));
        note.textContent = progressNote(ev.payload);
      });
      if (this.finished) unsubscribe();
      else this.unsubscribe = unsubscribe;
      try {
        await syncAccountFollowing(account.id, () => {
          note.textContent = "Venter på synkroniseringen, der allerede er i gang…";
        });
      } catch (e) {
        const error = asCommandError(e);
        showAlert(f, error.action, error.detail);
        note.textContent = "Hentningen blev afbrudt.";
        return;
      }
      fill.style.width = "100%";
      progress.setAttribute("aria-valuenow", "100");
      note.textContent = "Indbakken er hentet. Ældre post hentes videre, mens du læser.";
      onSyncDone?.();
    };
    void follow();
  }
}

function linkButton(label: string, onClick: () => void): HTMLButtonElement {
  const button = makeElement("button", "link", label);
  button.type = "button";
  button.addEventListener("click", onClick);
  return button;
}

function onEnter(input: HTMLInputElement, action: () => void): void {
  input.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter" || ev.isComposing) return;
    ev.preventDefault();
    action();
  });
}

function showAlert(f: StepFrame, advice: string, detail?: string): void {
  f.alert.replaceChildren(makeElement("p", "wizard-alert-action", advice));
  if (detail !== undefined && detail !== "") {
    const details = makeElement("details");
    details.append(makeElement("summary", undefined, "Teknisk detalje"), makeElement("p", "wizard-alert-detail", detail));
    f.alert.append(details);
  }
  f.alert.classList.remove("hidden");
}

function hideAlert(f: StepFrame): void {
  f.alert.classList.add("hidden");
}
