import { reactive } from "vue";
import * as api from "../shell/api";
import { errorText } from "../shell/errorText";
import { DEFAULT_LABELS, nodeSize, snap } from "./boardGeometry";
import { ProcessEditQueue } from "./processEditQueue";
import {
  NEW_PROCESS_TITLE,
  START_NODE_ID,
  STOP_NODE_ID,
  boardPreview,
  canonicalJson,
  cloneJson,
  defaultDecisionSettings,
  defaultProcessSettings,
  defaultSubProcessSettings,
  dirtyKeys,
  emptyBoard,
  hasEmptyWhitelist,
  newId,
  nextFreeTitle,
  normalizeBoard,
  revalidateBoardRefs,
  titleOrUntitled,
  type Anchor,
  type BoardSnapshot,
  type FlowEdge,
  type FlowNode,
  type NodeType,
  type ToolMode,
} from "./processBoard";

// The state of the process designer and every edit a person makes on it.
// Each edit changes the local board, updates the dirty set and, for an
// unlocked draft, goes to the edit queue.

type Json = any;

export const NO_CHANGES_TO_SAVE = "No draft changes to save.";
export const NO_CHANGES_TO_REVERT = "No draft changes to revert.";
export const SAVE_FAILED = "Failed to save process locally.";
export const LOAD_FAILED = "Failed to load process drafts.";
export const PUBLISH_FAILED = "Failed to publish process to enterprise.";
export const LOCKED_SAVE_REFUSED = "Only enterprise owners and admins can update enterprise-managed processes.";
export const PUBLISH_LOCKED = "Save the enterprise process before publishing it.";
export const PUBLISH_NEVER_SAVED = "Save the process locally before publishing it to enterprise.";
export const PUBLISH_DIRTY = "Save or revert draft changes before publishing to enterprise.";
export const RESTART_REFUSED = "Save or resolve the process draft before restarting.";
export const DELETE_LOCKED = "Enterprise-managed processes cannot be removed locally.";

export interface ProcessListItem {
  id: string;
  title: string;
  preview: string;
  updatedAt: string;
  publishedVersion: string | null;
  locked: boolean;
  managedBy: string | null;
  groupName: string | null;
}

export interface Baseline {
  version: string;
  title: string;
  publishedAt: string;
  snapshot: BoardSnapshot;
}

export type FlashKind = "success" | "error" | "info";

export const hasModifier = (event: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) =>
  event.shiftKey || event.ctrlKey || event.metaKey;

const byNewest = (a: ProcessListItem, b: ProcessListItem) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0);

export class BoardEditor {
  readonly data = reactive({
    processes: [] as ProcessListItem[],
    selectedId: null as string | null,
    title: "",
    publishedVersion: null as string | null,
    baseline: null as Baseline | null,
    nodes: [] as FlowNode[],
    edges: [] as FlowEdge[],
    selectedNodeIds: [] as string[],
    selectedEdgeId: null as string | null,
    mode: "select" as ToolMode,
    zoom: 1,
    connectFrom: null as { nodeId: string; anchor: Anchor } | null,
    flash: null as { kind: FlashKind; text: string } | null,
    dirty: new Set<string>(),
    loading: false,
    ready: false,
    hydrating: false,
  });
  readonly queue: ProcessEditQueue;
  enterprise: { connected?: boolean; role?: string } | null = null;
  private flashTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(queue?: ProcessEditQueue) {
    this.queue =
      queue ??
      new ProcessEditQueue({
        apply: (request) => api.applyProcessEdits(request),
        fetchRevision: async (id) => Number((await api.getProcessDraft(id))?.revision ?? 0),
      });
  }

  // Facts about the selected process

  get current(): ProcessListItem | null {
    return this.data.processes.find((p) => p.id === this.data.selectedId) ?? null;
  }
  get locked(): boolean {
    return this.current?.locked === true;
  }
  get editable(): boolean {
    if (!this.locked) return true;
    const role = this.enterprise?.role;
    return this.current?.managedBy === "enterprise" && this.enterprise?.connected === true && (role === "owner" || role === "admin");
  }
  get isDirty(): boolean {
    return this.data.baseline !== null && this.data.dirty.size > 0;
  }
  get primaryNode(): FlowNode | null {
    const id = this.data.selectedNodeIds[this.data.selectedNodeIds.length - 1];
    return this.data.nodes.find((node) => node.id === id) ?? null;
  }
  private get queuing(): boolean {
    return this.data.ready && !this.data.hydrating && this.data.selectedId !== null && !this.locked;
  }

