import { afterEach, describe, expect, it } from "vitest";
import { openExternalUrl, safeExternalUrl, toAssetUrl } from "../../src/shell/externalUrl";
import { errorText } from "../../src/shell/errorText";
import { RequestGeneration } from "../../src/shell/requestGeneration";

afterEach(() => {
  delete window.__morvane;
});

describe("safeExternalUrl", () => {
  const CASES: [string, string | null][] = [
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["  https://Example.COM  ", "https://example.com/"],
    ["http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"],
    ["http://127.1.2.3", "http://127.1.2.3/"],
    ["http://localhost:3000/", "http://localhost:3000/"],
    ["http://[::1]:5173/", "http://[::1]:5173/"],
    ["http://127.0.0.256/", null],
    ["http://127.0.0.1.example.com/", null],
    ["http://127.0.0.1@example.com/", null],
    ["HTTP://LOCALHOST/Docs", "http://localhost/Docs"],
    ["http://example.com/", null],
    ["http://128.0.0.1/", null],
    ["https://user:secret@example.com/", null],
    ["https://user@example.com/", null],
    ["mailto:someone@example.com", "mailto:someone@example.com"],
    ["mailto:", null],
    ["mailto:%20%20", null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["ftp://example.com/", null],
    ["", null],
    ["   ", null],
    ["not a url", null],
    ["https://example.com/" + "a".repeat(8200), null],
  ];
  it.each(CASES)("%s → %s", (input, expected) => {
    expect(safeExternalUrl(input)).toBe(expected);
  });
});

describe("openExternalUrl", () => {
  it("hands a safe URL to the opener and refuses an unsafe one", async () => {
    const opened: string[] = [];
    window.__morvane = {
      invoke: async () => null,
      listen: () => () => undefined,
      openUrl: async (url) => {
        opened.push(url);
      },
    };
    await openExternalUrl(" https://example.com/docs ");
    await expect(openExternalUrl("http://example.com/")).rejects.toThrow("Refusing to open an unsafe external URL.");
    expect(opened).toEqual(["https://example.com/docs"]);
  });
});

describe("toAssetUrl", () => {
  it("encodes the whole path", () => {
    expect(toAssetUrl("/home/a b/#1.png")).toBe("asset://localhost/%2Fhome%2Fa%20b%2F%231.png");
  });
});

describe("errorText", () => {
  const CASES: [string, unknown, string][] = [
    ["error object", new Error("boom"), "boom"],
    ["message member", { message: "Stale revision.", kind: "conflict" }, "Stale revision."],
    ["plain text", "Stale revision.", "Stale revision."],
    ["command missing from this build", "Command list_process_runs not found", "Not available in this version."],
    ["not-found text that is no lookup failure", "File report.md not found in the workspace", "File report.md not found in the workspace"],
    ["other value", { code: 3 }, '{"code":3}'],
    ["number", 42, "42"],
  ];
  it.each(CASES)("%s", (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });
});

describe("RequestGeneration", () => {
  it("keeps only the newest request current", () => {
    const guard = new RequestGeneration();
    const first = guard.next();
    expect(guard.isCurrent(first)).toBe(true);
    const second = guard.next();
    expect(guard.isCurrent(first)).toBe(false);
    expect(guard.isCurrent(second)).toBe(true);
    guard.invalidate();
    expect(guard.isCurrent(second)).toBe(false);
  });

  it("drops a superseded answer and its error", async () => {
    const guard = new RequestGeneration();
    const shown = { value: "initial", error: null as string | null };
    let rejectSlow!: (e: unknown) => void;
    const load = async (answer: Promise<string>) => {
      const generation = guard.next();
      try {
        const value = await answer;
        if (guard.isCurrent(generation)) shown.value = value;
      } catch (error) {
        if (guard.isCurrent(generation)) shown.error = errorText(error);
      }
    };
    const slow = load(new Promise<string>((_resolve, reject) => (rejectSlow = reject)));
    await load(Promise.resolve("fresh"));
    rejectSlow(new Error("late failure"));
    await slow;
    expect(shown).toEqual({ value: "fresh", error: null });
  });
});
