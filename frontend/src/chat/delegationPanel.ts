import { elapsedMs } from "../process/runReportFormat";

// What the delegation run panel shows of a plan: the task tree, status words,
// timings, limits, the artifacts and reservations of each task, and how the
// plan's event log is kept. Task texts come from models: they are shown as
// text by the view, never as markup.

type Json = any;

export interface DelegationLookup {
  rootRunId: string | null;
  conversationId: string | null;
  processRunId: string | null;
}

export interface DelegationEvent {
  sequence: number;
  eventType: string;
  taskId: string | null;
  payload: Json;
}

export const MAX_EVENTS = 500;
export const INDENT_PX = 18;
export const NO_TIME = "—";
export const RUN_CONTROL_FALLBACK = "The remote agent requires approval.";

export const ACTIVE_STATUSES: readonly string[] = [
  "ready",
  "running",
  "waiting_for_input",
  "waiting_for_approval",
  "waiting_for_resource",
  "waiting_for_event",
  "blocked",
];
const RETRYABLE_STATUSES = ["failed", "cancelled", "timed_out"];
const DOT_STATUSES = ["completed", "cancelled"];

const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

/** The lookup in the key order the back end is sent; missing ids are null. */
export function lookupOf(rootRunId?: string | null, conversationId?: string | null, processRunId?: string | null): DelegationLookup {
  return { rootRunId: textOrNull(rootRunId), conversationId: textOrNull(conversationId), processRunId: textOrNull(processRunId) };
}

export function isActiveLookup(lookup: DelegationLookup): boolean {
  return lookup.rootRunId !== null || lookup.conversationId !== null || lookup.processRunId !== null;
}

export function sameLookup(a: DelegationLookup, b: DelegationLookup): boolean {
  return a.rootRunId === b.rootRunId && a.conversationId === b.conversationId && a.processRunId === b.processRunId;
}

/** A "delegation-changed" reloads when no plan is shown or it names the shown one. */
export function changeConcernsPanel(payload: Json, loadedPlanId: string | null): boolean {
  return loadedPlanId === null || payload?.planId === loadedPlanId;
}

export const isActiveStatus = (status: unknown) => typeof status === "string" && ACTIVE_STATUSES.includes(status);

export function activeTaskCount(tasks: Json[]): number {
  return tasks.filter((t) => isActiveStatus(t?.status)).length;
}

/**
 * The tasks depth-first: siblings by creation time, then id. A task whose
 * parent is not in the list is walked as a root, so that none is lost.
 */
export function taskTree(tasks: Json[]): Json[] {
  const ids = new Set(tasks.map((t) => t?.id));
  const children = new Map<string | null, Json[]>();
  for (const task of tasks) {
    const parent = typeof task?.parentTaskId === "string" && ids.has(task.parentTaskId) ? task.parentTaskId : null;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent)!.push(task);
  }
  const order = (a: Json, b: Json) =>
    String(a?.createdAt ?? "").localeCompare(String(b?.createdAt ?? "")) || String(a?.id ?? "").localeCompare(String(b?.id ?? ""));
  for (const group of children.values()) group.sort(order);
  const out: Json[] = [];
  const seen = new Set<unknown>();
  const walk = (parent: string | null) => {
    for (const task of children.get(parent) ?? []) {
      if (seen.has(task.id)) continue;
      seen.add(task.id);
      out.push(task);
      walk(task.id);
    }
  };
  walk(null);
  return out;
}

export function indentPx(depth: unknown): number {
  const n = typeof depth === "number" && Number.isFinite(depth) ? depth : 1;
  return Math.max(0, n - 1) * INDENT_PX;
}

/** "task_state_waiting_for_input" → "waiting for input". */
export function statusText(status: unknown): string {
  return String(status ?? "").replace(/^task_state_/, "").replace(/_/g, " ");
}

export type StatusLook =
  | { kind: "dot"; tone: "success" | "muted" }
  | { kind: "pill"; tone: "danger" | "approval" | "warning" | "primary" };

