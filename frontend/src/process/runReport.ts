// The run report's figures and rows: token usage, a node run's inputs and
// outputs labelled by the node's output fields, the chosen branch.

import { nodeOutputs, type FlowEdge, type FlowNode, type IoField } from "./processBoard";
import { formatValue, type ValueRow } from "./runPane";
import { parseJsonText } from "../chat/jsonText";

type Json = any;

export const NO_TOKEN_USAGE = "No model token usage was recorded for this run.";
export const NO_INPUT_SNAPSHOT = "No input snapshot persisted.";
export const NO_STRUCTURED_OUTPUTS = "No structured outputs persisted.";
export const NOT_AVAILABLE_DATE = "Not available";
export const UNKNOWN_NODE_TYPE = "unknown";

export const USAGE_COUNTS = [
  ["nonCacheInputTokens", "Non-cache input"],
  ["cacheReadTokens", "Cache read"],
  ["cacheWriteTokens", "Cache write"],
  ["outputTokens", "Output"],
  ["reasoningTokens", "Reasoning"],
] as const;

export type UsageKey = (typeof USAGE_COUNTS)[number][0];
export type Usage = Record<UsageKey, number>;

const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function usageOf(raw: Json): Usage {
  return Object.fromEntries(USAGE_COUNTS.map(([key]) => [key, count(raw?.[key])])) as Usage;
}

export const usageTotal = (usage: Usage) => USAGE_COUNTS.reduce((sum, [key]) => sum + usage[key], 0);

export function runUsage(nodeRuns: Json[] | null | undefined): Usage {
  const total = usageOf(null);
  for (const nodeRun of nodeRuns ?? []) {
    const usage = usageOf(nodeRun?.usage);
    for (const [key] of USAGE_COUNTS) total[key] += usage[key];
  }
  return total;
}

export const tokensText = (total: number) => `${total.toLocaleString()} tokens`;

/** Output fields a report labels rows with: a process node's outputs, a decision's reason. */
export function reportOutputFields(node: FlowNode | undefined): IoField[] {
  if (!node || (node.type !== "process" && node.type !== "decision")) return [];
  return nodeOutputs(node);
}

function formatTyped(value: unknown, field: IoField | undefined): string {
  if (field?.dataType !== "object") return formatValue(value);
  if (Array.isArray(value)) return value.map((item, i) => `${i + 1}. ${nested(formatTyped(item, { ...field, isArray: false }))}`).join("\n");
  if (value !== null && typeof value === "object") {
    return Object.entries(value as Record<string, unknown>)
      .map(([key, item]) => {
        const child = matchField(field.children, key);
        return `${child?.name || key}: ${nested(formatTyped(item, child))}`;
      })
      .join("\n");
  }
  return formatValue(value);
}

const nested = (text: string) => (text.includes("\n") ? `\n${text}` : text);

const matchField = (fields: IoField[], key: string) =>
  fields.find((field) => field.id === key) ?? fields.find((field) => field.name === key);

/** Rows of a JSON object text; anything but an object gives none. */
export function jsonRows(text: unknown, fields: IoField[] = []): ValueRow[] {
  const parsed = parseJsonText(text);
  if (!parsed.ok || parsed.value === null || typeof parsed.value !== "object" || Array.isArray(parsed.value)) return [];
  return Object.entries(parsed.value as Record<string, unknown>).map(([key, value]) => {
    const field = matchField(fields, key);
    return { label: field?.name || key, value: formatTyped(value, field) };
  });
}

/** The chosen branch: the edge's trimmed label, else the node it leads to. */
export function branchText(edgeId: string, edges: FlowEdge[], nodes: FlowNode[] = []): string {
  const edge = edges.find((item) => item.id === edgeId);
  if (!edge) return "A branch no longer on the board";
  const target = nodes.find((node) => node.id === edge.to);
  return edge.label?.trim() || (target?.label?.trim() ? `To ${target.label.trim()}` : "Unlabelled branch");
}

export function reportDate(value: string | null | undefined): string {
  const date = value ? new Date(value) : null;
  if (!date || Number.isNaN(date.getTime())) return NOT_AVAILABLE_DATE;
  return date.toLocaleString(undefined, {
    year: "numeric",
    month: "short",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
}
