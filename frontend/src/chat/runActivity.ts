import { timeOf as time } from "../stores/workspaceStore";
import { patchFiles } from "./approvalCard";
import { parseJsonText } from "./jsonText";

// What an agent did in one run, as a short list of milestones: noise is left
// out, similar steps are merged and the most important ones are kept.

type Json = any;

export interface ActivityEntry {
  id: string;
  stepId: string | null;
  stepType: string;
  status: string;
  title: string;
  detail: string;
  serverName: string | null;
  toolName: string | null;
  input: Json;
  output: Json;
  startedAt: string;
}

export interface Activity {
  id: string;
  category: string;
  status: string;
  operation: string;
  groupingKey: string;
  targets: string[];
  itemCount: number | null;
  pageCounts: Record<string, number>;
  priority: number;
  warningCount: number;
  decision: string | null;
  stepIds: string[];
  startedAt: string;
}

export interface Milestone {
  id: string;
  category: string;
  status: string;
  title: string;
  metadata: string | null;
  groupingKey: string;
  stepIds: string[];
  startedAt: string;
  priority: number;
  warningCount: number;
}

export interface RunActivitySummary {
  milestones: Milestone[];
  current: Milestone | null;
  strongest: Milestone | null;
}

const KEPT_STATUSES = new Set(["completed", "failed", "waiting", "skipped"]);
const NOISE_TOOLS = new Set(["internal.capabilities_search", "internal.read_skill", "invoke_tool"]);
const NOISE_PHRASES = [
  "thinking",
  "planning next turn",
  "waiting for approval",
  "executing approved action",
  "run completed",
  "searched for available capabilities",
  "explored specific capabilities",
];
const DECISIONS = new Set(["approved", "rejected", "revision_requested"]);
const INPUT_TARGET_KEYS = [
  "filename",
  "fileName",
  "displayName",
  "relativePath",
  "path",
  "folder",
  "file",
  "fileRef",
  "target",
  "agentName",
  "processName",
  "query",
];
const OUTPUT_TARGET_KEYS = ["filename", "fileName", "displayName", "relativePath", "path", "folder"];
const MAX_MILESTONES = 6;

const parseJson = (text: unknown): Json => parseJsonText(text).value;

