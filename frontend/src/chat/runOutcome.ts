// How a finished run ended, and its reason in words a person reads. A stop
// is recorded as a failure whose summary says so.

export const STOPPED_BY_USER = "Stopped by user";
export const WAITING_FOR_MODEL = "Waiting for the model";
export const RUN_FAILED = "The agent run failed.";

export type RunOutcome = "running" | "waiting" | "completed" | "failed" | "stopped";

type Json = any;

export function runOutcome(run: Json): RunOutcome {
  const status = run?.status;
  if (status === "running" || status === "waiting" || status === "completed") return status;
  if (status === "failed" && typeof run?.summary === "string" && run.summary.trim() === STOPPED_BY_USER) return "stopped";
  // Interrupted and unknown endings are not successes either.
  return "failed";
}

// Internal reason codes ("context.recoverable:", "operation.cancelled:")
// lead some failure texts; they mean nothing to a person.
const INTERNAL_PREFIX = /^\s*[a-z_]+(?:\.[a-z_]+)+:\s*/;
const MESSAGE_KEYS = ["message", "error_description", "detail", "error"];

function messageIn(value: Json, depth = 0): string | null {
  if (depth > 4 || value === null || typeof value !== "object") return null;
  for (const key of MESSAGE_KEYS) {
    const found = value[key];
    if (typeof found === "string" && found.trim()) return found.trim();
  }
  for (const key of ["error", ...Object.keys(value)]) {
    const nested = messageIn(value[key], depth + 1);
    if (nested) return nested;
  }
  return null;
}

/**
 * The reason of a failed run for the transcript: the provider's own message
 * when the text carries its JSON answer, without internal prefixes.
 */
export function readableFailure(text: unknown): string {
  let reason = typeof text === "string" ? text : "";
  while (INTERNAL_PREFIX.test(reason)) reason = reason.replace(INTERNAL_PREFIX, "");
  const open = reason.indexOf("{");
  const close = reason.lastIndexOf("}");
  if (open >= 0 && close > open) {
    try {
      const message = messageIn(JSON.parse(reason.slice(open, close + 1)));
      if (message) return message;
    } catch {
      // Not JSON after all: the text is shown as it is.
    }
  }
  return reason.trim();
}

/** The line a finished run shows under its card, or null for one that needs none. */
export function runOutcomeText(run: Json): string | null {
  switch (runOutcome(run)) {
    case "stopped":
      return STOPPED_BY_USER;
    case "failed":
      return readableFailure(run?.summary) || RUN_FAILED;
    default:
      return null;
  }
}
