// What the run pane derives from a run state: the nodes' runtime badges, the
// rows of a manual gate's inputs and of an approval's planned input, and the
// approval dialog's texts. The run state's keys are the back end's records.

import type { RuntimeBadge } from "./ProcessBoardCanvas.vue";
import { nodeOutputs, STOP_NODE_ID, START_NODE_ID, type FlowNode } from "./processBoard";
import { parseJsonText } from "../chat/jsonText";
import { approvalToolName, toolDisplayName } from "../shell/toolWords";

type Json = any;

export const NO_ACTIVE_RUN = "No active process run.";
export const NODE_PERMISSIONS_CAPABILITY = "internal.process.file_access";
export const NODE_PERMISSIONS_SUMMARY = "Node permissions are configured. Continue this paused run.";
export const NODE_PERMISSIONS_BADGE = "Ready to continue with node permissions";
export const MISSING_STEP_LABEL = "Step";
export const APPROVAL_REQUIRED = "Approval Required";
export const APPROVAL_SUBTITLE = "This process node is waiting for capability approval.";
export const DESTRUCTIVE_APPROVAL_SUBTITLE = "This process node is waiting for destructive capability approval.";
export const DECISION_REVIEW_TITLE = "Decision Review";
export const DECISION_REVIEW_SUBTITLE = "A process decision is waiting for human approval.";
export const NO_MAPPED_INPUTS = "No mapped inputs for this decision.";
export const NO_PRIOR_CONTEXT = "No prior context is available for this decision.";
export const NO_TRACE = "No trace available for this step yet.";
export const NO_VALUE = "No value";

const CANCELLABLE = new Set(["running", "interrupted", "waiting_manual_gate", "waiting_capability_approval"]);

export const isNodePermissionsApproval = (approval: Json) =>
  !!approval && approval.capabilityId === NODE_PERMISSIONS_CAPABILITY;

/** Per node id its latest valid node run: the highest attempt, a later entry winning a tie. */
export function latestNodeRuns(nodeRuns: Json[] | null | undefined): Map<string, Json> {
  const latest = new Map<string, Json>();
  for (const nodeRun of nodeRuns ?? []) {
    if (!nodeRun || nodeRun.invalidatedAt) continue;
    const current = latest.get(nodeRun.nodeId);
    if (!current || Number(nodeRun.attempt) >= Number(current.attempt)) latest.set(nodeRun.nodeId, nodeRun);
  }
  return latest;
}

export function runtimeBadges(state: Json): Record<string, RuntimeBadge> {
  const badges: Record<string, RuntimeBadge> = {};
  if (!state) return badges;
  for (const [nodeId, nodeRun] of latestNodeRuns(state.nodeRuns)) {
    badges[nodeId] =
      nodeRun.status === "failed"
        ? { state: "failure", label: `${nodeRun.nodeLabel} failed` }
        : { state: "success", label: `${nodeRun.nodeLabel} completed` };
  }
  const approval = state.pendingCapabilityApproval;
  if (approval) {
    badges[approval.nodeId] = {
      state: "waiting",
      label: isNodePermissionsApproval(approval) ? NODE_PERMISSIONS_BADGE : `Waiting for approval at ${approval.nodeLabel}`,
    };
    return badges;
  }
  const gate = state.waitingManualGate;
  if (gate) {
    badges[gate.nodeId] = { state: "waiting", label: `Waiting for manual decision at ${gate.nodeLabel}` };
    return badges;
  }
  const run = state.run ?? {};
  const nextId = run.nextNodeId;
  if (nextId) {
    const node = (state.snapshot?.nodes ?? []).find((n: Json) => n?.id === nextId);
    const label = node ? node.label : MISSING_STEP_LABEL;
    if (run.status === "failed") {
      badges[nextId] = { state: "failure", label: `${label} failed` };
      return badges;
    }
    if (run.status === "running") {
      badges[nextId] = { state: "running", label: `${label} is running` };
      return badges;
    }
    if (run.status === "interrupted") badges[nextId] = { state: "waiting", label: `${label} is paused` };
  }
  if (run.status === "completed") {
    badges[START_NODE_ID] = { state: "success", label: "Start completed" };
    badges[STOP_NODE_ID] = { state: "success", label: "Stop completed" };
  }
  return badges;
}

