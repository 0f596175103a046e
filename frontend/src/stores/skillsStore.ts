import { reactive } from "vue";
import * as api from "../shell/api";
import { errorText } from "../shell/errorText";

// The Skills page's state: the list, the selected skill with the YAML and
// body being edited, and its resources. Saves carry the hash the editor
// loaded, so a skill changed on disk meanwhile is refused by the back end and
// the edits stay. Each refresh takes a number; answers of older ones are dropped.

type Json = any;

export const SKILL_CREATED = "Skill created.";
export const SKILL_SAVED = "Skill saved.";
export const SKILL_ENABLED = "Skill enabled.";
export const SKILL_DISABLED = "Skill disabled.";
export const SKILL_FORKED = "Managed skill forked locally.";
export const SKILL_DELETED = "Skill deleted.";
export const SKILL_PUBLISHED = "Skill published to enterprise.";
export const PUBLISH_READ_ONLY = "Enterprise-managed skills are read-only";
export const PUBLISH_FINISH_EDITS = "Save skill edits and finish resource editing before publishing";
export const PUBLISH_SAVED = "Publish the saved skill to enterprise";
export const PUBLISH_CONNECT = "Connect as an enterprise owner or admin to publish skills";
export const SKILLS_REFRESHED_KEPT = "Skills refreshed. Your open edits have been retained.";
export const RESOURCE_SAVED = "Resource saved.";
export const RESOURCE_CREATED = "Resource created.";
export const RESOURCE_UPLOADED = "Resource uploaded.";
export const RESOURCE_DELETED = "Resource deleted.";
export const RESOURCE_PATH_REQUIRED = "Resource path is required.";
export const UPLOAD_READ_FAILED = "Could not read selected file.";

export const NEW_SKILL_YAML = 'name: "new-skill"\ndescription: "Describe when this skill should be used."';
export const NEW_SKILL_BODY = "# Instructions\nWrite the operational guidance for this skill.";

// Fields a refresh may update on a skill whose edits are open.
const SYNC_FIELDS = [
  "managed",
  "managedBy",
  "managedResourceId",
  "revision",
  "syncStatus",
  "lastSyncError",
  "diagnostics",
  "resourceCount",
] as const;

export interface OpenResource {
  path: string;
  content: string;
  sha256: string;
}

export type ResourceDialog = { kind: "create" } | { kind: "upload"; file: File };

export class SkillsStore {
  readonly data = reactive({
    skills: [] as Json[],
    selectedId: null as string | null,
    selected: null as Json,
    resources: [] as Json[],
    search: "",
    yaml: "",
    body: "",
    enabled: true,
    loading: false,
    saving: false,
    toggling: false,
    publishing: false,
    syncing: false,
    resourceBusy: false,
    error: null as string | null,
    message: null as string | null,
    openResource: null as OpenResource | null,
    resourceText: "",
    resourceDialog: null as ResourceDialog | null,
    resourcePath: "",
    resourceError: null as string | null,
  });

  private refreshNumber = 0;

  get busy(): boolean {
    return this.data.loading || this.data.saving || this.data.toggling || this.data.publishing || this.data.syncing;
  }
  get editable(): boolean {
    return this.data.selected !== null && !this.data.selected.managed;
  }
  get dirty(): boolean {
    const s = this.data.selected;
    return s !== null && (this.data.yaml !== (s.metadataYaml ?? "") || this.data.body !== (s.body ?? ""));
  }
  get openEdits(): boolean {
    return this.dirty || this.data.openResource !== null || this.data.resourceDialog !== null || this.data.resourceBusy;
  }
  get filtered(): Json[] {
    const needle = this.data.search.trim().toLowerCase();
    if (!needle) return this.data.skills;
    return this.data.skills.filter((s) =>
      [s.name, s.description, s.id].some((text) => String(text ?? "").toLowerCase().includes(needle)),
    );
  }

  /** Whether the selected skill may be published over `connection` (keys "connected", "status", "role"). */
  publishAllowed(connection: Json): boolean {
    const s = this.data.selected;
    return (
      s !== null &&
      connection?.connected === true &&
      connection?.status === "active" &&
      (connection?.role === "owner" || connection?.role === "admin") &&
      s.managedBy !== "enterprise"
    );
  }
  get publishLabel(): string {
    return this.data.selected?.managedBy === "enterprise_publisher" ? "Publish update" : "Publish";
  }
  publishTooltip(connection: Json): string {
    if (this.data.selected?.managedBy === "enterprise") return PUBLISH_READ_ONLY;
    if (!this.publishAllowed(connection)) return PUBLISH_CONNECT;
    return this.openEdits ? PUBLISH_FINISH_EDITS : PUBLISH_SAVED;
  }

