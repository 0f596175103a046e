import { reactive } from "vue";
import * as api from "../shell/api";
import { errorText } from "../shell/errorText";
import type { ServiceInventory } from "../stores/serviceInventory";
import { modelFormKey, modelFormOf, modelSettingsRequest, validateModelForm, type ModelForm } from "./modelEndpoints";
import { purgeMessage } from "./dataScopes";
import { toggledIds } from "./capabilityCatalog";

// One controller for every settings section: it loads the sections with
// their revisions, keeps one editable form per section and saves each with
// the revision it was loaded at, so a stale save is refused by the back end.

type Json = any;

export type SectionKey = "models" | "enterprise" | "internal-tools" | "mcp" | "a2a" | "data";
export const SECTIONS: { key: SectionKey; label: string }[] = [
  { key: "models", label: "AI Model" },
  { key: "enterprise", label: "Enterprise" },
  { key: "internal-tools", label: "Connections" },
  { key: "mcp", label: "Tools (MCP)" },
  { key: "a2a", label: "Agents (A2A)" },
  { key: "data", label: "Data" },
];

export const MODELS_SAVED = "Model endpoints saved.";
export const BUDGET_SAVED = "Context budget saved.";
export const FILE_SAVED = "File access saved.";
export const FOLDER_SAVED = "Folder access saved.";
export const TIER_SAVED = "Access tier saved.";
export const FOLDER_REMOVED = "Folder access removed.";
export const POLICY_SAVED = "Tool policy saved.";
export const DOCUMENT_TOOLS_SAVED = "Office and document tools saved.";

export type SaveStatus = "idle" | "saving" | "saved" | "error";
export type PolicyList = "loadFromStartIds" | "autoAllowWriteIds" | "autoAllowDestructiveIds";

export interface BudgetForm {
  contextTokens: number;
  outputTokens: number;
  safetyPercent: number;
  memoryTokens: number;
}

// The page always uses and sends these, whatever the back end holds.
const FIXED_DOCUMENT_TOOLS = {
  enabledWordFormats: ["doc", "docx"],
  enabledSpreadsheetFormats: ["xls", "xlsx", "xlsb", "ods", "csv", "tsv"],
  enabledPresentationFormats: ["ppt", "pptx"],
  requireVisualQa: true,
};
export const DEFAULT_DOCUMENT_TOOLS = {
  archivesEnabled: true,
  basicWordEnabled: true,
  basicSpreadsheetEnabled: true,
  basicPresentationEnabled: true,
  detailedWordEnabled: true,
  detailedExcelEnabled: true,
  ...FIXED_DOCUMENT_TOOLS,
  renderQuality: "standard",
};

const budgetFormOf = (budget: Json): BudgetForm | null =>
  budget && typeof budget === "object"
    ? {
        contextTokens: Number(budget.contextTokens),
        outputTokens: Number(budget.outputTokens),
        safetyPercent: Number(budget.safetyPercent),
        memoryTokens: Number(budget.memoryTokens),
      }
    : null;
const key = (value: unknown) => JSON.stringify(value ?? null);
const list = (value: unknown): Json[] => (Array.isArray(value) ? value : []);

export const isUserGrant = (grant: Json) => grant?.owner === "user" && grant?.builtIn !== true;

/** The user's grants as save_file_access reads them; others are never sent. */
export function grantRequests(grants: Json[]): Json[] {
  return grants.filter(isUserGrant).map((g) => ({
    id: g.id ?? null,
    path: g.path,
    displayPath: g.displayPath ?? g.path,
    kind: g.kind,
    recursive: g.kind === "folder" && g.recursive === true,
    tier: g.tier,
  }));
}

export class SettingsController {
  readonly data = reactive({
    loading: false,
    loaded: false,
    error: null as string | null,
    message: null as string | null,
    revisions: { models: 0, fileAccess: 0, toolPolicy: 0, documentTools: 0, budget: 0 },
    modelForm: { activeModelEndpointId: null, modelEndpoints: [] } as ModelForm,
    budgetForm: null as BudgetForm | null,
    saveStatus: "idle" as SaveStatus,
    modelsSaving: false,
    budgetSaving: false,
    fileAccessGrants: [] as Json[],
    fileAccessPolicyStatus: null as string | null,
    toolPolicy: {} as Json,
    documentTools: { ...DEFAULT_DOCUMENT_TOOLS } as Json,
    sectionSaving: false,
    stats: null as Json,
    statsLoading: false,
    purging: null as string | null,
  });

