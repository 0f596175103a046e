// Claude thinking controls: they read and rewrite the endpoint's config JSON
// in place, so the raw editor and the controls never disagree.

type Json = any;

export type ClaudeFamily = "adaptive-default" | "adaptive-only" | "adaptive-preferred" | "legacy";
export type ThinkingMode = "default" | "adaptive" | "enabled" | "disabled";

export const CONFIG_NOT_OBJECT = "Config JSON must be an object to use Claude thinking controls.";
export const CONFIG_UNREADABLE = "Fix Config JSON to use Claude thinking controls.";
export const DEFAULT_BUDGET_TOKENS = 2048;

export const FAMILY_GUIDANCE: Record<ClaudeFamily, string> = {
  "adaptive-default":
    "Claude Mythos Preview defaults to adaptive thinking. Disabled mode is rejected, and omitted display is the default unless you opt into summaries.",
  "adaptive-only":
    "Claude Opus 4.7 should use adaptive thinking. Manual budget_tokens mode is rejected, and omitted display is the default unless you opt into summaries.",
  "adaptive-preferred":
    "Claude Opus 4.6 and Sonnet 4.6 should use adaptive thinking. Manual budget_tokens mode still works, but Anthropic marks it as deprecated.",
  legacy:
    "Older Claude models require manual thinking.type enabled with budget_tokens. Adaptive thinking and effort guidance are not supported.",
};

export function claudeFamily(model: string): ClaudeFamily {
  const name = model.trim().toLowerCase();
  if (name.startsWith("claude-mythos-preview")) return "adaptive-default";
  if (name.startsWith("claude-opus-4-7")) return "adaptive-only";
  if (name.startsWith("claude-opus-4-6") || name.startsWith("claude-sonnet-4-6")) return "adaptive-preferred";
  return "legacy";
}

export type ConfigRead = { ok: true; config: Record<string, Json> } | { ok: false; error: string };

export function readConfig(text: string): ConfigRead {
  if (text.trim() === "") return { ok: true, config: {} };
  let value: Json;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: CONFIG_UNREADABLE };
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return { ok: false, error: CONFIG_NOT_OBJECT };
  return { ok: true, config: value };
}

const MODE_LABELS: Record<ThinkingMode, string> = {
  default: "Provider default",
  adaptive: "Adaptive",
  enabled: "Manual budget",
  disabled: "Disabled",
};

export function thinkingMode(config: Record<string, Json>): ThinkingMode {
  const type = config.thinking?.type;
  return type === "adaptive" || type === "enabled" || type === "disabled" ? type : "default";
}

export function modeOptions(family: ClaudeFamily): { value: ThinkingMode; label: string }[] {
  const modes: ThinkingMode[] = ["default", "adaptive", "enabled", "disabled"];
  return modes
    .filter((m) => !(m === "adaptive" && family === "legacy"))
    .filter((m) => !(m === "enabled" && family === "adaptive-only"))
    .filter((m) => !(m === "disabled" && family === "adaptive-default"))
    .map((value) => ({ value, label: MODE_LABELS[value] }));
}

export function effortOptions(family: ClaudeFamily): { value: string; label: string }[] {
  const options = [
    { value: "", label: "Model default" },
    { value: "low", label: "Low" },
    { value: "medium", label: "Medium" },
    { value: "high", label: "High" },
  ];
  if (family !== "legacy") options.push({ value: "max", label: "Max" });
  if (family === "adaptive-only") options.push({ value: "xhigh", label: "XHigh" });
  return options;
}

export const DISPLAY_OPTIONS = [
  { value: "", label: "Model default" },
  { value: "summarized", label: "Summarized" },
  { value: "omitted", label: "Omitted" },
];

export const showsDisplay = (mode: ThinkingMode) => mode === "adaptive" || mode === "enabled";
export const showsEffort = (mode: ThinkingMode, family: ClaudeFamily) =>
  mode === "adaptive" || (mode === "default" && family === "adaptive-default");

const clone = (config: Record<string, Json>): Record<string, Json> => JSON.parse(JSON.stringify(config));

function objectAt(config: Record<string, Json>, key: string): Record<string, Json> {
  const value = config[key];
  if (value && typeof value === "object" && !Array.isArray(value)) return value;
  config[key] = {};
  return config[key];
}

function removeEffort(config: Record<string, Json>): void {
  if (config.output_config && typeof config.output_config === "object") delete config.output_config.effort;
}

/** The config text after a change: empty objects dropped, indented by 2, or empty. */
export function writeConfig(config: Record<string, Json>): string {
  for (const key of ["thinking", "output_config"]) {
    const value = config[key];
    if (value && typeof value === "object" && !Array.isArray(value) && Object.keys(value).length === 0) delete config[key];
  }
  return Object.keys(config).length === 0 ? "" : JSON.stringify(config, null, 2);
}

export function setMode(config: Record<string, Json>, mode: ThinkingMode, family: ClaudeFamily): Record<string, Json> {
  const next = clone(config);
  if (mode === "default") {
    delete next.thinking;
    if (family !== "adaptive-default") removeEffort(next);
    return next;
  }
  const thinking = objectAt(next, "thinking");
  thinking.type = mode;
  if (mode === "adaptive") {
    delete thinking.budget_tokens;
  } else if (mode === "enabled") {
    if (!(typeof thinking.budget_tokens === "number" && thinking.budget_tokens > 0)) thinking.budget_tokens = DEFAULT_BUDGET_TOKENS;
    removeEffort(next);
  } else {
    delete thinking.display;
    delete thinking.budget_tokens;
    removeEffort(next);
  }
  return next;
}

export function setDisplay(config: Record<string, Json>, display: string): Record<string, Json> {
  const next = clone(config);
  const thinking = objectAt(next, "thinking");
  if (display) thinking.display = display;
  else delete thinking.display;
  return next;
}

export function setEffort(config: Record<string, Json>, effort: string): Record<string, Json> {
  const next = clone(config);
  const output = objectAt(next, "output_config");
  if (effort) output.effort = effort;
  else delete output.effort;
  return next;
}

export function setBudgetTokens(config: Record<string, Json>, value: string): Record<string, Json> {
  const next = clone(config);
  const thinking = objectAt(next, "thinking");
  const trimmed = value.trim();
  const number = /^\d+$/.test(trimmed) ? Number(trimmed) : NaN;
  if (Number.isSafeInteger(number) && number > 0) thinking.budget_tokens = number;
  else delete thinking.budget_tokens;
  return next;
}
