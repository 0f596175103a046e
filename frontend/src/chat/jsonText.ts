/** A JSON document held as text: ok is false when there is no text or it does not parse. */
export function parseJsonText(text: unknown): { ok: boolean; value: any } {
  if (typeof text !== "string") return { ok: false, value: null };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false, value: null };
  }
}
