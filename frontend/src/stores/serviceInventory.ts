import { reactive } from "vue";
import * as api from "../shell/api";
import { errorText, isMissingCommand } from "../shell/errorText";
import { RequestGeneration } from "../shell/requestGeneration";
import { openExternalUrl } from "../shell/externalUrl";

// One shared picture of what an agent run can use, and the lists the
// composer offers from it. A load that fails leaves its own error and the
// rest of the picture usable.

type Json = any;

export interface ServiceEntry {
  id: string;
  label: string;
  detail: string;
  runtimeDetail: string | null;
}

export type InventoryKind = "mcp" | "a2a" | "internal" | "skills" | "settings" | "office";
export const INVENTORY_KINDS: InventoryKind[] = ["mcp", "a2a", "internal", "skills", "settings", "office"];

/** Labels compared without case and accents. */
export function compareLabels(a: string, b: string): number {
  return a.localeCompare(b, undefined, { sensitivity: "base" });
}

const byLabel = (list: ServiceEntry[]) => [...list].sort((a, b) => compareLabels(a.label, b.label));

interface RegistryConfig {
  listItems: () => Promise<Json>;
  itemId: (item: Json) => string;
  listStatuses: () => Promise<Json>;
  // The runtime may be missing from this build: its statuses then list empty.
  statusesOptional?: boolean;
  statusId: (status: Json) => string;
  listCards?: () => Promise<Json>;
  cardId?: (card: Json) => string;
  save: (item: Json) => Promise<Json>;
  remove: (id: string) => Promise<Json>;
  start: (id: string) => Promise<Json>;
  stop: (id: string) => Promise<Json>;
  afterStart?: (id: string) => Promise<void>;
  afterStop?: (id: string) => void;
}

const asList = (value: Json): Json[] => (Array.isArray(value) ? value : []);

export const WEB_SAVED = "Web tools saved.";
export const WEB_DISABLED = "Web tools disabled.";
export const WEB_DISCONNECTED = "Web connection disconnected.";
export const BROWSER_ENABLED = "Browser enabled.";
export const BROWSER_DISABLED = "Browser disabled.";
export const SIGN_IN_POLL_MS = 1500;
export const SIGN_IN_WAIT_MS = 300_000;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const INITIAL_WEB_STATE = {
  enabled: false,
  fetchEnabled: false,
  searchEnabled: false,
  searchProvider: "brave",
  apiKeyConfigured: false,
  cacheTtlMinutes: 15,
  status: "disconnected",
  connection: null,
};

export interface WebForm {
  fetchEnabled: boolean;
  searchEnabled: boolean;
  searchProvider: "brave" | "tavily";
  apiKey: string;
  apiKeyConfigured: boolean;
  apiKeyCleared: boolean;
  cacheTtlMinutes: number;
}

function webFormOf(state: Json): WebForm {
  const ttl = Number(state?.cacheTtlMinutes);
  return {
    fetchEnabled: state?.fetchEnabled === true,
    searchEnabled: state?.searchEnabled === true,
    searchProvider: state?.searchProvider === "tavily" ? "tavily" : "brave",
    apiKey: "",
    apiKeyConfigured: state?.apiKeyConfigured === true,
    apiKeyCleared: false,
    cacheTtlMinutes: Number.isFinite(ttl) && ttl > 0 ? ttl : 15,
  };
}

/** Configured items with their runtime statuses (MCP servers, A2A agents). */
export class RuntimeRegistry {
  readonly data = reactive({
    items: [] as Json[],
    statuses: {} as Record<string, Json>,
    cards: {} as Record<string, Json>,
    loading: false,
    saving: false,
    runtimeBusyId: null as string | null,
    error: null as string | null,
  });
  private inFlight: Promise<void> | null = null;
  private readonly refreshGuard = new RequestGeneration();
  private readonly bootstrapGuard = new RequestGeneration();

  constructor(private readonly config: RegistryConfig) {}