  node(id: string): FlowNode | undefined {
    return this.data.nodes.find((node) => node.id === id);
  }

  showFlash(kind: FlashKind, text: string): void {
    this.data.flash = { kind, text };
    if (this.flashTimer) clearTimeout(this.flashTimer);
    this.flashTimer = setTimeout(() => {
      this.data.flash = null;
      this.flashTimer = null;
    }, 3000);
  }

  dispose(): void {
    if (this.flashTimer) clearTimeout(this.flashTimer);
  }

  // Loading

  async loadList(): Promise<void> {
    const list = await api.listProcesses();
    this.data.processes = (Array.isArray(list) ? list : []).map((item: Json) => ({
      id: item.id,
      title: item.title ?? "",
      preview: item.preview ?? "",
      updatedAt: item.updatedAt ?? "",
      publishedVersion: item.publishedVersion ?? null,
      locked: item.locked === true,
      managedBy: item.managedBy ?? null,
      groupName: item.groupName ?? null,
    }));
    this.data.processes.sort(byNewest);
  }

  async open(requestedId: string | null, createNew: boolean): Promise<void> {
    this.data.loading = true;
    try {
      await this.loadList();
      const id = [requestedId, this.data.selectedId, this.data.processes[0]?.id].find(
        (candidate) => candidate && this.data.processes.some((p) => p.id === candidate),
      );
      if (createNew || !id) {
        await this.create(createNew ? nextFreeTitle(this.data.processes.map((p) => p.title)) : NEW_PROCESS_TITLE);
      } else {
        await this.loadDraft(id);
      }
    } catch (error) {
      this.showFlash("error", errorText(error) || LOAD_FAILED);
    } finally {
      this.data.loading = false;
      this.data.ready = true;
    }
  }

  async loadDraft(id: string): Promise<void> {
    this.data.hydrating = true;
    try {
      const draft = await api.getProcessDraft(id);
      this.data.selectedId = draft.id;
      this.data.title = draft.title ?? "";
      const board = normalizeBoard(draft.snapshot);
      this.data.nodes = board.nodes;
      this.data.edges = board.edges;
      this.data.publishedVersion = draft.currentPublishedVersion ?? null;
      this.clearSelection();
      this.queue.hydrate(draft.id, Number(draft.revision ?? 0));
      await this.loadBaseline();
    } finally {
      this.data.hydrating = false;
    }
  }

  private async loadBaseline(): Promise<void> {
    const id = this.data.selectedId;
    const version = this.data.publishedVersion;
    if (!id || !version) {
      this.data.baseline = null;
    } else {
      const record = await api.getProcessVersion(id, version);
      this.data.baseline = {
        version: record.version,
        title: record.title ?? "",
        publishedAt: record.publishedAt ?? "",
        snapshot: normalizeBoard(record.snapshot),
      };
    }
    this.rebuildDirty();
  }

  async create(title: string): Promise<void> {
    const draft = await api.createProcessDraft({ title, snapshot: emptyBoard() });
    await this.loadList();
    await this.loadDraft(draft.id);
    this.showFlash("success", `"${title}" created.`);
  }

  /** Sends what is queued; on success the list shows the local title and preview. */
  async flushDraft(): Promise<boolean> {
    if (!this.data.ready || !this.data.selectedId || this.locked) return true;
    const ok = await this.queue.flush();
    if (ok) {
      const item = this.current;
      if (item) {
        item.title = titleOrUntitled(this.data.title);
        item.preview = boardPreview({ nodes: this.data.nodes, edges: this.data.edges });
        item.updatedAt = new Date().toISOString();
        this.data.processes.sort(byNewest);
      }
    }
    return ok;
  }

  /** Reloads the library and the selected draft, after flushing it. */
  async reload(): Promise<void> {
    await this.flushDraft();
    await this.open(this.data.selectedId, false);
  }

  // The library sidebar

  /** Opens another process once the current draft is sent. */
  async selectProcess(id: string): Promise<void> {
    if (id === this.data.selectedId) return;
    if (!(await this.flushDraft())) return this.showFlash("error", this.queue.data.autosaveError || SAVE_FAILED);
    try {
      await this.loadDraft(id);
    } catch (error) {
      this.showFlash("error", errorText(error) || LOAD_FAILED);
    }
  }

  async createNext(): Promise<void> {
    if (!(await this.flushDraft())) return this.showFlash("error", this.queue.data.autosaveError || SAVE_FAILED);
    try {
      await this.create(nextFreeTitle(this.data.processes.map((p) => p.title)));
    } catch (error) {
      this.showFlash("error", errorText(error) || LOAD_FAILED);
    }
  }