  private loadedModelKey = key(this.data.modelForm);
  private loadedBudget: Json = null;

  constructor(private readonly inventory?: ServiceInventory) {}

  get modelsDirty(): boolean {
    return modelFormKey(this.data.modelForm) !== this.loadedModelKey;
  }

  get budgetDirty(): boolean {
    return key(this.data.budgetForm) !== key(budgetFormOf(this.loadedBudget));
  }

  /** Any edit of the model or budget form. */
  touched(): void {
    this.data.saveStatus = "idle";
  }

  clearNotes(): void {
    this.data.error = null;
    this.data.message = null;
  }

  async load(preserveEdits = false): Promise<void> {
    this.data.loading = true;
    this.data.error = null;
    const stats = this.loadStats();
    try {
      const settings = await api.getSettings();
      const revisions = settings?.sectionRevisions ?? {};
      const keepModels = preserveEdits && this.modelsDirty;
      if (!keepModels) {
        this.data.modelForm = modelFormOf(settings);
        this.loadedModelKey = modelFormKey(this.data.modelForm);
        this.data.revisions.models = Number(revisions.models ?? 0);
      }
      const keepBudget = preserveEdits && this.budgetDirty;
      this.loadedBudget = settings?.toolPolicy?.modelBudget ?? null;
      if (!keepBudget) {
        this.data.budgetForm = budgetFormOf(this.loadedBudget);
        this.data.revisions.budget = Number(revisions.toolPolicy ?? 0);
      }
      this.data.revisions.fileAccess = Number(revisions.fileAccess ?? 0);
      this.data.revisions.toolPolicy = Number(revisions.toolPolicy ?? 0);
      this.data.revisions.documentTools = Number(revisions.documentTools ?? 0);
      this.data.fileAccessGrants = list(settings?.fileAccessGrants);
      this.data.fileAccessPolicyStatus = settings?.fileAccessPolicyStatus ?? null;
      this.data.toolPolicy = settings?.toolPolicy ?? {};
      this.data.documentTools = { ...DEFAULT_DOCUMENT_TOOLS, ...(settings?.documentTools ?? {}), ...FIXED_DOCUMENT_TOOLS };
      this.data.loaded = true;
    } catch (error) {
      this.data.error = errorText(error);
    } finally {
      this.data.loading = false;
    }
    await stats;
  }

  // Each save: refused while another runs; its failure is the section's error.
  private async saving<T>(flag: "modelsSaving" | "budgetSaving" | "sectionSaving", body: () => Promise<T>): Promise<T | undefined> {
    if (this.data[flag]) return undefined;
    this.data[flag] = true;
    this.clearNotes();
    try {
      return await body();
    } catch (error) {
      this.data.error = errorText(error);
      return undefined;
    } finally {
      this.data[flag] = false;
    }
  }

  async saveModels(): Promise<void> {
    if (this.data.modelsSaving) return;
    const invalid = validateModelForm(this.data.modelForm);
    if (invalid) {
      this.clearNotes();
      this.data.error = invalid;
      this.data.saveStatus = "error";
      return;
    }
    this.data.saveStatus = "saving";
    const request = modelSettingsRequest(this.data.modelForm, this.data.revisions.models);
    const answer = await this.saving("modelsSaving", () => api.saveModelSettings(request));
    if (answer === undefined) {
      this.data.saveStatus = "error";
      return;
    }
    this.data.revisions.models = Number(answer?.revision ?? this.data.revisions.models);
    this.data.modelForm = modelFormOf(answer);
    this.loadedModelKey = modelFormKey(this.data.modelForm);
    this.inventory?.applyModelSettings(answer);
    this.data.message = MODELS_SAVED;
    this.data.saveStatus = "saved";
  }

  async saveBudget(): Promise<void> {
    const form = this.data.budgetForm;
    if (!form) return;
    this.data.saveStatus = "saving";
    const request = {
      expectedRevision: this.data.revisions.budget,
      toolPolicy: { ...this.data.toolPolicy, modelBudget: { ...form } },
    };
    const answer = await this.saving("budgetSaving", () => api.saveToolPolicy(request));
    if (answer === undefined) {
      this.data.saveStatus = "error";
      return;
    }
    this.data.revisions.toolPolicy = Number(answer?.revision ?? 0);
    this.data.revisions.budget = this.data.revisions.toolPolicy;
    this.data.toolPolicy = answer?.toolPolicy ?? {};
    this.loadedBudget = this.data.toolPolicy.modelBudget ?? null;
    this.data.budgetForm = budgetFormOf(this.loadedBudget);
    this.data.message = BUDGET_SAVED;
    this.data.saveStatus = "saved";
  }