/** Detail cut before a ":" that introduces a JSON value. */
export function cleanDetail(detail: unknown): string {
  const text = typeof detail === "string" ? detail.trim() : "";
  const match = text.match(/:\s*[[{]/);
  return match && match.index !== undefined ? text.slice(0, match.index).trim() : text;
}

/** "internal.pdf.read_text" → "Read Text". */
export function displayLabel(value: string): string {
  const parts = value.split(/[.:/]/).filter((p) => p.trim().length > 0);
  const last = parts.at(-1) ?? "";
  return last
    .replace(/[_-]+/g, " ")
    .split(" ")
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(" ")
    .trim();
}

function findValues(value: Json, keys: string[], depth: number, out: Json[]): void {
  if (depth < 0 || value === null || typeof value !== "object") return;
  if (Array.isArray(value)) {
    for (const item of value) findValues(item, keys, depth - 1, out);
    return;
  }
  for (const key of keys) if (key in value) out.push(value[key]);
  for (const child of Object.values(value)) findValues(child, keys, depth - 1, out);
}

function firstFound(value: Json, keys: string[], depth: number, accept: (v: Json) => boolean): Json {
  const found: Json[] = [];
  findValues(value, keys, depth, found);
  return found.find(accept);
}

function lastSegment(path: string): string {
  const trimmed = path.trim().replace(/[/\\]+$/, "");
  const parts = trimmed.split(/[/\\]/);
  return parts.at(-1) ?? "";
}

export function targetsOf(input: Json, output: Json): string[] {
  const values: Json[] = [];
  for (const key of INPUT_TARGET_KEYS) findValues(input, [key], 4, values);
  // A patch names its files inside its text.
  if (typeof input?.patch === "string") values.push(...patchFiles(input.patch));
  for (const key of OUTPUT_TARGET_KEYS) findValues(output, [key], 4, values);
  const targets: string[] = [];
  for (const value of values) {
    if (typeof value !== "string") continue;
    const name = lastSegment(value);
    if (name && !targets.includes(name)) targets.push(name);
    if (targets.length === 8) break;
  }
  return targets;
}

const SETTLED = new Set(["completed", "failed", "skipped"]);

function entryStatus(status: unknown): string {
  return typeof status === "string" && KEPT_STATUSES.has(status) ? status : "running";
}

function toolFromEvent(event: Json): string | null {
  let actor: string = typeof event.actorLabel === "string" ? event.actorLabel : "";
  // A built-in tool's label is its server "internal" joined to its id, which
  // begins "internal." itself: the id alone is the tool.
  if (actor.startsWith("internal.internal.")) actor = actor.slice("internal.".length);
  if (/^(internal\.|skill:|mcp:)/.test(actor)) return actor;
  const title: string = typeof event.title === "string" ? event.title : "";
  const match = title.match(/^(?:approval required: )?run ([A-Za-z0-9_.:-]+)/i);
  if (match) return match[1];
  return actor || null;
}

/** The run's tool calls and approvals, from its steps and (latest run) its live events. */
export function collectEntries(runId: string, steps: Json[], events: Json[], latest: boolean): ActivityEntry[] {
  const entries: ActivityEntry[] = [];
  for (const step of steps) {
    if (step?.runId !== runId || (step.stepType !== "tool_call" && step.stepType !== "approval")) continue;
    entries.push({
      id: step.id,
      stepId: step.id,
      stepType: step.stepType,
      status: entryStatus(step.status),
      title: step.title ?? "",
      detail: cleanDetail(step.detail),
      serverName: step.serverName ?? null,
      toolName: step.toolName ?? null,
      input: parseJson(step.inputJson),
      output: parseJson(step.outputJson),
      startedAt: step.startedAt ?? "",
    });
  }
  if (latest) {
    for (const event of events) {
      if (!event || typeof event.id !== "string") continue;
      let entry = entries.find((e) => e.id === event.id);
      // A recorded step that has settled is newer than any live event of it:
      // an approval's last event says "waiting" though its step was decided.
      if (entry && entry.stepId !== null && SETTLED.has(entry.status)) continue;
      if (!entry) {
        if (event.kind !== "tool_call" && event.kind !== "approval") continue;
        entry = {
          id: event.id,
          stepId: null,
          stepType: event.kind,
          status: "running",
          title: "",
          detail: "",
          serverName: null,
          toolName: toolFromEvent(event),
          input: null,
          output: null,
          startedAt: "",
        };
        entries.push(entry);
      }
      entry.status = entryStatus(event.status);
      entry.title = event.title ?? "";
      entry.detail = cleanDetail(event.detail);
      entry.startedAt = event.startedAt ?? entry.startedAt;
    }
  }
  return entries.sort((a, b) => time(a.startedAt) - time(b.startedAt));
}

interface Classification {
  category: string;
  operation: string;
  groupingKey: string;
  priority: number;
  targets: string[];
}

const has = (text: string, words: string[]) => words.some((w) => text.includes(w));

export function classify(entry: ActivityEntry): Classification {
  const u = (entry.toolName ?? "").trim().toLowerCase();
  const t = (entry.serverName ?? "").trim().toLowerCase();
  const ut = `${u} ${t}`;
  const ur = u || t;
  const targets = targetsOf(entry.input, entry.output);
  const make = (category: string, operation: string, groupingKey: string, priority: number, defaultTarget = false) => ({
    category,
    operation,
    groupingKey,
    priority,
    targets: defaultTarget && targets.length === 0 && ur ? [displayLabel(ur)] : targets,
  });
  if (u === "internal.files.list_folder") return make("Folder", "folder_scan", "folder:scan", 64);
  if (u.startsWith("internal.pdf.")) {
    if (/\.(merge|extract_pages|transform_pages)$/.test(u)) return make("Document", "document_create", "document:create", 88);
    return make("Document", "document_review", "document:review", 68);
  }
  if (u === "internal.spreadsheet.create") return make("Spreadsheet", "spreadsheet_create", "spreadsheet:create", 92);
  if (u.startsWith("internal.spreadsheet") || has(ut, ["spreadsheet", "excel", "sheet", "sheets"])) {
    return make("Spreadsheet", "spreadsheet_review", "spreadsheet:review", 70);
  }
  if (u.startsWith("internal.files.") || u.startsWith("internal.workspace.")) {
    if (/\.(create|write|patch|apply_patch|rename|move|delete)/.test(u)) return make("File", "file_change", "file:change", 88);
    return make("File", "file_review", "file:review", 60);
  }
  if (u.includes("skill") || t.includes("skill")) return make("Skill", "skill_use", `skill:${displayLabel(ur)}`, 55, true);
  if (u.includes("knowledge") || t.includes("knowledge")) {
    return make("Knowledge", "knowledge_review", `knowledge:${displayLabel(ur)}`, 58, true);
  }
  if (t === "a2a" || u.startsWith("internal.delegation.") || has(ut, ["agent", "delegate"])) {
    const c = make("Agent", "agent_delegate", "", 74, true);
    return { ...c, groupingKey: `agent:${c.targets[0] ?? ""}` };
  }
  if (has(ut, ["web", "browser", "search"])) return make("Web", "web_review", `web:${displayLabel(ur)}`, 56);
  if (has(ut, ["process", "trigger", "workflow"])) return make("Process", "process_run", `process:${displayLabel(ur)}`, 72, true);
  const o = u || t || entry.detail || cleanDetail(entry.title) || "task";
  const label = displayLabel(o);
  return make("Task", `generic:${label}`, `task:${label.toLowerCase()}`, 45);
}

function decisionOf(entry: ActivityEntry, entries: ActivityEntry[]): string | null {
  const found = firstFound(entry.output, ["decision", "approvalDecision"], 5, (v) => typeof v === "string" && DECISIONS.has(v));
  if (found) return found;
  const later = entries.some(
    (other) =>
      other.stepType === "tool_call" &&
      other.status === "completed" &&
      other.toolName === entry.toolName &&
      time(other.startedAt) > time(entry.startedAt),
  );
  return later ? "approved" : null;
}

function mentionsNoise(entry: ActivityEntry): boolean {
  const text = `${entry.title} ${entry.detail}`.toLowerCase();
  return NOISE_PHRASES.some((phrase) => new RegExp(`\\b${phrase}\\b`).test(text));
}

export function activityOf(entry: ActivityEntry, entries: ActivityEntry[]): Activity | null {
  const tool = (entry.toolName ?? "").trim();
  if (NOISE_TOOLS.has(tool) || entry.status === "waiting") return null;
  const output = entry.output;
  const warnings = firstFound(output, ["warnings"], 5, Array.isArray);
  const base = {
    id: entry.id,
    status: entry.status,
    stepIds: entry.stepId ? [entry.stepId] : [],
    startedAt: entry.startedAt,
    warningCount: Array.isArray(warnings) ? warnings.length : 0,
  };
  let activity: Activity;
  if (entry.stepType === "approval") {
    const decision = decisionOf(entry, entries);
    if (!decision) return null;
    const c = classify(entry);
    activity = {
      ...base,
      category: "Approval",
      operation: `approval:${c.category.toLowerCase()}`,
      groupingKey: `approval:${tool || c.operation}:${decision}`,
      targets: c.targets,
      itemCount: null,
      pageCounts: {},
      priority: decision === "approved" ? 82 : 96,
      decision,
    };
  } else {
    if (!tool && mentionsNoise(entry)) return null;
    const c = classify(entry);
    const items = firstFound(output, ["items", "files", "results"], 5, Array.isArray);
    const pages = firstFound(output, ["pageCount", "totalPages"], 5, (v) => typeof v === "number");
    activity = {
      ...base,
      category: c.category,
      operation: c.operation,
      groupingKey: c.groupingKey,
      targets: c.targets,
      itemCount: Array.isArray(items) ? items.length : null,
      pageCounts: typeof pages === "number" && c.targets[0] ? { [c.targets[0]]: pages } : {},
      priority: c.priority,
      decision: null,
    };
  }
  activity.groupingKey += `:${activity.status}`;
  if (activity.status === "failed") activity.priority = 100;
  return activity;
}

const unite = <T>(a: T[], b: T[]) => [...a, ...b.filter((x) => !a.includes(x))];

function merge(into: Activity, other: Activity): Activity {
  const itemCount = Math.max(into.itemCount ?? 0, other.itemCount ?? 0);
  const pageCounts = { ...into.pageCounts };
  for (const [target, pages] of Object.entries(other.pageCounts)) pageCounts[target] = Math.max(pageCounts[target] ?? 0, pages);
  return {
    ...into,
    targets: unite(into.targets, other.targets),
    stepIds: unite(into.stepIds, other.stepIds),
    itemCount: itemCount === 0 ? null : itemCount,
    warningCount: into.warningCount + other.warningCount,
    priority: Math.max(into.priority, other.priority),
    pageCounts,
  };
}

function targetList(targets: string[], plural: string): string {
  if (targets.length === 0) return plural.slice(0, -1);
  if (targets.length === 1) return targets[0];
  if (targets.length === 2) return `${targets[0]} and ${targets[1]}`;
  return `${targets.length} ${plural}`;
}

function approvalLabel(operation: string): string {
  if (operation.includes("folder")) return "Folder access";
  if (operation.includes("spreadsheet")) return "Spreadsheet creation";
  if (operation.includes("document")) return "Document change";
  if (operation.includes("file")) return "File change";
  if (operation.includes("agent")) return "Agent action";
  if (operation.includes("process")) return "Process action";
  return "Requested action";
}

export function titleOf(activity: Activity): string {
  const T = activity.targets[0];
  const n = activity.targets.length;
  const status = activity.status;
  if (activity.category === "Approval") {
    const verb =
      activity.decision === "rejected" ? " rejected" : activity.decision === "revision_requested" ? " sent back for revision" : " approved";
    return approvalLabel(activity.operation) + verb;
  }
  const op = activity.operation;
  const couldnt = (fallback: string) => `Couldn’t complete ${T ?? fallback}`;
  const failedGeneric = couldnt("task");
  switch (op) {
    case "folder_scan":
      if (status === "failed") return T ? `Couldn’t scan ${T} folder` : "Couldn’t scan folder";
      if (status === "running") return T ? `Scanning ${T} folder…` : "Scanning folder…";
      return T ? `Scanned ${T} folder` : "Scanned folder";
    case "document_review":
    case "document_create": {
      if (status === "failed") return `Couldn’t process ${T ?? "PDF document"}`;
      if (op === "document_create") {
        if (status === "running") return "Creating PDF document…";
        return n > 1 ? `Created ${n} PDF documents` : `Created ${T ?? "PDF document"}`;
      }
      if (status === "running") return n > 1 ? `Reviewing ${n} PDF documents…` : `Reviewing ${T ?? "PDF document"}…`;
      return n > 1 ? `Reviewed ${n} PDF documents` : `Reviewed ${T ?? "PDF document"}`;
    }
    case "spreadsheet_create":
    case "spreadsheet_review":
      if (status === "failed") return `Couldn’t process ${T ?? "spreadsheet"}`;
      if (status === "running") return op === "spreadsheet_create" ? `Creating ${T ?? "spreadsheet"}…` : `Reviewing ${T ?? "spreadsheet"}…`;
      if (op === "spreadsheet_create") return `Created ${targetList(activity.targets, "spreadsheets")}`;
      return n > 1 ? `Reviewed ${n} spreadsheets` : `Reviewed ${T ?? "spreadsheet"}`;
    case "file_change":
    case "file_review":
      if (status === "failed") return `Couldn’t process ${T ?? "file"}`;
      if (status === "running") return op === "file_change" ? `Updating ${T ?? "file"}…` : `Reviewing ${T ?? "file"}…`;
      if (op === "file_change") return `Updated ${targetList(activity.targets, "files")}`;
      return n > 1 ? `Reviewed ${n} files` : `Reviewed ${T ?? "file"}`;
    case "skill_use":
      if (status === "failed") return failedGeneric;
      return status === "running" ? `Running ${T ?? "task"}…` : `Used ${T ?? "selected skill"}`;
    case "knowledge_review":
      if (status === "failed") return failedGeneric;
      return status === "running" ? `Running ${T}…` : `Reviewed ${T ?? "knowledge sources"}`;
    case "agent_delegate":
      if (status === "failed") return failedGeneric;
      return status === "running" ? `Working with ${T ?? "another agent"}…` : T ? `Delegated work to ${T}` : "Delegated work";
    case "web_review":
      if (status === "failed") return failedGeneric;
      return status === "running" ? "Researching the web…" : `Researched ${T ?? "the web"}`;
    case "process_run":
      if (status === "failed") return failedGeneric;
      return status === "running" ? `Running ${T ?? "process"}…` : `Ran ${T ?? "process"}`;
    default:
      if (status === "failed") return failedGeneric;
      if (op.startsWith("generic:")) return status === "running" ? `Running ${T ?? "task"}…` : op.slice("generic:".length);
      return status === "running" ? `Running ${T}…` : "Completed task";
  }
}

const counted = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function metadataOf(activity: Activity): string | null {
  const parts: string[] = [];
  if (activity.operation === "folder_scan" && activity.itemCount !== null) parts.push(counted(activity.itemCount, "item"));
  if (activity.operation.startsWith("document_")) {
    if (activity.targets.length === 2 || activity.targets.length === 3) parts.push(activity.targets.join(", "));
    const pages = Object.values(activity.pageCounts).reduce((a, b) => a + b, 0);
    if (pages > 0) parts.push(counted(pages, "page"));
  }
  if (activity.warningCount > 0) parts.push(counted(activity.warningCount, "warning"));
  return parts.length > 0 ? parts.join(" · ") : null;
}

function milestoneOf(activity: Activity): Milestone {
  return {
    id: activity.id,
    category: activity.category,
    status: activity.status,
    title: titleOf(activity),
    metadata: metadataOf(activity),
    groupingKey: activity.groupingKey,
    stepIds: activity.stepIds,
    startedAt: activity.startedAt,
    priority: activity.priority,
    warningCount: activity.warningCount,
  };
}

export function summarizeRun(runId: string, steps: Json[], events: Json[], latest: boolean): RunActivitySummary {
  const entries = collectEntries(runId, steps, events, latest);
  const activities = entries.map((e) => activityOf(e, entries)).filter((a): a is Activity => a !== null);
  let currentIndex = -1;
  activities.forEach((a, i) => {
    if (a.status === "running") currentIndex = i;
  });
  const current = currentIndex >= 0 ? activities[currentIndex] : null;
  const groups = new Map<string, Activity>();
  activities.forEach((activity, i) => {
    if (i === currentIndex) return;
    const known = groups.get(activity.groupingKey);
    groups.set(activity.groupingKey, known ? merge(known, activity) : activity);
  });
  const kept = [...groups.values()]
    .sort((a, b) => b.priority - a.priority || time(a.startedAt) - time(b.startedAt))
    .slice(0, MAX_MILESTONES)
    .sort((a, b) => time(a.startedAt) - time(b.startedAt));
  const milestones = kept.map(milestoneOf);
  let strongest: Milestone | null = null;
  for (const m of milestones) {
    if (!strongest || m.priority > strongest.priority || (m.priority === strongest.priority && time(m.startedAt) < time(strongest.startedAt))) {
      strongest = m;
    }
  }
  const currentMilestone = current ? milestoneOf(current) : null;
  return { milestones, current: currentMilestone, strongest: strongest ?? currentMilestone };
}
