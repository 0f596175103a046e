// Durations of the run report: a run in whole seconds, a step down to milliseconds.

function clockParts(totalSeconds: number): string[] {
  const h = Math.floor(totalSeconds / 3600);
  const m = Math.floor((totalSeconds % 3600) / 60);
  const s = totalSeconds % 60;
  return [h > 0 ? `${h}h` : "", m > 0 ? `${m}m` : "", s > 0 ? `${s}s` : ""].filter(Boolean);
}

/** A run's "Ran For": hours and minutes only when above 0, seconds always. */
export function ranForText(totalSeconds: number): string {
  const whole = Math.max(0, Math.floor(totalSeconds));
  const seconds = whole % 60;
  return [...clockParts(whole - seconds), `${seconds}s`].join(" ");
}

/** A step's duration: h, m, s parts above 0, plus ms when left over or nothing else shows. */
export function stepDurationText(totalMs: number): string {
  const whole = Math.max(0, Math.floor(totalMs));
  const parts = clockParts(Math.floor(whole / 1000));
  const ms = whole % 1000;
  if (ms > 0 || parts.length === 0) parts.push(`${ms}ms`);
  return parts.join(" ");
}

/** Milliseconds from start to finish, to now while unfinished; null without a usable start. */
export function elapsedMs(start: string | null | undefined, end: string | null | undefined, now = Date.now()): number | null {
  const from = start ? Date.parse(start) : NaN;
  const to = end ? Date.parse(end) : now;
  if (Number.isNaN(from) || Number.isNaN(to)) return null;
  return Math.max(0, to - from);
}
