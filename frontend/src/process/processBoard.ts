// The process board as the editor holds it: node and edge shapes, the fixed
// terminals, the settings defaults and the normalisation every loaded board
// goes through, so that a draft and its saved version compare item by item.

type Json = any;

export type NodeType = "terminal" | "process" | "decision" | "sub_process";
export type ToolMode = "select" | "connect" | "process" | "decision" | "sub_process";

export const START_NODE_ID = "terminal-start";
export const STOP_NODE_ID = "terminal-stop";
export const START_LABEL = "Start";
export const STOP_LABEL = "Stop";
export const START_POSITION = { x: 80, y: 40 };
export const STOP_POSITION = { x: 80, y: 500 };

export const UNTITLED_PROCESS = "Untitled process";
export const NEW_PROCESS_TITLE = "New process";
export const EMPTY_BOARD_PREVIEW = "Empty process board";

export const DATA_TYPES = ["text", "number", "boolean", "date", "datetime", "json", "binary", "object"] as const;
export type DataType = (typeof DATA_TYPES)[number];

export interface IoField {
  id: string;
  name: string;
  dataType: DataType;
  isArray: boolean;
  required: boolean;
  description: string;
  children: IoField[];
}

export interface InputRef {
  id: string;
  sourceNodeId: string;
  sourceOutputId: string;
  name: string;
  description: string;
  required: boolean;
}

export interface CapabilityFilter {
  mode: "whitelist" | "blacklist";
  items: string[];
}

export interface FileAccessEntry {
  id: string;
  path: string;
  kind: "file" | "folder";
  access: "read_only" | "full";
}

export interface FileAccess {
  version: 1;
  entries: FileAccessEntry[];
}

export interface ProcessSettings {
  fileAccess?: FileAccess;
  inputs: InputRef[];
  contextMode: "inputs" | "none";
  outputs: IoField[];
  description: string;
  modelEndpointId: string | null;
  mcpConfig: CapabilityFilter;
  a2aConfig: CapabilityFilter;
  skillConfig: CapabilityFilter;
  autoAllowWriteIds: string[];
  autoAllowDestructiveIds: string[];
}

export interface DecisionSettings {
  inputs: InputRef[];
  contextMode: "inputs" | "none";
  description: string;
  humanApproval: boolean;
}

export interface SubProcessSettings {
  processId: string;
  payloadJson: string;
}

export interface StartSettings {
  inputs: IoField[];
}

export interface FlowNode {
  id: string;
  type: NodeType;
  label: string;
  x: number;
  y: number;
  processSettings?: ProcessSettings;
  decisionSettings?: DecisionSettings;
  subProcessSettings?: SubProcessSettings;
  startSettings?: StartSettings;
}

export type Anchor = "top" | "bottom" | "left" | "right";
export const ANCHORS: Anchor[] = ["top", "bottom", "left", "right"];

export interface FlowEdge {
  id: string;
  from: string;
  to: string;
  fromAnchor: Anchor;
  toAnchor: Anchor;
  label?: string;
}

export interface BoardSnapshot {
  nodes: FlowNode[];
  edges: FlowEdge[];
}

/** A new id: 8 characters of a random UUID, or 8 random base-36 characters. */
export function newId(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return uuid.slice(0, 8);
  let id = "";
  while (id.length < 8) id += Math.floor(Math.random() * 36).toString(36);
  return id;
}