  async publish(connection: Json): Promise<void> {
    const s = this.data.selected;
    if (!s || !this.publishAllowed(connection) || this.openEdits || this.busy) return;
    this.begin();
    this.data.publishing = true;
    try {
      await api.publishSkillToEnterprise(s.id);
    } catch (error) {
      this.data.error = errorText(error);
      return;
    } finally {
      this.data.publishing = false;
    }
    await this.refresh();
    if (!this.data.error) this.data.message = SKILL_PUBLISHED;
  }

  /** Syncs the organization's artifacts, then shows the skills it brought. */
  async syncEnterprise(enterprise: { data: { error: string | null; message: string | null }; syncNow(): Promise<void> }) {
    if (this.busy) return;
    this.begin();
    this.data.syncing = true;
    try {
      await enterprise.syncNow();
    } finally {
      this.data.syncing = false;
    }
    await this.refresh();
    if (enterprise.data.error) this.data.error = enterprise.data.error;
    else if (!this.data.error) this.data.message = enterprise.data.message;
  }

  private begin() {
    this.data.error = null;
    this.data.message = null;
  }

  private load(skill: Json) {
    this.data.selected = skill;
    this.data.selectedId = skill?.id ?? null;
    this.data.yaml = skill?.metadataYaml ?? "";
    this.data.body = skill?.body ?? "";
    this.data.enabled = skill?.enabled ?? true;
  }

  /** Lists the skills again; `select` names the skill to show afterwards. */
  async refresh(select: string | null = null): Promise<void> {
    const number = ++this.refreshNumber;
    const selectedBefore = this.data.selectedId;
    this.data.loading = true;
    try {
      const listed: Json[] = await api.listSkills();
      if (number !== this.refreshNumber || this.data.selectedId !== selectedBefore) return;
      this.data.skills = listed;
      const current = listed.find((s) => s.id === this.data.selectedId);
      if (this.openEdits && select === null && current && this.data.selected) {
        for (const field of SYNC_FIELDS) this.data.selected[field] = current[field];
        this.data.message = SKILLS_REFRESHED_KEPT;
        return;
      }
      const target =
        (select && listed.find((s) => s.id === select)) || current || listed[0] || null;
      if (!target) {
        this.load(null);
        this.data.resources = [];
        return;
      }
      const switching = target.id !== this.data.selectedId;
      const [skill, resources] = await Promise.all([api.getSkill(target.id), api.listSkillResources(target.id)]);
      if (number !== this.refreshNumber || (this.openEdits && !switching)) return;
      if (switching) this.closeResource();
      this.load(skill);
      this.data.resources = resources;
    } catch (error) {
      if (number === this.refreshNumber) this.data.error = errorText(error);
    } finally {
      if (number === this.refreshNumber) this.data.loading = false;
    }
  }

  async select(id: string): Promise<void> {
    if (id === this.data.selectedId) return;
    this.closeResource();
    this.data.selected = null;
    this.data.selectedId = id;
    await this.refresh(id);
  }

  async createSkill(): Promise<void> {
    this.begin();
    await this.mutate(async () => {
      const skill = await api.saveSkill({ metadataYaml: NEW_SKILL_YAML, body: NEW_SKILL_BODY, enabled: true });
      this.data.message = SKILL_CREATED;
      this.closeResource();
      this.data.selected = null;
      this.data.selectedId = skill.id;
      return skill.id;
    });
  }

  async save(): Promise<void> {
    const s = this.data.selected;
    if (!s || !this.editable) return;
    this.begin();
    await this.mutate(async () => {
      const saved = await api.saveSkill({
        id: s.id,
        metadataYaml: this.data.yaml,
        body: this.data.body,
        enabled: this.data.enabled,
        expectedSha256: s.contentSha256,
      });
      this.load(saved);
      this.data.message = SKILL_SAVED;
      return saved.id;
    });
  }

  async setEnabled(enabled: boolean): Promise<void> {
    const s = this.data.selected;
    if (!s || this.busy) return;
    this.begin();
    const previous = this.data.enabled;
    this.data.enabled = enabled;
    this.data.toggling = true;
    try {
      const summary = await api.setSkillEnabled({ id: s.id, enabled });
      this.data.skills = this.data.skills.map((entry) => (entry.id === summary.id ? summary : entry));
      s.enabled = summary.enabled;
      this.data.enabled = summary.enabled;
      this.data.message = enabled ? SKILL_ENABLED : SKILL_DISABLED;
    } catch (error) {
      this.data.enabled = previous;
      this.data.error = errorText(error);
    } finally {
      this.data.toggling = false;
    }
  }

  async fork(): Promise<void> {
    const s = this.data.selected;
    if (!s) return;
    this.begin();
    await this.mutate(async () => {
      const copy = await api.forkSkill(s.id);
      this.data.message = SKILL_FORKED;
      this.closeResource();
      this.data.selected = null;
      this.data.selectedId = copy.id;
      return copy.id;
    });
  }

