import { parseJsonText } from "./jsonText";
import { formatValue } from "../process/runPane";
import { accessIsFile, approvalOwner, approvalToolName, effectWords, toolDisplayName, type ToolOwner } from "../shell/toolWords";

// What the approval card shows of a pending capability approval.

type Json = any;

export interface ApprovalView {
  heading: string;
  operation: string;
  // The tool by its display name, and the server or agent it belongs to.
  tool: string;
  owner: ToolOwner;
  target: string;
  // Whether the target is a path the call names rather than a fallback.
  targetIsPath: boolean;
  tier: string | null;
  effect: string;
  effectText: string;
  // The call's arguments as rows, for calls that leave the program.
  arguments: { label: string; value: string }[];
  actor: string;
  warnings: string[];
  fileAccess: boolean;
  runControl: boolean;
  primaryLabel: string;
  canRequestChange: boolean;
  canReject: boolean;
}

export interface QueuedCallView {
  tool: string;
  target: string | null;
  requiresApproval: boolean;
}

const TIERS: Record<string, string> = {
  read: "Read",
  write: "Write (includes Read)",
  delete: "Delete (includes Write and Read)",
};

const str = (v: unknown) => (typeof v === "string" && v.length > 0 ? v : null);

export function approvalView(approval: Json): ApprovalView {
  const details = approval?.approvalDetails ?? null;
  const args = parseJsonText(details?.argumentsJson);
  const a = args.ok && args.value && typeof args.value === "object" ? args.value : {};
  const capability = str(approval?.capabilityName);
  const path = args.ok ? str(a.accessPath) ?? str(a.path) ?? str(a.target) ?? str(a.file) : null;
  const target = path ?? capability ?? "Workspace";
  const owner = approvalOwner(approval);
  const runsOutside = owner !== null && details?.operationType !== "a2a_run_control";
  const effect = String(approval?.effect ?? "");
  const fileAccess = effect === "file_access";
  let tier: string | null = null;
  if (fileAccess) {
    tier = args.ok ? TIERS[a.accessTier] ?? "Request access again: legacy approval has no tier" : "Unknown";
  }
  const runControl = details?.operationType === "a2a_run_control";
  const allowed: string[] = Array.isArray(a.allowedActions) ? a.allowedActions : [];
  const primaryLabel = fileAccess
    ? "Allow for this run"
    : runControl && allowed.includes("resume")
      ? "Resume"
      : "Approve and continue";
  return {
    heading: operationWords(approval),
    operation: str(details?.operationName) ?? capability ?? "",
    tool: approvalToolName(approval),
    owner,
    target,
    targetIsPath: path !== null,
    tier,
    effect,
    effectText: effectWords(approval, a.accessTier),
    arguments: runsOutside && args.ok && a && typeof a === "object" && !Array.isArray(a)
      ? Object.entries(a).map(([label, value]) => ({ label, value: formatValue(value) }))
      : [],
    actor: str(details?.actorName) ?? "Agent",
    warnings: Array.isArray(approval?.warnings) ? approval.warnings : [],
    fileAccess,
    runControl,
    primaryLabel,
    canRequestChange: !runControl,
    canReject: !runControl || allowed.includes("reject"),
  };
}