  refresh(supersede = false): Promise<void> {
    if (this.inFlight && !supersede) return this.inFlight;
    const generation = this.refreshGuard.next();
    const run = (async () => {
      const [items, statuses, cards] = await Promise.all([
        this.config.listItems(),
        this.config.statusesOptional
          ? this.config.listStatuses().catch((error) => (isMissingCommand(error) ? [] : Promise.reject(error)))
          : this.config.listStatuses(),
        this.config.listCards ? this.config.listCards() : Promise.resolve([]),
      ]);
      if (!this.refreshGuard.isCurrent(generation)) return;
      this.data.items = asList(items);
      this.data.statuses = Object.fromEntries(asList(statuses).map((s) => [this.config.statusId(s), s]));
      const cardId = this.config.cardId;
      this.data.cards = cardId ? Object.fromEntries(asList(cards).map((c) => [cardId(c), c])) : {};
    })();
    const shared = run.finally(() => {
      if (this.inFlight === shared) this.inFlight = null;
    });
    this.inFlight = shared;
    return shared;
  }

  async bootstrap(): Promise<void> {
    const generation = this.bootstrapGuard.next();
    this.data.loading = true;
    this.data.error = null;
    try {
      await this.refresh();
    } catch (error) {
      if (this.bootstrapGuard.isCurrent(generation)) this.data.error = errorText(error);
    } finally {
      if (this.bootstrapGuard.isCurrent(generation)) this.data.loading = false;
    }
  }

  private async failing<T>(run: () => Promise<T>): Promise<T> {
    this.data.error = null;
    try {
      return await run();
    } catch (error) {
      this.data.error = errorText(error);
      throw error;
    }
  }

  upsertItem(item: Json): Promise<Json> {
    return this.failing(async () => {
      this.data.saving = true;
      try {
        const saved = await this.config.save(item);
        const id = this.config.itemId(saved);
        this.data.items = [saved, ...this.data.items.filter((i) => this.config.itemId(i) !== id)];
        return saved;
      } finally {
        this.data.saving = false;
      }
    });
  }

  removeItem(id: string): Promise<void> {
    return this.failing(async () => {
      await this.config.remove(id);
      this.data.items = this.data.items.filter((i) => this.config.itemId(i) !== id);
      delete this.data.statuses[id];
      delete this.data.cards[id];
    });
  }

  private runtime(id: string, call: (id: string) => Promise<Json>, after: () => Promise<void> | void): Promise<void> {
    return this.failing(async () => {
      this.data.runtimeBusyId = id;
      try {
        const status = await call(id);
        if (status) this.data.statuses[this.config.statusId(status)] = status;
        await after();
      } finally {
        this.data.runtimeBusyId = null;
      }
    });
  }

  startItem(id: string): Promise<void> {
    return this.runtime(id, this.config.start, () => this.config.afterStart?.(id));
  }

  stopItem(id: string): Promise<void> {
    return this.runtime(id, this.config.stop, () => this.config.afterStop?.(id));
  }
}

/** The built-in tool connections (Google services, web and browser tools). */
export class InternalToolConnections {
  readonly data = reactive({
    connections: [] as Json[],
    webState: { ...INITIAL_WEB_STATE } as Json,
    webForm: webFormOf(INITIAL_WEB_STATE),
    browserState: { enabled: false, status: "disconnected", connection: null } as Json,
    browserForm: { enabled: false },
    loading: false,
    busyService: null as string | null,
    error: null as string | null,
    message: null as string | null,
  });

  async refresh(): Promise<void> {
    const [connections, web, browser] = await Promise.all([
      api.listInternalToolConnections(),
      api.getWebConnectionState(),
      api.getBrowserConnectionState(),
    ]);
    this.data.connections = asList(connections);
    if (web) this.applyWeb(web);
    if (browser) this.applyBrowser(browser);
  }

  async bootstrap(): Promise<void> {
    this.data.loading = true;
    this.data.error = null;
    try {
      await this.refresh();
    } catch (error) {
      this.data.error = errorText(error);
    } finally {
      this.data.loading = false;
    }
  }

  connectionFor(service: string): Json | null {
    return this.data.connections.find((c) => c.service === service) ?? null;
  }

  // The typed key and the cleared mark never survive a state from the back end.
  private applyWeb(state: Json): void {
    this.data.webState = state;
    this.data.webForm = webFormOf(state);
  }

  private applyBrowser(state: Json): void {
    this.data.browserState = state;
    this.data.browserForm = { enabled: state?.enabled === true };
  }

  // One change of a service: busy while it runs, its failure shown as text.
  private async changing(service: string, body: () => Promise<void>): Promise<void> {
    this.data.busyService = service;
    this.data.error = null;
    this.data.message = null;
    try {
      await body();
    } catch (error) {
      this.data.error = errorText(error);
    } finally {
      this.data.busyService = null;
    }
  }