  async remove(): Promise<void> {
    const s = this.data.selected;
    if (!s || !this.editable) return;
    this.begin();
    await this.mutate(async () => {
      await api.deleteSkill(s.id);
      this.data.message = SKILL_DELETED;
      this.closeResource();
      this.load(null);
      return null;
    });
  }

  /** Runs a change, then refreshes selecting what it answers; failures keep the edits. */
  private async mutate(change: () => Promise<string | null>): Promise<void> {
    this.data.saving = true;
    let select: string | null = null;
    try {
      select = await change();
    } catch (error) {
      this.data.error = errorText(error);
      return;
    } finally {
      this.data.saving = false;
    }
    const message = this.data.message;
    await this.refresh(select);
    if (!this.data.error) this.data.message = message;
  }

  // Resources.

  closeResource() {
    this.data.openResource = null;
    this.data.resourceText = "";
  }

  private async relist(skillId: string) {
    this.data.resources = await api.listSkillResources(skillId);
  }

  private async resourceAction(run: (skillId: string) => Promise<void>): Promise<void> {
    const s = this.data.selected;
    if (!s) return;
    this.begin();
    this.data.resourceBusy = true;
    try {
      await run(s.id);
    } catch (error) {
      this.data.error = errorText(error);
    } finally {
      this.data.resourceBusy = false;
    }
  }

  openResourceFile(path: string) {
    return this.resourceAction(async (skillId) => {
      const text = await api.readSkillResource(skillId, path);
      this.data.openResource = text;
      this.data.resourceText = text.content;
    });
  }

  saveResource() {
    const open = this.data.openResource;
    if (!open || !this.editable) return Promise.resolve();
    return this.resourceAction(async (skillId) => {
      const entry = await api.writeSkillResource({
        skillId,
        path: open.path,
        content: this.data.resourceText,
        expectedSha256: open.sha256,
        createParents: true,
      });
      this.data.openResource = { path: open.path, content: this.data.resourceText, sha256: entry.sha256 };
      await this.relist(skillId);
      this.data.message = RESOURCE_SAVED;
    });
  }

  openResourceDialog(dialog: ResourceDialog) {
    this.data.resourceDialog = dialog;
    this.data.resourcePath = dialog.kind === "upload" ? dialog.file.name : "";
    this.data.resourceError = null;
  }

  closeResourceDialog() {
    this.data.resourceDialog = null;
    this.data.resourceError = null;
  }

  /** The upload dialog's description for the path typed so far. */
  uploadDescription(): string {
    const path = this.data.resourcePath.trim();
    const existing = this.data.resources.find((r) => r.kind === "file" && r.path === path);
    return existing
      ? `A file already exists at ${path}. Uploading will replace it.`
      : "Enter the destination path for the selected file.";
  }

  async confirmResourceDialog(readFile: (file: File) => Promise<string> = readAsDataUrl): Promise<void> {
    const dialog = this.data.resourceDialog;
    const path = this.data.resourcePath.trim();
    if (!dialog) return;
    if (!path) {
      this.data.resourceError = RESOURCE_PATH_REQUIRED;
      return;
    }
    if (dialog.kind === "create") {
      this.closeResourceDialog();
      await this.resourceAction(async (skillId) => {
        await api.writeSkillResource({ skillId, path, content: "", createParents: true });
        await this.relist(skillId);
        const text = await api.readSkillResource(skillId, path);
        this.data.openResource = text;
        this.data.resourceText = text.content;
        this.data.message = RESOURCE_CREATED;
      });
      return;
    }
    let dataUrl: string;
    try {
      dataUrl = await readFile(dialog.file);
    } catch {
      this.data.resourceError = UPLOAD_READ_FAILED;
      return;
    }
    const existing = this.data.resources.find((r) => r.kind === "file" && r.path === path);
    this.closeResourceDialog();
    await this.resourceAction(async (skillId) => {
      await api.writeSkillResourceBinary({
        skillId,
        path,
        contentBase64: dataUrl.slice(dataUrl.lastIndexOf(",") + 1),
        expectedSha256: existing?.sha256 ?? null,
        createParents: true,
      });
      await this.relist(skillId);
      this.data.message = RESOURCE_UPLOADED;
    });
  }

  deleteResource(entry: Json) {
    return this.resourceAction(async (skillId) => {
      await api.deleteSkillResource({ skillId, path: entry.path, recursive: entry.kind === "folder" });
      if (this.data.openResource?.path === entry.path) this.closeResource();
      await this.relist(skillId);
      this.data.message = RESOURCE_DELETED;
    });
  }
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}
