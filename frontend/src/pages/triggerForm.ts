// The trigger dialog's rules: kinds, defaults, loading a stored config into
// the form, building the config to save, validation and the history tones.

export type TriggerKind = "interval" | "schedule" | "polling" | "remote" | "event";
export type ConcurrencyPolicy = "queue" | "skip" | "concurrent";
export type ScheduleType = "daily" | "weekly" | "monthly_day" | "monthly_nth_weekday";

export const KINDS: { kind: TriggerKind; label: string; description: string }[] = [
  { kind: "interval", label: "Interval", description: "Runs repeatedly after a fixed number of seconds, minutes, hours, days, weeks, or months." },
  { kind: "schedule", label: "Schedule", description: "Runs at a specific time on daily, weekly, monthly, or nth-weekday schedules." },
  { kind: "polling", label: "Polling", description: "Checks an HTTP endpoint or internal tool on an interval and runs when the observed value changes." },
  { kind: "remote", label: "Remote", description: "Runs from an external trigger request that matches this trigger's process route and secret key." },
  { kind: "event", label: "Event", description: "Runs when Morvane emits an app or process event, such as startup or a completed run." },
];

const PROCESS_EVENT = { label: "Process event", description: "Runs when a process event is published." };

export function kindLabel(kind: string): string {
  if (kind === "process_event") return PROCESS_EVENT.label;
  return KINDS.find((k) => k.kind === kind)?.label ?? kind.replace("_", " ");
}

export function kindDescription(kind: string): string {
  if (kind === "process_event") return PROCESS_EVENT.description;
  return KINDS.find((k) => k.kind === kind)?.description ?? "";
}

export const POLICIES: { policy: ConcurrencyPolicy; label: string; description: string }[] = [
  { policy: "queue", label: "Queue", description: "Waits until the bound process has no active run, then starts the next queued trigger event." },
  { policy: "skip", label: "Skip", description: "Ignores the trigger event when the bound process is already running." },
  { policy: "concurrent", label: "Concurrent", description: "Starts a new run immediately, even if the bound process already has active runs." },
];

export const UNITS = ["seconds", "minutes", "hours", "days", "weeks", "months"] as const;
export const WEEKDAYS = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"] as const;
export const SCHEDULE_TYPES: { type: ScheduleType; label: string }[] = [
  { type: "daily", label: "Daily" },
  { type: "weekly", label: "Weekly" },
  { type: "monthly_day", label: "Monthly day" },
  { type: "monthly_nth_weekday", label: "Nth weekday" },
];
export const ORDINALS = ["First", "Second", "Third", "Fourth", "Fifth"];
export const EVENT_NAMES: { name: string; label: string }[] = [
  { name: "app.started", label: "App started" },
  { name: "process.completed", label: "Process completed" },
  { name: "process.failed", label: "Process failed" },
  { name: "process.cancelled", label: "Process cancelled" },
  { name: "process.waiting_manual_gate", label: "Process waiting on manual gate" },
  { name: "process.waiting_capability_approval", label: "Process waiting on capability approval" },
];

export const capitalise = (word: string) => (word ? word[0].toUpperCase() + word.slice(1) : word);

export interface TriggerSettings {
  every: number | string;
  unit: string;
  scheduleType: string;
  time: string;
  weekdays: string[];
  day: number | string;
  ordinal: number | string;
  weekday: string;
  eventName: string;
  subjectId: string | null;
  allowSelfTrigger: boolean;
  source: "http" | "tool";
  method: string;
  url: string;
  capabilityId: string;
  jsonPointer: string;
  fireOnFirstObservation: boolean;
  clientId: string;
  apiToken: string;
  process: string;
  key: string;
  relayUrl: string;
}

