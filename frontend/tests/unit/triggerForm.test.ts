import { describe, expect, it } from "vitest";
import {
  REMOTE_SECRET_TEXT,
  buildConfig,
  defaultSettings,
  freshRemoteCredentials,
  kindLabel,
  lastErrorText,
  settingsFromConfig,
  triggerEventTone,
  validateSettings,
} from "../../src/pages/triggerForm";

const form = (kind: string, changes: Partial<ReturnType<typeof defaultSettings>> = {}) => ({
  ...defaultSettings(kind),
  ...changes,
});

describe("trigger config building", () => {
  it("builds an HTTP polling config with its change detection", () => {
    const config = buildConfig("polling", form("polling", { url: " https://example.test/feed ", jsonPointer: "/updatedAt" }));
    expect(config).toEqual({
      interval: { every: 5, unit: "minutes" },
      source: { type: "http", url: "https://example.test/feed", method: "GET" },
      fireOnFirstObservation: false,
      changeDetection: { jsonPointer: "/updatedAt" },
    });
  });

  it.each([
    ["interval with a fraction and an empty every", "interval", { every: "" }, { every: 1, unit: "minutes" }],
    ["interval's integer part", "interval", { every: 2.9, unit: "hours" }, { every: 2, unit: "hours" }],
    ["monthly day clamped", "schedule", { scheduleType: "monthly_day", day: 40 }, { rule: { type: "monthly_day", time: "18:00", day: 31 } }],
    ["weekly without days", "schedule", { weekdays: [] }, { rule: { type: "weekly", time: "18:00", weekdays: ["monday"] } }],
    [
      "nth weekday clamped",
      "schedule",
      { scheduleType: "monthly_nth_weekday", ordinal: 9, weekday: "friday" },
      { rule: { type: "monthly_nth_weekday", time: "18:00", ordinal: 5, weekday: "friday" } },
    ],
    [
      "tool polling without a pointer",
      "polling",
      { source: "tool", capabilityId: " cap " },
      { interval: { every: 5, unit: "minutes" }, source: { type: "tool", capabilityId: "cap", arguments: {} }, fireOnFirstObservation: false },
    ],
    ["event for one process", "event", { subjectId: "p1" }, { eventName: "app.started", allowSelfTrigger: false, filter: { subjectId: "p1" } }],
    ["process event", "process_event", {}, { eventName: "process.triggered_process", allowSelfTrigger: false }],
    [
      "remote trimmed, relay only when given",
      "remote",
      { clientId: " c ", apiToken: " t ", process: " invoices ", key: " k " },
      { clientId: "c", apiToken: "t", process: "invoices", key: "k" },
    ],
  ])("%s", (_name, kind, changes, expected) => {
    expect(buildConfig(kind, form(kind, changes as object))).toEqual(expected);
  });
});

describe("loading a stored config", () => {
  it("reads a polling config whose interval stands at the top level", () => {
    const loaded = settingsFromConfig("polling", {
      every: 3,
      unit: "hours",
      source: { type: "http", url: "https://example.test", method: "post" },
      changeDetection: { jsonPointer: "/etag" },
      fireOnFirstObservation: true,
    });
    expect(loaded).toMatchObject({ every: 3, unit: "hours", source: "http", url: "https://example.test", method: "POST", jsonPointer: "/etag", fireOnFirstObservation: true });
  });

  it("keeps the defaults for missing or wrongly typed values", () => {
    expect(settingsFromConfig("interval", { every: "7", unit: 3 })).toEqual(defaultSettings("interval"));
    expect(settingsFromConfig("schedule", null)).toEqual(defaultSettings("schedule"));
    expect(settingsFromConfig("schedule", { rule: { type: "daily", weekdays: ["friday", 4] } })).toMatchObject({ scheduleType: "daily", weekdays: ["friday"] });
  });

  it("round-trips every kind's config", () => {
    const cases: [string, object][] = [
      ["interval", { every: 2, unit: "hours" }],
      ["schedule", { rule: { type: "monthly_nth_weekday", time: "07:30", ordinal: 2, weekday: "tuesday" } }],
      ["polling", { interval: { every: 1, unit: "days" }, source: { type: "tool", capabilityId: "x", arguments: {} }, fireOnFirstObservation: true }],
      ["remote", { clientId: "c", apiToken: "t", process: "p", key: "k", relayUrl: "https://relay.test" }],
      ["event", { eventName: "process.failed", allowSelfTrigger: true, filter: { subjectId: "p9" } }],
    ];
    for (const [kind, config] of cases) expect(buildConfig(kind, settingsFromConfig(kind, config))).toEqual(config);
  });
});

describe("settings validation", () => {
  const secret = "x".repeat(32);
  it.each([
    ["interval", { every: 0 }, "Interval values must be greater than zero."],
    ["polling", { every: -1, url: "u" }, "Interval values must be greater than zero."],
    ["schedule", { time: "7:30" }, "Schedule time must use HH:MM."],
    ["schedule", { weekdays: [] }, "Select at least one weekday."],
    ["schedule", { weekdays: [], scheduleType: "daily" }, null],
    ["polling", { url: "  " }, "HTTP polling requires a URL."],
    ["polling", { source: "tool" }, "Tool polling requires a capability ID."],
    ["remote", { clientId: "c", process: "invoices", apiToken: secret, key: "x".repeat(31) }, REMOTE_SECRET_TEXT],
    ["remote", { clientId: "c", process: " ", apiToken: secret, key: secret }, REMOTE_SECRET_TEXT],
    ["remote", { clientId: "c", process: "invoices", apiToken: secret, key: secret }, null],
    ["event", {}, null],
  ])("%s %j", (kind, changes, expected) => {
    expect(validateSettings(kind, form(kind, changes as object))).toBe(expected);
  });
});

describe("remote credentials", () => {
  it("are fresh URL-safe random values of the right lengths", () => {
    const a = freshRemoteCredentials();
    const b = freshRemoteCredentials();
    expect(a.clientId).toMatch(/^desktop_[A-Za-z0-9_-]{24}$/);
    expect(a.apiToken).toMatch(/^token_[A-Za-z0-9_-]{43}$/);
    expect(a.key).toMatch(/^trigger_[A-Za-z0-9_-]{43}$/);
    expect(a.key).not.toBe(b.key);
    expect(validateSettings("remote", form("remote", { ...a, process: "invoices" }))).toBeNull();
  });
});

describe("labels and tones", () => {
  it.each([
    ["succeeded", "success"],
    ["dispatched", "success"],
    ["failed", "warning"],
    ["skipped", "warning"],
    ["queued", "primary"],
    ["claimed", "primary"],
    ["cancelled", "primary"],
    ["received", "primary"],
  ])("event status %s is %s", (status, tone) => {
    expect(triggerEventTone(status)).toBe(tone);
  });

  it("names the kinds", () => {
    expect(kindLabel("interval")).toBe("Interval");
    expect(kindLabel("process_event")).toBe("Process event");
    expect(kindLabel("web_hook_call")).toBe("web hook_call");
  });

  it("says why the last run failed", () => {
    expect(lastErrorText({ lastStatus: "failed", lastError: "Boom" })).toBe("Boom");
    expect(lastErrorText({ lastStatus: "error" })).toBe("Last run failed");
    expect(lastErrorText({ lastStatus: "succeeded" })).toBeNull();
  });
});
