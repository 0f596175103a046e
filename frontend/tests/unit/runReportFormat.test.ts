import { describe, expect, it } from "vitest";
import { elapsedMs, ranForText, stepDurationText } from "../../src/process/runReportFormat";

describe("run report durations", () => {
  it.each([
    [3723, "1h 2m 3s"],
    [45, "45s"],
    [0, "0s"],
    [3600, "1h 0s"],
    [61.9, "1m 1s"],
  ])("a run of %s s ran for %s", (seconds, text) => {
    expect(ranForText(seconds)).toBe(text);
  });

  it.each([
    [2000, "2s"],
    [0, "0ms"],
    [1500, "1s 500ms"],
    [3_723_004, "1h 2m 3s 4ms"],
    [60_000, "1m"],
  ])("a step of %s ms ran for %s", (ms, text) => {
    expect(stepDurationText(ms)).toBe(text);
  });

  it("measures to now while unfinished and gives null without a start", () => {
    const now = Date.parse("2026-01-01T00:00:10Z");
    expect(elapsedMs("2026-01-01T00:00:00Z", null, now)).toBe(10_000);
    expect(elapsedMs("2026-01-01T00:00:00Z", "2026-01-01T00:00:02Z", now)).toBe(2000);
    expect(elapsedMs(null, null, now)).toBeNull();
  });
});