export function defaultSettings(kind: string): TriggerSettings {
  return {
    every: 5,
    unit: "minutes",
    scheduleType: "weekly",
    time: "18:00",
    weekdays: ["monday"],
    day: 1,
    ordinal: 1,
    weekday: "monday",
    eventName: kind === "process_event" ? "process.triggered_process" : "app.started",
    subjectId: null,
    allowSelfTrigger: false,
    source: "http",
    method: "GET",
    url: "",
    capabilityId: "",
    jsonPointer: "",
    fireOnFirstObservation: false,
    clientId: "",
    apiToken: "",
    process: "",
    key: "",
    relayUrl: "",
  };
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
const finite = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;
const flag = (value: unknown): boolean | undefined => (typeof value === "boolean" ? value : undefined);

/** The form for a stored config; missing or wrongly typed values keep the defaults. */
export function settingsFromConfig(kind: string, config: unknown): TriggerSettings {
  const form = defaultSettings(kind);
  const c = isObject(config) ? config : {};
  const take = <K extends keyof TriggerSettings>(key: K, value: TriggerSettings[K] | undefined) => {
    if (value !== undefined) form[key] = value;
  };
  if (kind === "interval") {
    take("every", finite(c.every));
    take("unit", text(c.unit));
  } else if (kind === "schedule") {
    const rule = isObject(c.rule) ? c.rule : {};
    take("scheduleType", text(rule.type));
    take("time", text(rule.time));
    if (Array.isArray(rule.weekdays)) form.weekdays = rule.weekdays.filter((d): d is string => typeof d === "string");
    take("day", finite(rule.day));
    take("ordinal", finite(rule.ordinal));
    take("weekday", text(rule.weekday));
  } else if (kind === "polling") {
    const interval = isObject(c.interval) ? c.interval : c;
    take("every", finite(interval.every));
    take("unit", text(interval.unit));
    const source = isObject(c.source) ? c.source : {};
    const type = text(source.type);
    if (type === "http" || type === "tool") form.source = type;
    take("url", text(source.url));
    take("method", text(source.method)?.toUpperCase());
    take("capabilityId", text(source.capabilityId));
    const detection = isObject(c.changeDetection) ? c.changeDetection : {};
    take("jsonPointer", text(detection.jsonPointer));
    take("fireOnFirstObservation", flag(c.fireOnFirstObservation));
  } else if (kind === "remote") {
    take("clientId", text(c.clientId));
    take("apiToken", text(c.apiToken));
    take("process", text(c.process));
    take("key", text(c.key));
    take("relayUrl", text(c.relayUrl));
  } else {
    take("eventName", text(c.eventName));
    const filter = isObject(c.filter) ? c.filter : {};
    take("subjectId", text(filter.subjectId));
    take("allowSelfTrigger", flag(c.allowSelfTrigger));
  }
  return form;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
// An integer from a field: its integer part, `fallback` when empty or not a number.
const wholeOf = (value: number | string, fallback: number) => {
  const n = typeof value === "number" ? value : value.trim() === "" ? NaN : Number(value);
  return Number.isFinite(n) ? Math.trunc(n) : fallback;
};

const intervalOf = (form: TriggerSettings) => ({ every: Math.max(1, wholeOf(form.every, 1)), unit: form.unit });

/** The config `save_trigger` receives for the form. */
export function buildConfig(kind: string, form: TriggerSettings): Record<string, unknown> {
  if (kind === "interval") return intervalOf(form);
  if (kind === "schedule") {
    const rule: Record<string, unknown> = { type: form.scheduleType, time: form.time };
    if (form.scheduleType === "weekly") rule.weekdays = form.weekdays.length > 0 ? [...form.weekdays] : ["monday"];
    if (form.scheduleType === "monthly_day") rule.day = clamp(wholeOf(form.day, 1), 1, 31);
    if (form.scheduleType === "monthly_nth_weekday") {
      rule.ordinal = clamp(wholeOf(form.ordinal, 1), 1, 5);
      rule.weekday = form.weekday;
    }
    return { rule };
  }
  if (kind === "polling") {
    const source =
      form.source === "tool"
        ? { type: "tool", capabilityId: form.capabilityId.trim(), arguments: {} }
        : { type: "http", url: form.url.trim(), method: form.method };
    const config: Record<string, unknown> = {
      interval: intervalOf(form),
      source,
      fireOnFirstObservation: form.fireOnFirstObservation,
    };
    if (form.jsonPointer.trim()) config.changeDetection = { jsonPointer: form.jsonPointer };
    return config;
  }
  if (kind === "remote") {
    const config: Record<string, unknown> = {
      clientId: form.clientId.trim(),
      apiToken: form.apiToken.trim(),
      process: form.process.trim(),
      key: form.key.trim(),
    };
    if (form.relayUrl.trim()) config.relayUrl = form.relayUrl.trim();
    return config;
  }
  const config: Record<string, unknown> = { eventName: form.eventName, allowSelfTrigger: form.allowSelfTrigger };
  if (form.subjectId) config.filter = { subjectId: form.subjectId };
  return config;
}

export const REMOTE_SECRET_TEXT =
  "Remote triggers require a client ID plus API and trigger secrets of at least 32 characters.";

/** The first rule the settings step breaks, or null. */
export function validateSettings(kind: string, form: TriggerSettings): string | null {
  if ((kind === "interval" || kind === "polling") && !(wholeOf(form.every, 0) > 0))
    return "Interval values must be greater than zero.";
  if (kind === "schedule") {
    if (!/^\d{2}:\d{2}$/.test(form.time)) return "Schedule time must use HH:MM.";
    if (form.scheduleType === "weekly" && form.weekdays.length === 0) return "Select at least one weekday.";
  }
  if (kind === "polling") {
    if (form.source === "http" && !form.url.trim()) return "HTTP polling requires a URL.";
    if (form.source === "tool" && !form.capabilityId.trim()) return "Tool polling requires a capability ID.";
  }
  if (
    kind === "remote" &&
    (!form.clientId.trim() || !form.process.trim() || form.apiToken.trim().length < 32 || form.key.trim().length < 32)
  )
    return REMOTE_SECRET_TEXT;
  return null;
}

/** `prefix` and `count` random bytes as unpadded URL-safe base64. */
export function randomSecret(prefix: string, count: number): string {
  const bytes = new Uint8Array(count);
  crypto.getRandomValues(bytes);
  const base64 = btoa(String.fromCharCode(...bytes));
  return prefix + base64.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** A remote trigger's fresh credentials. */
export function freshRemoteCredentials(): Pick<TriggerSettings, "clientId" | "apiToken" | "key"> {
  return {
    clientId: randomSecret("desktop_", 18),
    apiToken: randomSecret("token_", 32),
    key: randomSecret("trigger_", 32),
  };
}

/** The dot of a trigger event: a run that ended well, one that did not, or still on its way. */
export function triggerEventTone(status: string | null | undefined): "success" | "warning" | "primary" {
  if (status === "succeeded" || status === "dispatched") return "success";
  if (status === "failed" || status === "skipped") return "warning";
  return "primary";
}

/** The card's error line: the stored error, else a plain word for a failed last run. */
export function lastErrorText(trigger: { lastError?: string | null; lastStatus?: string | null }): string | null {
  if (trigger.lastError) return trigger.lastError;
  if (trigger.lastStatus === "failed" || trigger.lastStatus === "error") return "Last run failed";
  return null;
}
