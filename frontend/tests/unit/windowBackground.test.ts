import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// The window and the entry document paint the page's background before the
// page's style sheet has loaded; all three must be the same colour.
const ROOT = join(__dirname, "..", "..");
const read = (path: string) => readFileSync(join(ROOT, path), "utf8");

function hslToHex(h: number, s: number, l: number): string {
  const a = s * Math.min(l, 1 - l);
  const channel = (n: number) => {
    const k = (n + h / 30) % 12;
    const value = l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.round(value * 255).toString(16).padStart(2, "0");
  };
  return `#${channel(0)}${channel(8)}${channel(4)}`;
}

describe("first-frame background", () => {
  it("the window, the entry document and the page token agree", () => {
    const token = /--background:\s*(\d+)\s+(\d+)%\s+(\d+)%;/.exec(read("src/shell/tokens.css"));
    expect(token).not.toBeNull();
    const page = hslToHex(Number(token![1]), Number(token![2]) / 100, Number(token![3]) / 100);
    const window = /background_color = "(#[0-9a-f]{6})"/.exec(read("../src/shell/app_config.hpp"))?.[1];
    const entry = /<style>html, body \{ background: (#[0-9a-f]{6}); \}<\/style>/.exec(read("index.html"))?.[1];
    expect({ window, entry }).toEqual({ window: page, entry: page });
  });
});
