import { parseJsonText } from "./jsonText";

// What the approval card shows of a pending capability approval.

type Json = any;

export interface ApprovalView {
  heading: string;
  target: string;
  tier: string | null;
  effect: string;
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
  const target = args.ok
    ? str(a.accessPath) ?? str(a.path) ?? str(a.target) ?? str(a.file) ?? capability ?? "Workspace"
    : capability ?? "Workspace";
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
    heading: str(details?.operationName) ?? capability ?? "",
    target,
    tier,
    effect,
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
    `Operation: ${view.heading}`,
    `Target: ${view.target}`,
    `Effect: ${view.effect}`,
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
    tool: str(call?.tool?.name) ?? str(call?.toolId) ?? "tool",
    target: callTarget(call?.arguments),
    requiresApproval: call?.requiresApproval === true,
  }));
}