  async deleteProcess(item: ProcessListItem): Promise<void> {
    if (item.locked) return this.showFlash("error", DELETE_LOCKED);
    try {
      await api.archiveProcess(item.id);
      await this.loadList();
      if (this.data.processes.length === 0) await this.create(NEW_PROCESS_TITLE);
      else if (item.id === this.data.selectedId) await this.loadDraft(this.data.processes[0].id);
      this.showFlash("success", `"${item.title}" deleted.`);
    } catch (error) {
      this.showFlash("error", errorText(error));
    }
  }

  // Dirty tracking

  rebuildDirty(): void {
    const baseline = this.data.baseline;
    this.data.dirty = baseline ? dirtyKeys(this.data.title, this.board(), baseline) : new Set();
  }

  private updateDirty(key: string): void {
    const baseline = this.data.baseline;
    if (!baseline) return;
    let same: boolean;
    if (key === "title") {
      same = titleOrUntitled(this.data.title) === titleOrUntitled(baseline.title);
    } else {
      const [kind, id] = [key.slice(0, key.indexOf(":")), key.slice(key.indexOf(":") + 1)];
      const draftItems: { id: string }[] = kind === "node" ? this.data.nodes : this.data.edges;
      const savedItems: { id: string }[] = kind === "node" ? baseline.snapshot.nodes : baseline.snapshot.edges;
      same =
        canonicalJson(draftItems.find((item) => item.id === id) ?? null) ===
        canonicalJson(savedItems.find((item) => item.id === id) ?? null);
    }
    const next = new Set(this.data.dirty);
    if (same) next.delete(key);
    else next.add(key);
    this.data.dirty = next;
  }

  board(): BoardSnapshot {
    return { nodes: this.data.nodes, edges: this.data.edges };
  }

  // Edits, each stored locally, marked and queued

  private touchNode(node: FlowNode): void {
    if (this.queuing) this.queue.queueNode(node);
    this.updateDirty(`node:${node.id}`);
  }
  private touchNodeMove(node: FlowNode): void {
    if (this.queuing) this.queue.queueNodeMove(node.id, node.x, node.y);
    this.updateDirty(`node:${node.id}`);
  }
  private touchEdge(edge: FlowEdge): void {
    if (this.queuing) this.queue.queueEdge(edge);
    this.updateDirty(`edge:${edge.id}`);
  }

  setTitle(title: string): void {
    this.data.title = title;
    if (this.queuing) this.queue.queueTitle(titleOrUntitled(title));
    this.updateDirty("title");
  }

  /** A node of `type` centred on the stage point, snapped; it becomes the selection. */
  place(type: NodeType, point: { x: number; y: number }): FlowNode {
    const size = nodeSize({ type });
    const node: FlowNode = {
      id: newId(),
      type,
      label: DEFAULT_LABELS[type],
      x: snap(point.x - size.width / 2),
      y: snap(point.y - size.height / 2),
    };
    if (type === "process") node.processSettings = defaultProcessSettings();
    if (type === "decision") node.decisionSettings = defaultDecisionSettings();
    if (type === "sub_process") node.subProcessSettings = defaultSubProcessSettings();
    this.data.nodes.push(node);
    this.touchNode(node);
    this.data.selectedNodeIds = [node.id];
    this.data.selectedEdgeId = null;
    this.data.mode = "select";
    return node;
  }

  moveNodes(starts: Map<string, { x: number; y: number }>, dx: number, dy: number): void {
    for (const [id, start] of starts) {
      const node = this.node(id);
      if (!node) continue;
      const x = snap(start.x + dx);
      const y = snap(start.y + dy);
      if (node.x === x && node.y === y) continue;
      node.x = x;
      node.y = y;
      this.touchNodeMove(node);
    }
  }

  clearSelection(): void {
    this.data.selectedNodeIds = [];
    this.data.selectedEdgeId = null;
  }

  selectOnly(id: string): void {
    this.data.selectedNodeIds = [id];
    this.data.selectedEdgeId = null;
  }

  toggleSelected(id: string): void {
    const ids = this.data.selectedNodeIds;
    this.data.selectedNodeIds = ids.includes(id) ? ids.filter((item) => item !== id) : [...ids, id];
  }

  // Connecting

  private hasIncoming = (nodeId: string, anchor: Anchor) =>
    this.data.edges.some((edge) => edge.to === nodeId && edge.toAnchor === anchor);
  private hasOutgoing = (nodeId: string, anchor: Anchor) =>
    this.data.edges.some((edge) => edge.from === nodeId && edge.fromAnchor === anchor);