/** A full random UUID where the value is kept whole (file access entries). */
export function newUuid(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${newId()}-${newId()}`;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const textList = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];

export function defaultProcessSettings(): ProcessSettings {
  return {
    inputs: [],
    contextMode: "none",
    outputs: [],
    description: "",
    modelEndpointId: null,
    mcpConfig: { mode: "blacklist", items: [] },
    a2aConfig: { mode: "blacklist", items: [] },
    skillConfig: { mode: "blacklist", items: [] },
    autoAllowWriteIds: [],
    autoAllowDestructiveIds: [],
  };
}

export function defaultDecisionSettings(): DecisionSettings {
  return { inputs: [], contextMode: "none", description: "", humanApproval: false };
}

export function defaultSubProcessSettings(): SubProcessSettings {
  return { processId: "", payloadJson: "{}" };
}

export function newField(): IoField {
  return { id: newId(), name: "", dataType: "text", isArray: false, required: true, description: "", children: [] };
}

export function normalizeField(raw: Json): IoField {
  const dataType = DATA_TYPES.includes(raw?.dataType) ? (raw.dataType as DataType) : "text";
  const id = text(raw?.id).trim() ? text(raw.id) : newId();
  return {
    id,
    name: text(raw?.name),
    dataType,
    isArray: raw?.isArray === true,
    required: raw?.required !== false,
    description: text(raw?.description),
    children: dataType === "object" && Array.isArray(raw?.children) ? raw.children.map(normalizeField) : [],
  };
}

const normalizeFields = (value: unknown): IoField[] => (Array.isArray(value) ? value.map(normalizeField) : []);

function normalizeFilter(raw: Json): CapabilityFilter {
  return { mode: raw?.mode === "whitelist" ? "whitelist" : "blacklist", items: textList(raw?.items) };
}

function normalizeFileAccess(raw: Json): FileAccess | undefined {
  if (!raw || !Array.isArray(raw.entries)) return undefined;
  const entries: FileAccessEntry[] = raw.entries
    .filter((entry: Json) => typeof entry?.path === "string")
    .map((entry: Json) => ({
      id: text(entry.id) || newUuid(),
      path: entry.path,
      kind: entry.kind === "folder" ? "folder" : "file",
      access: entry.access === "full" ? "full" : "read_only",
    }));
  return { version: 1, entries };
}

function normalizeProcessSettings(raw: Json): ProcessSettings {
  const base = { ...defaultProcessSettings(), ...(raw && typeof raw === "object" ? raw : {}) };
  const endpoint = typeof base.modelEndpointId === "string" && base.modelEndpointId.trim() ? base.modelEndpointId : null;
  const settings: ProcessSettings = {
    inputs: Array.isArray(base.inputs) ? base.inputs : [],
    contextMode: "none",
    outputs: normalizeFields(base.outputs),
    description: text(base.description),
    modelEndpointId: endpoint,
    mcpConfig: normalizeFilter(base.mcpConfig),
    a2aConfig: normalizeFilter(base.a2aConfig),
    skillConfig: normalizeFilter(base.skillConfig),
    autoAllowWriteIds: textList(base.autoAllowWriteIds),
    autoAllowDestructiveIds: textList(base.autoAllowDestructiveIds),
  };
  const fileAccess = normalizeFileAccess(base.fileAccess);
  return fileAccess ? { fileAccess, ...settings } : settings;
}

function normalizeDecisionSettings(raw: Json): DecisionSettings {
  const base = { ...defaultDecisionSettings(), ...(raw && typeof raw === "object" ? raw : {}) };
  return {
    inputs: Array.isArray(base.inputs) ? base.inputs : [],
    contextMode: "none",
    description: text(base.description),
    humanApproval: base.humanApproval === true,
  };
}

const isTerminalLabelled = (node: Json, names: string[]) =>
  node?.type === "terminal" && names.includes(text(node.label).trim().toLowerCase());

const position = (node: Json, fallback: { x: number; y: number }) => ({
  x: Number.isFinite(node?.x) ? Math.round(node.x) : fallback.x,
  y: Number.isFinite(node?.y) ? Math.round(node.y) : fallback.y,
});

/** The fields a node offers to later input references. */
export function nodeOutputs(node: FlowNode): IoField[] {
  switch (node.type) {
    case "terminal":
      return node.id === START_NODE_ID ? (node.startSettings?.inputs ?? []) : [];
    case "process":
      return node.processSettings?.outputs ?? [];
    case "decision":
      return [
        {
          id: "__decision_reason__",
          name: "reason",
          dataType: "text",
          isArray: false,
          required: true,
          description: "Why this decision branch was selected.",
          children: [],
        },
      ];
    case "sub_process": {
      const field = (id: string, dataType: DataType): IoField => ({
        id,
        name: id,
        dataType,
        isArray: false,
        required: true,
        description: "",
        children: [],
      });
      return [field("processId", "text"), field("processRunId", "text"), field("dispatched", "boolean")];
    }
  }
}

/** References that still name an existing node and one of its outputs; settles the context mode. */
export function revalidateRefs(
  refs: unknown,
  nodes: FlowNode[],
  repoint: (id: string) => string = (id) => id,
): { inputs: InputRef[]; contextMode: "inputs" | "none" } {
  const byId = new Map(nodes.map((node) => [node.id, node]));
  const inputs: InputRef[] = [];
  for (const raw of Array.isArray(refs) ? (refs as Json[]) : []) {
    const source = byId.get(repoint(text(raw?.sourceNodeId)));
    const output = source ? nodeOutputs(source).find((field) => field.id === raw?.sourceOutputId) : undefined;
    if (!source || !output) continue;
    inputs.push({
      id: text(raw.id).trim() ? raw.id : newId(),
      sourceNodeId: source.id,
      sourceOutputId: output.id,
      name: text(raw.name).trim() ? raw.name : output.name,
      description: text(raw.description),
      required: raw.required !== false,
    });
  }
  return { inputs, contextMode: inputs.length > 0 ? "inputs" : "none" };
}

/**
 * Re-validates every node's references against the board; answers the ids of
 * the nodes whose settings changed (the caller queues them).
 */
export function revalidateBoardRefs(nodes: FlowNode[]): string[] {
  const changed: string[] = [];
  for (const node of nodes) {
    const settings = node.processSettings ?? node.decisionSettings;
    if (!settings) continue;
    const next = revalidateRefs(settings.inputs, nodes);
    if (canonicalJson(next.inputs) !== canonicalJson(settings.inputs) || next.contextMode !== settings.contextMode) {
      settings.inputs = next.inputs;
      settings.contextMode = next.contextMode;
      changed.push(node.id);
    }
  }
  return changed;
}

/** The board in the one form the editor keeps and compares. */
export function normalizeBoard(snapshot: Json): BoardSnapshot {
  const rawNodes: Json[] = Array.isArray(snapshot?.nodes) ? snapshot.nodes : [];
  const rawEdges: Json[] = Array.isArray(snapshot?.edges) ? snapshot.edges : [];
  const start = rawNodes.find((n) => n?.id === START_NODE_ID) ?? rawNodes.find((n) => isTerminalLabelled(n, ["start"]));
  const stop =
    rawNodes.find((n) => n?.id === STOP_NODE_ID) ?? rawNodes.find((n) => isTerminalLabelled(n, ["stop", "end"]));
  const repointed = new Map<string, string>();
  if (start && start.id !== START_NODE_ID) repointed.set(start.id, START_NODE_ID);
  if (stop && stop.id !== STOP_NODE_ID) repointed.set(stop.id, STOP_NODE_ID);
  const repoint = (id: string) => repointed.get(id) ?? id;

  const nodes: FlowNode[] = [
    {
      id: START_NODE_ID,
      type: "terminal",
      label: START_LABEL,
      ...position(start, START_POSITION),
      startSettings: { inputs: normalizeFields(start?.startSettings?.inputs) },
    },
    { id: STOP_NODE_ID, type: "terminal", label: STOP_LABEL, ...position(stop, STOP_POSITION) },
  ];
  for (const raw of rawNodes) {
    if (!raw || raw.type === "terminal" || typeof raw.id !== "string") continue;
    const node: FlowNode = { id: raw.id, type: raw.type, label: text(raw.label), ...position(raw, { x: 0, y: 0 }) };
    if (raw.type === "process") node.processSettings = normalizeProcessSettings(raw.processSettings);
    else if (raw.type === "decision") node.decisionSettings = normalizeDecisionSettings(raw.decisionSettings);
    else if (raw.type === "sub_process") {
      node.subProcessSettings = {
        processId: text(raw.subProcessSettings?.processId),
        payloadJson: typeof raw.subProcessSettings?.payloadJson === "string" ? raw.subProcessSettings.payloadJson : "{}",
      };
    } else continue;
    nodes.push(node);
  }
  const ids = new Set(nodes.map((node) => node.id));
  const edges: FlowEdge[] = [];
  for (const raw of rawEdges) {
    if (!raw || typeof raw.id !== "string") continue;
    const edge: FlowEdge = {
      id: raw.id,
      from: repoint(text(raw.from)),
      to: repoint(text(raw.to)),
      fromAnchor: ANCHORS.includes(raw.fromAnchor) ? raw.fromAnchor : "bottom",
      toAnchor: ANCHORS.includes(raw.toAnchor) ? raw.toAnchor : "top",
    };
    if (!ids.has(edge.from) || !ids.has(edge.to)) continue;
    if (typeof raw.label === "string" && raw.label.trim()) edge.label = raw.label;
    edges.push(edge);
  }
  for (const node of nodes) {
    const settings = node.processSettings ?? node.decisionSettings;
    if (!settings) continue;
    Object.assign(settings, revalidateRefs(settings.inputs, nodes, repoint));
  }
  return { nodes, edges };
}

/** The board a new process starts with: the two terminals. */
export function emptyBoard(): BoardSnapshot {
  return normalizeBoard({ nodes: [], edges: [] });
}

/** Object keys sorted at every level, so equal values give equal texts. */
export function canonicalJson(value: unknown): string {
  const sort = (item: unknown): unknown => {
    if (Array.isArray(item)) return item.map(sort);
    if (item && typeof item === "object") {
      return Object.fromEntries(
        Object.keys(item as object)
          .filter((key) => (item as Json)[key] !== undefined)
          .sort()
          .map((key) => [key, sort((item as Json)[key])]),
      );
    }
    return item;
  };
  return JSON.stringify(sort(value ?? null));
}

export const titleOrUntitled = (title: string) => title.trim() || UNTITLED_PROCESS;

/** The list preview of a board: its blocks and links. */
export function boardPreview(board: BoardSnapshot): string {
  const blocks = board.nodes.filter((node) => node.type !== "terminal").length;
  const links = board.edges.length;
  if (blocks === 0 && links === 0) return EMPTY_BOARD_PREVIEW;
  return `${blocks} ${blocks === 1 ? "block" : "blocks"} - ${links} ${links === 1 ? "link" : "links"}`;
}

/** "New process", else "New process 2", 3, …: the first not taken. */
export function nextFreeTitle(titles: string[]): string {
  const taken = new Set(titles);
  if (!taken.has(NEW_PROCESS_TITLE)) return NEW_PROCESS_TITLE;
  for (let n = 2; ; n += 1) {
    const title = `${NEW_PROCESS_TITLE} ${n}`;
    if (!taken.has(title)) return title;
  }
}

/** Dirty keys: "title", "node:{id}", "edge:{id}" of the items differing from the baseline. */
export function dirtyKeys(title: string, board: BoardSnapshot, baseline: { title: string; snapshot: BoardSnapshot }) {
  const keys = new Set<string>();
  if (titleOrUntitled(title) !== titleOrUntitled(baseline.title)) keys.add("title");
  const compare = (prefix: string, draft: { id: string }[], saved: { id: string }[]) => {
    const draftById = new Map(draft.map((item) => [item.id, item]));
    const savedById = new Map(saved.map((item) => [item.id, item]));
    for (const id of new Set([...draftById.keys(), ...savedById.keys()])) {
      if (canonicalJson(draftById.get(id) ?? null) !== canonicalJson(savedById.get(id) ?? null)) keys.add(`${prefix}${id}`);
    }
  };
  compare("node:", board.nodes, baseline.snapshot.nodes);
  compare("edge:", board.edges, baseline.snapshot.edges);
  return keys;
}

/** A process node's filter that is a whitelist with nothing in it. */
export function hasEmptyWhitelist(settings: ProcessSettings | undefined): boolean {
  if (!settings) return false;
  return [settings.mcpConfig, settings.a2aConfig, settings.skillConfig].some(
    (filter) => filter.mode === "whitelist" && filter.items.length === 0,
  );
}

export const cloneJson = <T>(value: T): T => JSON.parse(JSON.stringify(value));