  /** Signs in to a Google service in the system browser and waits for the answer. */
  connect(service: string): Promise<void> {
    const name = serviceName(service);
    let sessionId: string | null = null;
    return this.changing(service, async () => {
      try {
        const started = await api.beginInternalToolConnection({
          provider: "google",
          service,
          scopeProfile: service === "google_drive" ? "write" : "read",
        });
        sessionId = String(started?.authSessionId ?? "");
        await openExternalUrl(String(started?.authorizationUrl ?? ""));
        const waitStart = Date.now();
        for (;;) {
          await sleep(SIGN_IN_POLL_MS);
          if (Date.now() - waitStart >= SIGN_IN_WAIT_MS) {
            const id = sessionId;
            sessionId = null;
            await api.cancelInternalToolConnection(id).catch(() => undefined);
            this.data.error = `${name} connection timed out.`;
            return;
          }
          const answer = await api.pollInternalToolConnection(sessionId);
          const status = answer?.status;
          if (status === "pending") continue;
          sessionId = null;
          if (status === "connected") {
            await this.refresh();
            this.data.message = `${name} connected.`;
          } else if (status === "cancelled") {
            this.data.error = `${name} connection was cancelled.`;
          } else {
            this.data.error = typeof answer?.error === "string" && answer.error ? answer.error : `${name} connection failed.`;
          }
          return;
        }
      } catch (error) {
        if (sessionId) await api.cancelInternalToolConnection(sessionId).catch(() => undefined);
        throw error;
      }
    });
  }

  disconnect(service: string): Promise<void> {
    const connection = this.connectionFor(service);
    if (!connection) return Promise.resolve();
    return this.changing(service, async () => {
      await api.disconnectInternalToolConnection(connection.id);
      await this.refresh();
      this.data.message = `${serviceName(service)} disconnected.`;
    });
  }

  saveWeb(overrides: { fetchEnabled?: boolean; searchEnabled?: boolean } = {}): Promise<void> {
    return this.changing("web", async () => {
      const form = this.data.webForm;
      const input: Json = {
        fetchEnabled: overrides.fetchEnabled ?? form.fetchEnabled,
        searchEnabled: overrides.searchEnabled ?? form.searchEnabled,
        searchProvider: form.searchProvider,
      };
      const typed = form.apiKey.trim();
      if (typed !== "") input.apiKey = typed;
      else if (form.apiKeyCleared) input.apiKey = null;
      input.cacheTtlMinutes = form.cacheTtlMinutes;
      const state = await api.saveWebConnection(input);
      this.applyWeb(state);
      await this.refresh();
      this.data.message = state?.enabled ? WEB_SAVED : WEB_DISABLED;
    });
  }

  disconnectWeb(): Promise<void> {
    return this.changing("web", async () => {
      this.applyWeb(await api.disconnectWebConnection());
      await this.refresh();
      this.data.message = WEB_DISCONNECTED;
    });
  }

  saveBrowser(enabled: boolean = this.data.browserForm.enabled): Promise<void> {
    return this.changing("browser", async () => {
      this.applyBrowser(await api.saveBrowserConnection({ enabled }));
      await this.refresh();
      this.data.message = enabled ? BROWSER_ENABLED : BROWSER_DISABLED;
    });
  }

  /** Forgets the typed key and marks the stored one for removal at the next save. */
  clearWebApiKey(): void {
    this.data.webForm.apiKey = "";
    this.data.webForm.apiKeyConfigured = false;
    this.data.webForm.apiKeyCleared = true;
  }
}

const ALWAYS_INTERNAL: ServiceEntry[] = [
  { id: "internal:files", label: "Files", detail: "Local file access (read-only listing & search)", runtimeDetail: null },
  { id: "internal:workspace", label: "Workspace", detail: "Atomic patch-based file editing and workspace folder management", runtimeDetail: null },
  { id: "internal:processes", label: "Processes", detail: "Search, inspect, create, update, publish, and run process boards", runtimeDetail: null },
  { id: "internal:triggers", label: "Triggers", detail: "Search, create, update, bind, and test-run process triggers", runtimeDetail: null },
  { id: "internal:pdf", label: "PDF", detail: "Read, search, preview, merge, extract, and transform PDFs", runtimeDetail: null },
  { id: "internal:images", label: "Images", detail: "Read approved local images for visual analysis", runtimeDetail: null },
];