export function statusLook(status: unknown): StatusLook {
  const s = String(status ?? "").replace(/^task_state_/, "");
  if (DOT_STATUSES.includes(s)) return { kind: "dot", tone: s === "completed" ? "success" : "muted" };
  if (s === "failed" || s === "timed_out") return { kind: "pill", tone: "danger" };
  if (s === "waiting_for_approval") return { kind: "pill", tone: "approval" };
  if (s.startsWith("waiting") || s === "blocked") return { kind: "pill", tone: "warning" };
  return { kind: "pill", tone: "primary" };
}

/** "LOCAL · default · depth 1". */
export function taskOrigin(task: Json): string {
  const capability = String(task?.assignedCapabilityId ?? "").replace(/^(local-agent|a2a-agent):/, "");
  return `${String(task?.delegationMode ?? "").toUpperCase()} · ${capability} · depth ${task?.depth ?? ""}`;
}

/** 45 → "45s", 125 → "2m 5s", 3780 → "1h 3m"; anything unreadable "—". */
export function durationText(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return NO_TIME;
  const whole = Math.floor(seconds);
  if (whole < 60) return `${whole}s`;
  if (whole < 3600) return `${Math.floor(whole / 60)}m ${whole % 60}s`;
  return `${Math.floor(whole / 3600)}h ${Math.floor((whole % 3600) / 60)}m`;
}

/** From the start (else creation) to the finish (else now). */
export function elapsedText(task: Json, now: number): string {
  const ms = elapsedMs(task?.startedAt ?? task?.createdAt, task?.finishedAt, now);
  return ms === null ? NO_TIME : durationText(ms / 1000);
}

export const timeoutText = (task: Json) => durationText(task?.timeoutSeconds);
export const attemptText = (task: Json) => `Attempt ${task?.attemptCount ?? 0}/${task?.maxAttempts ?? 0}`;

export function contextText(task: Json): string {
  const turns = typeof task?.contextTurns === "number" ? ` · ${task.contextTurns} turns` : "";
  return `Context ${task?.contextPolicy ?? ""}${turns}`;
}

export function limitsText(task: Json, locale?: string): string {
  const number = (value: unknown) => (typeof value === "number" ? value.toLocaleString(locale) : "—");
  return `Limits ${number(task?.maxModelTurns)} turns · ${number(task?.maxToolCalls)} calls · ${number(task?.maxTokens)} tokens`;
}

export function updatedText(task: Json): string {
  const date = new Date(task?.updatedAt ?? "");
  return `updated ${Number.isNaN(date.getTime()) ? NO_TIME : date.toLocaleTimeString()}`;
}

export function canRetry(task: Json): boolean {
  const attempts = Number(task?.attemptCount ?? 0);
  return RETRYABLE_STATUSES.includes(task?.status) && attempts < Number(task?.maxAttempts ?? 0);
}

export interface MessageBox {
  kind: "instruction" | "follow_up";
  placeholder: string;
  button: string;
}

/** The message a task takes in its status, if any. */
export function messageBoxOf(status: unknown): MessageBox | null {
  if (status === "ready" || status === "running") return { kind: "instruction", placeholder: "Additional instruction", button: "Send" };
  if (status === "waiting_for_input" || status === "waiting_for_event") {
    return { kind: "follow_up", placeholder: "Follow-up or requested input", button: "Follow up" };
  }
  return null;
}

const RUN_CONTROL_BUTTONS: [string, string][] = [
  ["approve", "Approve and execute"],
  ["resume", "Resume"],
  ["reject", "Reject"],
];

export interface RunControl {
  summary: string;
  actions: { action: string; label: string }[];
}

/** A remote agent's approval request on a task waiting for approval. */
export function runControlOf(task: Json): RunControl | null {
  const request = task?.status === "waiting_for_approval" ? task?.result?.runControl : null;
  if (!request || typeof request !== "object") return null;
  const allowed = Array.isArray(request.allowedActions) ? request.allowedActions : [];
  const summary = typeof request.summary === "string" && request.summary.trim() ? request.summary : RUN_CONTROL_FALLBACK;
  return {
    summary,
    actions: RUN_CONTROL_BUTTONS.filter(([action]) => allowed.includes(action)).map(([action, label]) => ({ action, label })),
  };
}

