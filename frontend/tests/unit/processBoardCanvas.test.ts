import { afterEach, describe, expect, it } from "vitest";
import { createApp, h } from "vue";
import ProcessBoardCanvas from "../../src/process/ProcessBoardCanvas.vue";
import type { FlowEdge, FlowNode } from "../../src/process/processBoard";

const mounted: { unmount(): void }[] = [];
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  document.body.innerHTML = "";
});

function render(nodes: FlowNode[], edges: FlowEdge[]) {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const app = createApp({ render: () => h(ProcessBoardCanvas, { nodes, edges }) });
  app.mount(host);
  mounted.push(app);
  return host;
}

const node = (id: string, type: FlowNode["type"], x = 0, y = 0): FlowNode => ({ id, type, label: id, x, y });
const edge = (id: string, from: string, to: string, label?: string): FlowEdge => ({
  id,
  from,
  to,
  fromAnchor: "bottom",
  toAnchor: "top",
  ...(label ? { label } : {}),
});

describe("process board canvas", () => {
  it("gives each canvas arrowheads of its own", () => {
    const first = render([node("a", "process")], []);
    const second = render([node("a", "process")], []);
    const ids = (host: HTMLElement) => [...host.querySelectorAll("marker")].map((m) => m.id);
    expect(ids(first)).toHaveLength(2);
    expect(ids(first)[0]).toMatch(/^process-board-arrow-[0-9a-z-]{8}$/);
    expect(ids(first)[1]).toMatch(/^process-board-arrow-selected-/);
    expect(ids(second).some((id) => ids(first).includes(id))).toBe(false);
  });

  it("shows one branch tag per decision anchor with the first label, and skips edges to missing nodes", () => {
    const host = render(
      [node("d", "decision"), node("p", "process", 0, 200), node("q", "process", 200, 200), node("r", "process", 400, 200)],
      [edge("e1", "d", "p"), edge("e2", "d", "q", " Yes "), edge("e3", "d", "r"), edge("e4", "p", "gone")],
    );
    const tags = [...host.querySelectorAll(".branch-tag")];
    expect(tags.map((tag) => [tag.getAttribute("data-branch"), tag.textContent?.trim(), tag.getAttribute("title")])).toEqual([
      ["d:bottom", "Yes", "Yes"],
    ]);
    expect([...host.querySelectorAll("path.edge-hit")].map((p) => p.getAttribute("data-edge-id"))).toEqual(["e1", "e2", "e3"]);
    // Edges leaving a decision carry their label on the tag only.
    expect(host.querySelectorAll(".edge-label")).toHaveLength(0);
  });
});