// Built-in families that exist only with their subsystem: while this build
// lacks the subsystem's commands, the model is not offered the family, so the
// composer does not list it either.
const SUBSYSTEM_FAMILIES: [string, () => Promise<unknown>][] = [
  ["internal:processes", () => api.listProcesses()],
  ["internal:triggers", () => api.listTriggers()],
];

const SERVICE_NAMES: Record<string, string> = {
  gmail: "Gmail",
  google_drive: "Google Drive",
  web_fetch: "Web Fetch",
  web_search: "Web Search",
  browser: "Browser",
};
export const serviceName = (service: string) => SERVICE_NAMES[service] ?? "Web";

const OFFICE_READY = new Set(["available", "busy"]);

export class ServiceInventory {
  readonly registry = new RuntimeRegistry({
    listItems: api.listMcpServers,
    itemId: (item) => item.id,
    listStatuses: api.listMcpRuntimeStatuses,
    statusId: (status) => status.serverId,
    save: api.saveMcpServer,
    remove: api.deleteMcpServer,
    start: api.startMcpServer,
    stop: api.stopMcpServer,
    afterStart: (id) => this.loadTools(id),
    afterStop: (id) => {
      delete this.data.tools[id];
    },
  });
  readonly a2aRegistry = new RuntimeRegistry({
    listItems: api.listA2aAgents,
    itemId: (item) => item.id,
    listStatuses: api.listA2aRuntimeStatuses,
    statusesOptional: true,
    statusId: (status) => status.agentId,
    listCards: api.listA2aAgentCards,
    cardId: (card) => card.agentId,
    save: api.saveA2aAgent,
    remove: api.deleteA2aAgent,
    start: api.startA2aAgent,
    stop: api.stopA2aAgent,
  });
  readonly internalToolConnections = new InternalToolConnections();

  readonly data = reactive({
    tools: {} as Record<string, Json[]>,
    skills: [] as Json[],
    modelEndpoints: [] as Json[],
    activeModelEndpointId: null as string | null,
    documentTools: {} as Json,
    officeStates: [] as Json[],
    missingFamilies: [] as string[],
    errors: {} as Partial<Record<InventoryKind, string | null>>,
  });

  private readonly skillsGuard = new RequestGeneration();
  private readonly settingsGuard = new RequestGeneration();
  private readonly officeGuard = new RequestGeneration();
  private readonly modelSettingsListeners: (() => void)[] = [];
  private pending = new Set<InventoryKind>();
  private running: Promise<void> | null = null;

  async bootstrap(): Promise<void> {
    await Promise.all([
      this.registry.bootstrap().then(() => this.loadRunningTools()),
      this.a2aRegistry.bootstrap(),
      this.internalToolConnections.bootstrap(),
      this.probeFamilies(),
      this.loadKind("skills"),
      this.loadKind("settings"),
      this.loadKind("office"),
    ]);
  }

  /** Reloads the given kinds; calls made while a refresh runs join it. */
  refresh(kinds: InventoryKind[] = INVENTORY_KINDS): Promise<void> {
    for (const kind of kinds) this.pending.add(kind);
    if (this.running) return this.running;
    const run = (async () => {
      await Promise.resolve();
      while (this.pending.size > 0) {
        const batch = [...this.pending];
        this.pending.clear();
        await Promise.all(batch.map((kind) => this.loadKind(kind)));
      }
    })();
    this.running = run.finally(() => {
      this.running = null;
    });
    return this.running;
  }

  refreshAll(): Promise<void> {
    return this.refresh();
  }

  private async loadKind(kind: InventoryKind): Promise<void> {
    this.data.errors[kind] = null;
    try {
      switch (kind) {
        case "mcp":
          return await this.registry.refresh(true);
        case "a2a":
          return await this.a2aRegistry.refresh(true);
        case "internal":
          await this.probeFamilies();
          return await this.internalToolConnections.refresh();
        case "skills": {
          const generation = this.skillsGuard.next();
          const skills = await api.listSkills();
          if (this.skillsGuard.isCurrent(generation)) this.data.skills = asList(skills);
          return;
        }
        case "settings": {
          const generation = this.settingsGuard.next();
          const settings = await api.getSettings();
          if (this.settingsGuard.isCurrent(generation)) {
            this.takeModelSettings(settings);
            this.data.documentTools = settings?.documentTools ?? {};
          }
          return;
        }
        case "office": {
          const generation = this.officeGuard.next();
          const states = await api.getOfficeToolState();
          if (this.officeGuard.isCurrent(generation)) this.data.officeStates = asList(states);
          return;
        }
      }
    } catch (error) {
      this.data.errors[kind] = errorText(error);
    }
  }