  private async saveGrants(grants: Json[], message: string): Promise<void> {
    const request = { expectedRevision: this.data.revisions.fileAccess, fileAccessGrants: grantRequests(grants) };
    const answer = await this.saving("sectionSaving", () => api.saveFileAccess(request));
    if (answer === undefined) return;
    this.data.revisions.fileAccess = Number(answer?.revision ?? 0);
    this.data.fileAccessGrants = list(answer?.fileAccessGrants);
    this.data.message = message;
  }

  async addGrant(kind: "file" | "folder", tier: string, includeSubfolders: boolean): Promise<void> {
    let path: unknown;
    try {
      path = kind === "folder" ? await api.pickLocalFolder() : await api.pickLocalFile();
    } catch (error) {
      this.data.error = errorText(error);
      return;
    }
    if (typeof path !== "string" || path === "") return;
    const grant = { id: null, path, displayPath: path, kind, recursive: kind === "folder" && includeSubfolders, tier, owner: "user", builtIn: false };
    await this.saveGrants([...this.data.fileAccessGrants, grant], kind === "folder" ? FOLDER_SAVED : FILE_SAVED);
  }

  async updateGrant(grant: Json, change: { tier?: string; recursive?: boolean }): Promise<void> {
    const grants = this.data.fileAccessGrants.map((g) => (g === grant ? { ...g, ...change } : g));
    await this.saveGrants(grants, TIER_SAVED);
  }

  async removeGrant(grant: Json): Promise<void> {
    await this.saveGrants(this.data.fileAccessGrants.filter((g) => g !== grant), FOLDER_REMOVED);
  }

  policyHas(listName: PolicyList, id: string): boolean {
    return list(this.data.toolPolicy?.[listName]).includes(id);
  }

  async setPolicy(listName: PolicyList, id: string, on: boolean): Promise<void> {
    const toolPolicy = { ...this.data.toolPolicy, [listName]: toggledIds(this.data.toolPolicy?.[listName], id, on) };
    const request = { expectedRevision: this.data.revisions.toolPolicy, toolPolicy };
    const answer = await this.saving("sectionSaving", () => api.saveToolPolicy(request));
    if (answer === undefined) return;
    this.data.revisions.toolPolicy = Number(answer?.revision ?? 0);
    this.data.toolPolicy = answer?.toolPolicy ?? {};
    // The budget was not touched: its form stays valid at the new revision.
    if (key(this.data.toolPolicy.modelBudget) === key(this.loadedBudget)) this.data.revisions.budget = this.data.revisions.toolPolicy;
    this.data.message = POLICY_SAVED;
  }

  async setDocumentTools(change: Record<string, unknown>): Promise<void> {
    const documentTools = { ...this.data.documentTools, ...change, ...FIXED_DOCUMENT_TOOLS };
    const request = { expectedRevision: this.data.revisions.documentTools, documentTools };
    const answer = await this.saving("sectionSaving", () => api.saveDocumentTools(request));
    if (answer === undefined) return;
    this.data.revisions.documentTools = Number(answer?.revision ?? 0);
    this.data.documentTools = { ...DEFAULT_DOCUMENT_TOOLS, ...(answer?.documentTools ?? {}), ...FIXED_DOCUMENT_TOOLS };
    if (this.inventory) this.inventory.data.documentTools = this.data.documentTools;
    this.data.message = DOCUMENT_TOOLS_SAVED;
  }

  async loadStats(): Promise<void> {
    this.data.statsLoading = true;
    try {
      this.data.stats = await api.getWorkspaceDataStats();
    } catch (error) {
      this.data.error = errorText(error);
    } finally {
      this.data.statsLoading = false;
    }
  }

  /** True when the scope was purged. */
  async purge(scope: string): Promise<boolean> {
    if (this.data.purging !== null || this.data.statsLoading) return false;
    this.data.purging = scope;
    this.clearNotes();
    try {
      const answer = await api.purgeWorkspaceData(scope);
      if (answer?.stats) this.data.stats = answer.stats;
      this.data.message = purgeMessage(Number(answer?.deletedRows ?? 0), scope);
      return true;
    } catch (error) {
      this.data.error = errorText(error);
      return false;
    } finally {
      this.data.purging = null;
    }
  }
}