  /** Whether a new edge between the two nodes is allowed at all. */
  mayConnect(fromId: string, toId: string): boolean {
    if (fromId === toId) return false;
    const from = this.node(fromId);
    const to = this.node(toId);
    if (!from || !to) return false;
    const linked = this.data.edges.some(
      (edge) => (edge.from === fromId && edge.to === toId) || (edge.from === toId && edge.to === fromId),
    );
    return !linked || from.type === "decision" || to.type === "decision";
  }

  anchorShown(nodeId: string, anchor: Anchor): boolean {
    const source = this.data.connectFrom;
    if (!source) return !this.hasIncoming(nodeId, anchor);
    if (source.nodeId === nodeId) return source.anchor === anchor;
    return !this.hasOutgoing(nodeId, anchor) && this.mayConnect(source.nodeId, nodeId);
  }

  /** A click on an anchor in connect mode; answers the new edge, if one was made. */
  clickAnchor(nodeId: string, anchor: Anchor): FlowEdge | null {
    const source = this.data.connectFrom;
    if (!source) {
      if (!this.hasIncoming(nodeId, anchor)) this.data.connectFrom = { nodeId, anchor };
      return null;
    }
    if (source.nodeId === nodeId) {
      this.data.connectFrom = null;
      return null;
    }
    if (!this.mayConnect(source.nodeId, nodeId) || this.hasOutgoing(nodeId, anchor)) return null;
    const edge: FlowEdge = { id: newId(), from: source.nodeId, to: nodeId, fromAnchor: source.anchor, toAnchor: anchor };
    this.data.edges.push(edge);
    this.touchEdge(edge);
    this.data.selectedEdgeId = edge.id;
    this.data.selectedNodeIds = [];
    this.data.connectFrom = null;
    return edge;
  }

  // Deleting

  get canDelete(): boolean {
    if (this.data.selectedEdgeId) return true;
    return this.data.selectedNodeIds.some((id) => id !== START_NODE_ID && id !== STOP_NODE_ID);
  }

  deleteSelected(): void {
    const edgeId = this.data.selectedEdgeId;
    if (edgeId) {
      this.data.edges = this.data.edges.filter((edge) => edge.id !== edgeId);
      if (this.queuing) this.queue.queueEdgeRemoval(edgeId);
      this.updateDirty(`edge:${edgeId}`);
      this.data.selectedEdgeId = null;
      return;
    }
    const removed = new Set(this.data.selectedNodeIds.filter((id) => id !== START_NODE_ID && id !== STOP_NODE_ID));
    if (removed.size === 0) return;
    const droppedEdges = this.data.edges.filter((edge) => removed.has(edge.from) || removed.has(edge.to));
    this.data.nodes = this.data.nodes.filter((node) => !removed.has(node.id));
    this.data.edges = this.data.edges.filter((edge) => !droppedEdges.includes(edge));
    for (const edge of droppedEdges) {
      if (this.queuing) this.queue.queueEdgeRemoval(edge.id);
      this.updateDirty(`edge:${edge.id}`);
    }
    for (const id of removed) {
      if (this.queuing) this.queue.queueNodeRemoval(id);
      this.updateDirty(`node:${id}`);
    }
    this.revalidate();
    this.data.selectedNodeIds = this.data.selectedNodeIds.filter((id) => !removed.has(id));
  }

  /** Drops references to vanished outputs and queues the nodes that changed. */
  revalidate(): void {
    for (const id of revalidateBoardRefs(this.data.nodes)) {
      const node = this.node(id);
      if (node) this.touchNode(node);
    }
  }

  // Labels and settings

  setLabel(id: string, label: string): void {
    const node = this.node(id);
    if (!node || node.type === "terminal") return;
    node.label = label;
    this.touchNode(node);
  }

  /** Saves an inline label: trimmed, or the type's default when blank. */
  commitLabel(id: string, label: string): void {
    const node = this.node(id);
    if (!node || node.type === "terminal") return;
    this.setLabel(id, label.trim() || DEFAULT_LABELS[node.type]);
  }

  updateNode(id: string, change: (node: FlowNode) => void, revalidate: boolean): void {
    const node = this.node(id);
    if (!node || !this.editable) return;
    change(node);
    this.touchNode(node);
    if (revalidate) this.revalidate();
  }

  /** The edges an edge-label edit changes: a decision's whole anchor, else the one edge. */
  labelTargets(edgeId: string): FlowEdge[] {
    const edge = this.data.edges.find((item) => item.id === edgeId);
    if (!edge) return [];
    if (this.node(edge.from)?.type !== "decision") return [edge];
    return this.data.edges.filter((item) => item.from === edge.from && item.fromAnchor === edge.fromAnchor);
  }