  /** The tools a running server discovered; none when it is not running. */
  async loadTools(id: string): Promise<void> {
    const tools = await api.listMcpTools(id).catch(() => []);
    this.data.tools[id] = asList(tools);
  }

  private async loadRunningTools(): Promise<void> {
    const running = Object.values(this.registry.data.statuses).filter((s: Json) => s.state === "running");
    await Promise.all(running.map((s: Json) => this.loadTools(s.serverId)));
  }

  private async probeFamilies(): Promise<void> {
    const missing = await Promise.all(
      SUBSYSTEM_FAMILIES.map(([id, probe]) =>
        probe().then(
          () => null,
          (error) => (isMissingCommand(error) ? id : null),
        ),
      ),
    );
    this.data.missingFamilies = missing.filter((id): id is string => id !== null);
  }

  private takeModelSettings(settings: Json): void {
    this.data.modelEndpoints = asList(settings?.modelEndpoints);
    this.data.activeModelEndpointId = settings?.activeModelEndpointId ?? null;
  }

  applyModelSettings(settings: Json): void {
    this.settingsGuard.invalidate();
    this.takeModelSettings(settings);
    for (const listener of this.modelSettingsListeners) listener();
  }

  /** Calls `listener` after each save of the model settings. */
  onModelSettingsSaved(listener: () => void): void {
    this.modelSettingsListeners.push(listener);
  }

  async recheckOffice(application: string | null): Promise<void> {
    const generation = this.officeGuard.next();
    const states = await api.recheckOfficeToolState(application);
    if (this.officeGuard.isCurrent(generation)) this.data.officeStates = asList(states);
  }

  private officeAvailability(application: string): string | null {
    const state = this.data.officeStates.find((s) => String(s?.application ?? "").toLowerCase() === application);
    return state?.availability ?? null;
  }

  get internalServices(): ServiceEntry[] {
    const tools = this.data.documentTools ?? {};
    const web = this.internalToolConnections.data.webState ?? {};
    const browser = this.internalToolConnections.data.browserState ?? {};
    const missing = new Set(this.data.missingFamilies);
    const entries: ServiceEntry[] = ALWAYS_INTERNAL.filter((entry) => !missing.has(entry.id));
    const add = (on: unknown, id: string, label: string, detail: string, runtimeDetail: string | null) => {
      if (on) entries.push({ id, label, detail, runtimeDetail });
    };
    add(tools.archivesEnabled, "internal:archives", "Archives", "Create, list, and extract ZIP, TAR, and TAR.GZ archives", "Local");
    add(tools.basicWordEnabled, "internal:document_basic", "Basic Word", "Read-only DOC and DOCX extraction", "Office not required");
    add(tools.basicSpreadsheetEnabled, "internal:spreadsheet_basic", "Spreadsheet Tools", "Local XLSX creation and spreadsheet reading", "Office not required");
    add(tools.basicPresentationEnabled, "internal:presentation_basic", "Basic Presentations", "Read-only PPT and PPTX extraction", "Office not required");
    const word = this.officeAvailability("word");
    add(tools.detailedWordEnabled && OFFICE_READY.has(word ?? ""), "internal:word", "Word", "Detailed Microsoft Word automation", word);
    const excel = this.officeAvailability("excel");
    add(tools.detailedExcelEnabled && OFFICE_READY.has(excel ?? ""), "internal:excel", "Excel", "Detailed Microsoft Excel automation", excel);
    add(web.fetchEnabled, "internal:web_fetch", "Web Fetch", "Fetch public web pages by URL", null);
    add(web.searchEnabled, "internal:web_search", "Web Search", "Search the public web with the configured provider", web.searchProvider ?? null);
    add(browser.enabled, "internal:browser", "Browser", "Experimental headless browser control", "test / unstable");
    for (const connection of this.internalToolConnections.data.connections) {
      if (connection?.provider !== "google" || connection?.status !== "connected") continue;
      entries.push({
        id: `internal:${connection.service}`,
        label: serviceName(connection.service),
        detail: "Internal tool",
        runtimeDetail: connection.accountEmail ?? null,
      });
    }
    return entries;
  }