/** Which header buttons the run shows. */
export function runButtons(state: Json) {
  const run = state?.run ?? {};
  const permissions = isNodePermissionsApproval(state?.pendingCapabilityApproval);
  return {
    continue: run.status === "interrupted" || permissions,
    restartLatest: !!run.latestKnownVersion && run.latestKnownVersion !== run.processVersion,
    cancel: CANCELLABLE.has(run.status),
    report: run.status === "completed",
  };
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

/** Plain value text: lists as "- " lines, objects as "key: value" lines; a nested
 * value of several lines starts on a new line. */
export function formatValue(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  if (Array.isArray(value)) return value.map((item) => `- ${nested(formatValue(item))}`).join("\n");
  if (isObject(value)) return Object.entries(value).map(([key, item]) => `${key}: ${nested(formatValue(item))}`).join("\n");
  return String(value);
}

const nested = (text: string) => (text.includes("\n") ? `\n${text}` : text);

export interface ValueRow {
  label: string;
  value: string;
}

/** The inputs a decision maps, as label/value rows read from the gate's input JSON. */
export function gateInputRows(gate: Json, snapshotNodes: FlowNode[]): ValueRow[] {
  const parsed = parseJsonText(gate?.inputJson);
  const values: Record<string, unknown> = parsed.ok && isObject(parsed.value) ? parsed.value : {};
  const decision = snapshotNodes.find((node) => node.id === gate?.nodeId);
  const refs = decision?.decisionSettings?.inputs ?? [];
  if (refs.length === 0) return [];
  const byId = new Map(snapshotNodes.map((node) => [node.id, node]));
  const rows: ValueRow[] = [];
  for (const ref of refs) {
    const source = byId.get(ref.sourceNodeId);
    const output = source ? nodeOutputs(source).find((field) => field.id === ref.sourceOutputId) : undefined;
    const name = output?.name ?? ref.sourceOutputId;
    const label = source ? `${source.label} -> ${name}` : ref.sourceOutputId;
    const value = name in values ? values[name] : values[ref.sourceOutputId];
    if (value === undefined) continue;
    rows.push({ label, value: formatValue(value) });
  }
  if (rows.length > 0) return rows;
  return Object.entries(values).map(([key, value]) => ({ label: key, value: formatValue(value) }));
}

/** The approval's planned input: an object's keys, else one "value" row. */
export function plannedInputRows(argumentsJson: unknown): ValueRow[] {
  if (typeof argumentsJson !== "string" || argumentsJson === "") return [];
  const parsed = parseJsonText(argumentsJson);
  if (!parsed.ok) return [{ label: "value", value: argumentsJson }];
  if (isObject(parsed.value)) return Object.entries(parsed.value).map(([key, value]) => ({ label: key, value: formatValue(value) }));
  return [{ label: "value", value: formatValue(parsed.value) }];
}

/** The allowed actions of an "a2a_run_control" approval; empty for other kinds. */
function allowedActions(approval: Json): string[] {
  const details = approval?.approvalDetails;
  if (details?.operationType !== "a2a_run_control") return [];
  const parsed = parseJsonText(details.argumentsJson);
  const list = parsed.ok && isObject(parsed.value) ? parsed.value.allowedActions : null;
  return Array.isArray(list) ? list.filter((item): item is string => typeof item === "string") : [];
}

export function approvalTexts(approval: Json) {
  const details = approval?.approvalDetails ?? {};
  const runControl = details.operationType === "a2a_run_control";
  const actions = allowedActions(approval);
  const destructive = approval?.effect === "destructive";
  const named = approval?.capabilityId || approval?.capabilityName || details.actorName;
  return {
    title: named ? approvalToolName(approval) : APPROVAL_REQUIRED,
    subtitle: destructive ? DESTRUCTIVE_APPROVAL_SUBTITLE : APPROVAL_SUBTITLE,
    destructive,
    approveLabel: actions.includes("resume") ? "Resume" : runControl ? "Approve and Execute" : "Approve and Continue",
    showReject: !(runControl && !actions.includes("reject")),
  };
}

const BUILTIN_SERVERS = new Set(["internal", "system"]);
const STEP_TYPE_WORDS: Record<string, string> = {
  approval: "Approval",
  tool_call: "Tool call",
  model_turn: "Model turn",
  run_failure: "Run failed",
};

/** A tool trace entry's title: the tool by its display name and, for an MCP tool, its server. */
export function stepTitle(step: Json): string {
  const tool = typeof step?.toolName === "string" ? step.toolName : "";
  const server = typeof step?.serverName === "string" ? step.serverName : "";
  if (tool && server && !BUILTIN_SERVERS.has(server)) return `${toolDisplayName(tool)} (${server})`;
  if (tool) return toolDisplayName(tool);
  const title = typeof step?.title === "string" ? step.title : "";
  if (title) return title;
  return STEP_TYPE_WORDS[step?.stepType] ?? toolDisplayName(step?.stepType);
}

const DECISION_WORDS: Record<string, string> = {
  approved: "Approved",
  rejected: "Rejected",
  revision_requested: "Change requested",
};

/**
 * A trace entry's status: an approval step the person already answered says
 * so, even where the step row still reads "waiting".
 */
export function stepStatusText(step: Json, nodeRun: Json, label: (status: string) => string): string {
  const status = String(step?.status ?? "");
  if (step?.stepType !== "approval" || status !== "waiting") return label(status);
  const output = parseJsonText(step?.outputJson);
  const decision = output.ok && isObject(output.value) ? DECISION_WORDS[String(output.value.decision)] : undefined;
  if (decision) return decision;
  const nodeStatus = String(nodeRun?.status ?? "");
  if (nodeStatus === "waiting_capability_approval") return label(status);
  if (nodeStatus === "running" || nodeStatus === "completed") return "Approved";
  return "Answered";
}

/** A step's input as label/value rows; text that is not a JSON object is one "value" row. */
export const stepInputRows = (inputJson: unknown): ValueRow[] => plannedInputRows(inputJson);

/** A branch of a manual gate by its edge label, else by the node it leads to. */
export function branchLabel(branch: Json, nodes: FlowNode[]): string {
  const label = typeof branch?.label === "string" ? branch.label.trim() : "";
  if (label) return label;
  const target = nodes.find((node) => node.id === branch?.targetNodeId);
  return target?.label?.trim() || "Continue";
}

/** The start inputs a run was given, as label/value rows named by the start node's fields. */
export function startInputRows(state: Json, nodes: FlowNode[]): ValueRow[] {
  const given = state?.startInputs;
  if (!isObject(given)) return [];
  const start = nodes.find((node) => node.id === START_NODE_ID);
  const fields = start?.startSettings?.inputs ?? [];
  return Object.entries(given).map(([key, value]) => {
    const field = fields.find((item) => item?.id === key || item?.name === key);
    return { label: field?.name || key, value: formatValue(value) };
  });
}

/** A trace entry starts open when its node run is unfinished or the step needs a look. */
export const stepStartsOpen = (nodeRun: Json, step: Json) =>
  nodeRun?.status !== "completed" || step?.status === "failed" || step?.status === "waiting" || step?.stepType === "approval";

/** Dot colours of node runs and steps. */
export function stepTone(status: string | null | undefined): "success" | "destructive" | "sky" | "warning" {
  if (status === "completed") return "success";
  if (status === "failed") return "destructive";
  if (status === "running") return "sky";
  return "warning";
}
