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

// The step a failed run keeps its full error text in.
export const RUN_FAILURE_STEP = "run_failure";
// A request the provider refused as invalid is refused again as it is.
const NOT_RETRYABLE = /^\s*input\.invalid:/;

/** The full error text of a failed run, as its run details keep it, or null. */
export function failureDetail(run: Json, steps: Json[]): string | null {
  if (runOutcome(run) !== "failed") return null;
  const step = (steps ?? []).find((s) => s?.runId === run?.id && s?.stepType === RUN_FAILURE_STEP);
  const detail = typeof step?.detail === "string" ? step.detail.trim() : "";
  return detail || null;
}

/** Whether sending the failed run's message again can succeed. */
export function canTryAgain(run: Json, steps: Json[]): boolean {
  if (runOutcome(run) !== "failed") return false;
  const detail = failureDetail(run, steps);
  return detail === null || !NOT_RETRYABLE.test(detail);
}

export interface RetryMessage {
  content: string;
  attachments: { path: string }[];
}

/**
 * The message a failed run answered, to send again: its text and the files
 * it carried, from the paths they were attached from.
 */
export function retryMessageOf(run: Json, messages: Json[]): RetryMessage | null {
  const message = (messages ?? []).find((m) => m?.id === run?.rootMessageId && m?.role === "user");
  if (!message) return null;
  const attachments: { path: string }[] = [];
  for (const attachment of Array.isArray(message.attachments) ? message.attachments : []) {
    let source: unknown = null;
    try {
      source = JSON.parse(attachment?.metadataJson ?? "null")?.sourcePath;
    } catch {
      source = null;
    }
    if (typeof source === "string" && source.length > 0) attachments.push({ path: source });
  }
  const content = typeof message.content === "string" ? message.content : "";
  if (!content.trim() && attachments.length === 0) return null;
  return { content, attachments };
}
