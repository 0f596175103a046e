import { describe, expect, it } from "vitest";
import { readableFailure, runOutcome, runOutcomeText } from "../../src/chat/runOutcome";

describe("run outcome", () => {
  // [status, summary, outcome, line shown under the card]
  const CASES: [string, string | null, string, string | null][] = [
    ["completed", "Done", "completed", null],
    ["running", null, "running", null],
    ["waiting", null, "waiting", null],
    ["failed", "Stopped by user", "stopped", "Stopped by user"],
    ["failed", "The workspace is read-only.", "failed", "The workspace is read-only."],
    ["failed", "", "failed", "The agent run failed."],
    ["interrupted", "Interrupted by a restart", "failed", "Interrupted by a restart"],
  ];
  it.each(CASES)("%s with %j", (status, summary, outcome, line) => {
    const run = { id: "r1", status, summary };
    expect(runOutcome(run)).toBe(outcome);
    expect(runOutcomeText(run)).toBe(line);
  });

  // [recorded text, what a person reads]
  const REASONS: [string, string][] = [
    [
      'OpenAI Responses streaming request failed with HTTP 401: {"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}}',
      "Incorrect API key provided.",
    ],
    ["context.recoverable: compaction output limit is outside the model budget", "compaction output limit is outside the model budget"],
    ['request failed: {"detail":"Rate limit reached"}', "Rate limit reached"],
    ["request failed: {not json}", "request failed: {not json}"],
    ["The model returned no answer.", "The model returned no answer."],
  ];
  it.each(REASONS)("reads %j", (text, shown) => {
    expect(readableFailure(text)).toBe(shown);
  });
});
