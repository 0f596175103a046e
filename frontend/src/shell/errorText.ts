import { notAvailableText } from "./notAvailable";

// The back end's answer for a command this build does not have.
const MISSING_COMMAND = /^Command \S+ not found$/;

/** Whether a failure says the command is not in this build. */
export function isMissingCommand(error: unknown): boolean {
  return typeof error === "string" && MISSING_COMMAND.test(error);
}

/**
 * The text shown for a failure value: an error's message, else the value as
 * text. A command this build lacks reads as a feature not available, never
 * as the back end's raw lookup failure.
 */
export function errorText(error: unknown): string {
  if (isMissingCommand(error)) return notAvailableText;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  if (typeof error === "string") return error;
  if (error === undefined) return "undefined";
  try {
    const text = JSON.stringify(error);
    return text === undefined ? String(error) : text;
  } catch {
    return String(error);
  }
}