  edgeLabelText(edgeId: string): string {
    const targets = this.labelTargets(edgeId);
    if (targets.length > 1 || (targets[0] && this.node(targets[0].from)?.type === "decision")) {
      return targets.map((edge) => (edge.label ?? "").trim()).find((text) => text !== "") ?? "";
    }
    return targets[0]?.label ?? "";
  }

  setEdgeLabel(edgeId: string, text: string): void {
    const label = text.trim();
    for (const edge of this.labelTargets(edgeId)) {
      if ((edge.label ?? "") === label) continue;
      if (label) edge.label = label;
      else delete edge.label;
      this.touchEdge(edge);
    }
  }

  // Saving, reverting, publishing

  async save(): Promise<void> {
    const id = this.data.selectedId;
    if (!id) return;
    if (this.locked && !this.editable) return this.showFlash("error", LOCKED_SAVE_REFUSED);
    const savable = this.locked ? this.isDirty : this.data.baseline === null || this.isDirty;
    if (!savable) return this.showFlash("info", NO_CHANGES_TO_SAVE);
    const title = titleOrUntitled(this.data.title);
    try {
      if (this.locked) {
        await api.saveEnterpriseProcessDraft({ id, title, snapshot: normalizeBoard(this.board()) });
      } else if (!(await this.flushDraft())) {
        return this.showFlash("error", this.queue.data.autosaveError || SAVE_FAILED);
      }
      const version = await api.saveProcessVersion(id);
      await this.loadList();
      await this.loadDraft(id);
      this.showFlash("success", `"${title}" saved locally as ${version?.version ?? this.data.publishedVersion}.`);
    } catch (error) {
      this.showFlash("error", errorText(error) || SAVE_FAILED);
    }
  }

  get revertBlockedByWhitelist(): boolean {
    return this.data.baseline?.snapshot.nodes.some((node) => hasEmptyWhitelist(node.processSettings)) ?? false;
  }

  get canRevert(): boolean {
    return (
      this.data.selectedId !== null &&
      this.data.baseline !== null &&
      this.isDirty &&
      this.editable &&
      !this.revertBlockedByWhitelist
    );
  }

  async revert(): Promise<void> {
    const baseline = this.data.baseline;
    if (!baseline || !this.data.selectedId) return;
    if (!this.isDirty) return this.showFlash("info", NO_CHANGES_TO_REVERT);
    const saved = cloneJson(baseline.snapshot);
    const removedNodes = this.data.nodes.filter((node) => !saved.nodes.some((item) => item.id === node.id));
    const removedEdges = this.data.edges.filter((edge) => !saved.edges.some((item) => item.id === edge.id));
    this.data.title = baseline.title;
    this.data.nodes = saved.nodes;
    this.data.edges = saved.edges;
    this.clearSelection();
    this.rebuildDirty();
    if (this.locked) return this.showFlash("success", `Draft reverted to saved version ${baseline.version}.`);
    if (this.queuing) {
      this.queue.queueTitle(titleOrUntitled(baseline.title));
      for (const node of saved.nodes) this.queue.queueNode(node);
      for (const edge of saved.edges) this.queue.queueEdge(edge);
      for (const node of removedNodes) this.queue.queueNodeRemoval(node.id);
      for (const edge of removedEdges) this.queue.queueEdgeRemoval(edge.id);
    }
    if (await this.flushDraft()) this.showFlash("success", `Draft reverted to saved version ${baseline.version}.`);
    else this.showFlash("error", this.queue.data.autosaveError || SAVE_FAILED);
  }

  get canPublish(): boolean {
    return this.data.publishedVersion !== null && !this.isDirty && !this.locked;
  }

  async publish(): Promise<void> {
    const id = this.data.selectedId;
    if (!id) return;
    if (this.locked) return this.showFlash("error", PUBLISH_LOCKED);
    if (!this.data.publishedVersion) return this.showFlash("error", PUBLISH_NEVER_SAVED);
    if (this.isDirty) return this.showFlash("error", PUBLISH_DIRTY);
    try {
      await api.publishProcessToEnterprise(id);
      await this.loadList();
      await this.loadDraft(id);
      this.showFlash("success", `"${titleOrUntitled(this.data.title)}" published to enterprise.`);
    } catch (error) {
      this.showFlash("error", errorText(error) || PUBLISH_FAILED);
    }
  }
}
