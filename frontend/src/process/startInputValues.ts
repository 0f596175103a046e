import type { StartInputField } from "../shell/processStart";

export const REQUIRED_TEXT = "Required.";
export const INVALID_VALUE_TEXT = "Invalid value.";
export const NOT_A_NUMBER_TEXT = "Must be a number.";
export const NOT_AN_ARRAY_TEXT = "Must be a JSON array.";
export const NOT_AN_OBJECT_TEXT = "Must be a JSON object.";

/** What the form holds for one field: a check state for single booleans, text otherwise
 * (a number input may hand back a number). */
export type StartInputEntry = string | boolean | number;

export type StartInputControl = "checkbox" | "number" | "textarea" | "date" | "datetime-local" | "text";

const typeOf = (field: StartInputField) => (field.dataType ?? "").trim().toLowerCase();

/** Arrays, "json" and "object" fields are entered as JSON text. */
export function holdsJson(field: StartInputField): boolean {
  const type = typeOf(field);
  return field.isArray === true || type === "json" || type === "object";
}

export function controlOf(field: StartInputField): StartInputControl {
  const type = typeOf(field);
  if (field.isArray !== true && type === "boolean") return "checkbox";
  if (field.isArray !== true && type === "number") return "number";
  if (holdsJson(field)) return "textarea";
  if (type === "date") return "date";
  if (type === "datetime") return "datetime-local";
  return "text";
}

export function startInputLabel(field: StartInputField): string {
  return field.name && field.name.trim() ? field.name : field.id;
}

export function startInputHint(field: StartInputField): string {
  const words = [field.dataType?.trim() ?? "", field.isArray ? "array" : "", field.required ? "required" : ""].filter(Boolean);
  return [field.description?.trim() ?? "", words.join(" / ")].filter(Boolean).join(" - ");
}

/** The form's entries when it opens: initial values where given, else false or empty text. */
export function initialEntries(
  fields: StartInputField[],
  initial: Record<string, unknown> = {},
): Record<string, StartInputEntry> {
  const entries: Record<string, StartInputEntry> = {};
  for (const field of fields) {
    const control = controlOf(field);
    const value = initial[field.id];
    if (control === "checkbox") entries[field.id] = value === true;
    else if (value === undefined || value === null) entries[field.id] = "";
    else if (holdsJson(field)) entries[field.id] = JSON.stringify(value, null, 2);
    else entries[field.id] = String(value);
  }
  return entries;
}

type Parsed = { value?: unknown; error?: string };

function parseEntry(field: StartInputField, entry: StartInputEntry | undefined): Parsed {
  if (controlOf(field) === "checkbox") return { value: entry === true };
  const text = typeof entry === "string" ? entry : typeof entry === "number" ? String(entry) : "";
  if (!text.trim()) return {};
  if (holdsJson(field)) {
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch (error) {
      return { error: error instanceof Error && error.message ? error.message : INVALID_VALUE_TEXT };
    }
    if (field.isArray === true && !Array.isArray(value)) return { error: NOT_AN_ARRAY_TEXT };
    if (field.isArray !== true && typeOf(field) === "object" && (value === null || typeof value !== "object" || Array.isArray(value)))
      return { error: NOT_AN_OBJECT_TEXT };
    return { value };
  }
  if (controlOf(field) === "number") {
    const value = Number(text.trim());
    return Number.isFinite(value) ? { value } : { error: NOT_A_NUMBER_TEXT };
  }
  return { value: text };
}

/**
 * Parses every field; values are keyed by field id and blank optional fields
 * are left out. Values are usable only when `errors` is empty.
 */
export function parseStartInputs(
  fields: StartInputField[],
  entries: Record<string, StartInputEntry>,
): { values: Record<string, unknown>; errors: Record<string, string> } {
  const values: Record<string, unknown> = {};
  const errors: Record<string, string> = {};
  for (const field of fields) {
    const parsed = parseEntry(field, entries[field.id]);
    if (parsed.error !== undefined) errors[field.id] = parsed.error;
    else if (parsed.value !== undefined) values[field.id] = parsed.value;
    else if (field.required) errors[field.id] = REQUIRED_TEXT;
  }
  return { values, errors };
}