function reindent(text: unknown): string {
  if (typeof text !== "string") return "";
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

/** The text of the "Approval details" item of the review pane. */
export function approvalDetailsText(approval: Json): string {
  const view = approvalView(approval);
  const details = approval?.approvalDetails ?? {};
  const identifiers = {
    approvalId: approval?.id ?? null,
    runId: approval?.runId ?? null,
    stepId: approval?.agentStepId ?? null,
    taskId: details?.taskId ?? null,
    intentId: details?.intentId ?? null,
  };
  return [
    `Operation: ${view.operation}`,
    `Target: ${view.target}`,
    `Tool: ${view.tool}`,
    `Effect: ${view.effectText}`,
    `Actor: ${view.actor}`,
    ["Warnings:", ...(view.warnings.length > 0 ? view.warnings.map((w) => `- ${w}`) : ["None"])].join("\n"),
    `Identifiers:\n${JSON.stringify(identifiers, null, 2)}`,
    `Inputs:\n${reindent(details?.argumentsJson)}`,
  ].join("\n\n");
}

function callTarget(args: Json): string | null {
  if (!args || typeof args !== "object") return null;
  for (const key of ["accessPath", "path", "relativePath", "target", "file", "url", "query"]) {
    if (typeof args[key] === "string" && args[key].length > 0) return args[key];
  }
  return null;
}

/**
 * Every call queued behind the approval, from the approval step's output, so
 * that approving a batch shows all it releases, not only the first call.
 */
export function queuedCallsOf(approval: Json, steps: Json[]): QueuedCallView[] {
  if (!approval) return [];
  const approvalSteps = steps.filter((s) => s?.stepType === "approval" && s.runId === approval.runId);
  const step =
    approvalSteps.find((s) => s.id === approval.agentStepId) ??
    [...approvalSteps].sort((a, b) => String(b.startedAt).localeCompare(String(a.startedAt)))[0];
  const output = parseJsonText(step?.outputJson);
  const calls = output.ok ? output.value?.queuedCalls : null;
  if (!Array.isArray(calls)) return [];
  return calls.map((call: Json) => ({
    tool: toolDisplayName(str(call?.tool?.name) ?? str(call?.toolId)),
    target: callTarget(call?.arguments),
    requiresApproval: call?.requiresApproval === true,
  }));
}

// What a call asks for, in words, for the card's heading.
const TIER_WORDS: Record<string, string> = {
  read: "Read files outside the workspace",
  write: "Write files outside the workspace",
  delete: "Delete files outside the workspace",
};
const PATCH_WORDS = "Change files with a patch";

/** "file" when the path is a file the call names, else the kind the approval gives. */
export function accessKindWord(approval: Json, steps: Json[] = []): string {
  const args = parseJsonText(approval?.approvalDetails?.argumentsJson);
  const a = args.ok && args.value && typeof args.value === "object" ? args.value : {};
  const named = approvalChange(approval, steps).files;
  if (typeof a.path === "string") named.push(a.path);
  if (accessIsFile(a.accessPath, a.accessKind, named)) return "file";
  return typeof a.accessKind === "string" && a.accessKind ? a.accessKind : "folder";
}

/** The operation named in words rather than by its identifier. */
export function operationWords(approval: Json): string {
  const details = approval?.approvalDetails ?? null;
  const args = parseJsonText(details?.argumentsJson);
  const a = args.ok && args.value && typeof args.value === "object" ? args.value : {};
  if (approval?.effect === "file_access") return TIER_WORDS[a.accessTier] ?? "Access files outside the workspace";
  const name = str(details?.operationName) ?? str(approval?.capabilityName) ?? "";
  if (/apply_patch|\.patch$/.test(name) || findPatch(a) !== null) return PATCH_WORDS;
  // An identifier ("internal.pdf.merge", "send_email") reads as its last words.
  if (/^[\w.:/-]+$/.test(name) && /[._:/-]/.test(name)) return identifierWords(name);
  return name;
}

function identifierWords(name: string): string {
  const last = name.split(/[.:/]/).filter((p) => p.length > 0).at(-1) ?? name;
  const words = last.replace(/[_-]+/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : name;
}

/** The text of a patch among a call's arguments, searched a few levels deep. */
export function findPatch(value: Json, depth = 0): string | null {
  if (depth > 4 || value === null || typeof value !== "object") return null;
  if (typeof value.patch === "string" && value.patch.length > 0) return value.patch;
  for (const nested of Object.values(value)) {
    const found = findPatch(nested, depth + 1);
    if (found !== null) return found;
  }
  return null;
}

export interface PatchLine {
  kind: "file" | "add" | "remove" | "context";
  text: string;
}

const FILE_HEADER = /^\*\*\* (Add|Update|Delete) File: (.*)$/;
const MOVE_HEADER = /^\*\*\* Move to: (.*)$/;

/** The files a patch touches, in order, each once. */
export function patchFiles(patch: string): string[] {
  const files: string[] = [];
  for (const line of patch.split(/\r?\n/)) {
    const match = FILE_HEADER.exec(line) ?? MOVE_HEADER.exec(line);
    const path = match?.[match.length - 1]?.trim();
    if (path && !files.includes(path)) files.push(path);
  }
  return files;
}

/** A patch as lines a person reads: file headers, added, removed and kept lines. */
export function patchLines(patch: string): PatchLine[] {
  const lines: PatchLine[] = [];
  for (const line of patch.split(/\r?\n/)) {
    if (line === "*** Begin Patch" || line === "*** End Patch" || line === "*** End of File") continue;
    const header = FILE_HEADER.exec(line);
    if (header) {
      lines.push({ kind: "file", text: `${header[1]} ${header[2].trim()}` });
      continue;
    }
    const move = MOVE_HEADER.exec(line);
    if (move) lines.push({ kind: "file", text: `Move to ${move[1].trim()}` });
    else if (line.startsWith("+")) lines.push({ kind: "add", text: line.slice(1) });
    else if (line.startsWith("-")) lines.push({ kind: "remove", text: line.slice(1) });
    else if (line.startsWith("@@")) lines.push({ kind: "context", text: line });
    else if (line.startsWith(" ")) lines.push({ kind: "context", text: line.slice(1) });
  }
  return lines;
}

/**
 * The change an approval would release: the patch of the approved call, or
 * of the first queued call that carries one, and the files it touches.
 */
export function approvalChange(approval: Json, steps: Json[]): { files: string[]; lines: PatchLine[] } {
  const args = parseJsonText(approval?.approvalDetails?.argumentsJson);
  let patch = args.ok ? findPatch(args.value) : null;
  if (patch === null) {
    const step = steps.find((s) => s?.stepType === "approval" && s.id === approval?.agentStepId);
    const output = parseJsonText(step?.outputJson);
    patch = output.ok ? findPatch(output.value) : null;
  }
  if (patch === null) return { files: [], lines: [] };
  return { files: patchFiles(patch), lines: patchLines(patch) };
}

const ACCESS_VERBS: Record<string, string> = { read: "read", write: "write", delete: "delete" };

/** One sentence of what an approval asks, naming the tool and the file or folder. */
export function approvalSentence(approval: Json, steps: Json[] = []): string {
  const view = approvalView(approval);
  if (view.fileAccess) {
    const args = parseJsonText(approval?.approvalDetails?.argumentsJson);
    const tier = args.ok ? args.value?.accessTier : null;
    const verb = ACCESS_VERBS[tier] ?? "use";
    return `${view.tool} asks to ${verb} the ${accessKindWord(approval, steps)} '${view.target}'.`;
  }
  if (view.runControl) return str(approval?.summary) ?? `${view.tool} asks for your decision.`;
  const where = view.owner?.kind === "server" ? ` on ${view.owner.name}` : "";
  return `${view.tool}${where} waits for approval: ${view.effectText.toLowerCase()}.`;
}