/** Fetched events over the known ones by sequence, ascending, the newest `MAX_EVENTS`. */
export function mergeEvents(known: DelegationEvent[], fetched: DelegationEvent[]): DelegationEvent[] {
  const bySequence = new Map<number, DelegationEvent>();
  for (const event of [...known, ...fetched]) {
    if (typeof event?.sequence === "number") bySequence.set(event.sequence, event);
  }
  return [...bySequence.values()].sort((a, b) => a.sequence - b.sequence).slice(-MAX_EVENTS);
}

/**
 * Reads the plan's events after `known` page by page until a page brings
 * nothing newer; `fresh` starts from sequence 0 and drops what was known.
 */
export async function loadEvents(
  listPage: (afterSequence: number) => Promise<DelegationEvent[]>,
  known: DelegationEvent[],
  fresh: boolean,
): Promise<DelegationEvent[]> {
  let events = fresh ? [] : known;
  let after = fresh ? 0 : (events.at(-1)?.sequence ?? 0);
  for (;;) {
    const page = await listPage(after);
    const list = Array.isArray(page) ? page : [];
    const last = Math.max(after, ...list.map((e) => (typeof e?.sequence === "number" ? e.sequence : after)));
    events = mergeEvents(events, list);
    if (list.length === 0 || last <= after) return events;
    after = last;
  }
}

function idsIn(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  return list
    .map((item) => (typeof item === "string" ? item : typeof item?.id === "string" ? item.id : null))
    .filter((id): id is string => id !== null);
}

const writtenArtifact = (event: DelegationEvent) =>
  event?.eventType === "artifact.written" && typeof event.payload?.artifactId === "string" ? (event.payload.artifactId as string) : null;

/** A task's input artifacts, those its result names and those it wrote, each once. */
export function taskArtifactIds(task: Json, events: DelegationEvent[]): string[] {
  const result = task?.result;
  const ids = [
    ...idsIn(task?.inputArtifactIds),
    ...idsIn(result?.artifacts),
    ...idsIn(result?.artifactIds),
    ...idsIn(result?.outputArtifactIds),
    ...events.filter((e) => e?.taskId === task?.id).map(writtenArtifact),
  ];
  return [...new Set(ids.filter((id): id is string => typeof id === "string"))];
}

/** Every artifact the panel may show: the tasks' and the plan's written ones. */
export function planArtifactIds(tasks: Json[], events: DelegationEvent[]): string[] {
  const ids = tasks.flatMap((task) => taskArtifactIds(task, events));
  for (const event of events) {
    const id = writtenArtifact(event);
    if (id) ids.push(id);
  }
  return [...new Set(ids)];
}

// A task that finishes gives up its reservations without an event of their own.
const FINISHING_EVENTS = ["task.completed", "task.failed", "task.cancelled", "task.timed_out"];

/** The reservations a task still holds: reserved, and neither released nor ended with the task since. */
export function taskReservations(taskId: string, events: DelegationEvent[]): { reservationId: string; resourceKey: string }[] {
  const byId = new Map<string, { reservationId: string; resourceKey: string }>();
  for (const event of events) {
    if (event?.taskId !== taskId) continue;
    const { reservationId, resourceKey } = event.payload ?? {};
    if (event.eventType === "resource.reserved" && typeof reservationId === "string" && typeof resourceKey === "string") {
      byId.set(reservationId, { reservationId, resourceKey });
    } else if (event.eventType === "resource.released" && typeof reservationId === "string") {
      byId.delete(reservationId);
    } else if (FINISHING_EVENTS.includes(event.eventType)) {
      byId.clear();
    }
  }
  return [...byId.values()];
}

export function artifactLabel(id: string, artifact: Json | undefined): string {
  return artifact ? `${artifact.logicalName} v${artifact.version}` : id;
}

/** A text as it is; any other value as JSON indented by 2. */
export function artifactContentText(content: unknown): string {
  if (typeof content === "string") return content;
  return JSON.stringify(content ?? null, null, 2);
}