  get runningMcpServices(): ServiceEntry[] {
    const running = this.registry.data.items
      .filter((server) => this.registry.data.statuses[server.id]?.state === "running")
      .map((server) => ({
        id: server.id,
        label: server.name ?? server.id,
        detail: (server.transport === "url" ? server.url : server.command) ?? "",
        runtimeDetail: this.registry.data.statuses[server.id]?.detail ?? null,
      }));
    return byLabel([...running, ...this.internalServices]);
  }

  get runningA2aServices(): ServiceEntry[] {
    return byLabel(
      this.a2aRegistry.data.items
        .filter((agent) => this.a2aRegistry.data.statuses[agent.id]?.state === "running")
        .map((agent) => {
          const card = this.a2aRegistry.data.cards[agent.id];
          const cardName = typeof card?.name === "string" ? card.name.trim() : "";
          return {
            id: agent.id,
            label: cardName || agent.name || agent.id,
            detail: card?.description || agent.description || agent.cardUrl || "",
            runtimeDetail: this.a2aRegistry.data.statuses[agent.id]?.detail ?? null,
          };
        }),
    );
  }

  get enabledSkills(): ServiceEntry[] {
    return byLabel(
      this.data.skills
        .filter((skill) => skill?.enabled)
        .map((skill) => ({
          id: `skill:${skill.id}`,
          label: skill.name ?? skill.id,
          detail: skill.description ?? "",
          runtimeDetail: skill.resourceCount > 0 ? `${skill.resourceCount} resources` : null,
        })),
    );
  }

  get enabledModelEndpoints(): Json[] {
    return this.data.modelEndpoints
      .filter((endpoint) => endpoint?.enabled)
      .sort((a, b) => compareLabels(String(a.name ?? ""), String(b.name ?? "")));
  }

  get a2aConfigured(): boolean {
    return this.a2aRegistry.data.items.length > 0;
  }
}

/** The account a connection is made with (save_enterprise_account). */
export interface EnterpriseAccount {
  email: string;
  token: string;
}

export class EnterpriseConnectionState {
  readonly data = reactive({
    connection: null as Json,
    loading: false,
    busy: false,
    error: null as string | null,
    message: null as string | null,
  });

  async bootstrap(): Promise<void> {
    this.data.loading = true;
    this.data.error = null;
    try {
      this.data.connection = await api.getEnterpriseConnection();
    } catch (error) {
      this.data.error = errorText(error);
    } finally {
      this.data.loading = false;
    }
  }

  /** Connects to the organization, then syncs what it distributes. */
  connect(enterpriseId: string, account?: EnterpriseAccount): Promise<void> {
    return this.run(async () => {
      if (account) await api.saveEnterpriseAccount({ email: account.email, token: account.token });
      this.data.connection = await api.connectEnterprise({ enterpriseId });
      const result = await this.syncStep();
      this.data.message = result?.synced
        ? `Enterprise sync completed (${result.artifactCount ?? 0} artifacts).`
        : `Enterprise sync ${result?.status ?? "failed"}.`;
    });
  }

  syncNow(): Promise<void> {
    return this.run(async () => {
      const result = await this.syncStep();
      this.data.message = result?.synced
        ? `Synced ${result.artifactCount ?? 0} enterprise artifacts.`
        : `Enterprise sync ${result?.status ?? "failed"}.`;
    });
  }

  openPortal(): Promise<void> {
    return this.run(async () => {
      const link = await api.getEnterprisePortalLink();
      await openExternalUrl(String(link?.url ?? ""));
    });
  }

  exitEnterprise(): Promise<void> {
    return this.run(async () => {
      this.data.connection = await api.disconnectEnterprise();
      this.data.message = "Enterprise connection removed.";
    });
  }

  // The connection is read again whatever the sync's outcome; the sync's
  // failure is the one reported.
  private async syncStep(): Promise<Json> {
    let result: Json = null;
    let failure: unknown = null;
    try {
      result = await api.syncEnterpriseArtifacts();
    } catch (error) {
      failure = error;
    }
    try {
      this.data.connection = await api.getEnterpriseConnection();
    } catch (error) {
      failure ??= error;
    }
    if (failure !== null) throw failure;
    return result;
  }

  private async run(body: () => Promise<void>): Promise<void> {
    this.data.busy = true;
    this.data.error = null;
    this.data.message = null;
    try {
      await body();
    } catch (error) {
      this.data.error = errorText(error);
    } finally {
      this.data.busy = false;
    }
  }
}
