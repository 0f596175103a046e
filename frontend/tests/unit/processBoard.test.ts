import { describe, expect, it } from "vitest";
import { anchorPoint, edgeRoute, routeMidpoint } from "../../src/process/boardGeometry";
import {
  boardPreview,
  dirtyKeys,
  emptyBoard,
  nextFreeTitle,
  normalizeBoard,
  type FlowNode,
} from "../../src/process/processBoard";

const corners = (points: { x: number; y: number }[]) => points.length - 2 - 2;

describe("board geometry", () => {
  it("routes right to top with one corner", () => {
    const points = edgeRoute({ x: 0, y: 0 }, "right", { x: 200, y: 100 }, "top");
    expect(points).toEqual([
      { x: 0, y: 0 },
      { x: 24, y: 0 },
      { x: 200, y: 0 },
      { x: 200, y: 76 },
      { x: 200, y: 100 },
    ]);
    expect(corners(points)).toBe(1);
  });

  it("routes facing right and left anchors in three segments through the midline", () => {
    const points = edgeRoute({ x: 0, y: 0 }, "right", { x: 200, y: 60 }, "left");
    const inner = points.slice(1, -1);
    expect(inner).toEqual([
      { x: 24, y: 0 },
      { x: 100, y: 0 },
      { x: 100, y: 60 },
      { x: 176, y: 60 },
    ]);
    expect(inner.length - 1).toBe(3);
  });

  it("drops repeated points and labels a zero-length route at its start", () => {
    const points = edgeRoute({ x: 0, y: 0 }, "bottom", { x: 0, y: 48 }, "top");
    expect(points).toEqual([{ x: 0, y: 0 }, { x: 0, y: 24 }, { x: 0, y: 48 }]);
    expect(routeMidpoint(points)).toEqual({ x: 0, y: 24 });
    expect(routeMidpoint([{ x: 5, y: 5 }])).toEqual({ x: 5, y: 5 });
  });

  it("places anchors on the node's sides", () => {
    const node = { id: "n", type: "decision", label: "", x: 10, y: 20 } as FlowNode;
    expect(anchorPoint(node, "bottom")).toEqual({ x: 85, y: 110 });
    expect(anchorPoint(node, "left")).toEqual({ x: 10, y: 65 });
  });
});

describe("board normalisation", () => {
  it("re-keys a terminal End to the stop node and re-points its edges", () => {
    const board = normalizeBoard({
      nodes: [
        { id: "s", type: "terminal", label: "start", x: 1, y: 2 },
        { id: "p", type: "process", label: "P", x: 100, y: 100, processSettings: { description: 5 } },
        { id: "e9", type: "terminal", label: " End ", x: 300, y: 600 },
        { id: "t3", type: "terminal", label: "Other", x: 0, y: 0 },
      ],
      edges: [
        { id: "e1", from: "s", to: "p", fromAnchor: "bottom", toAnchor: "top" },
        { id: "e2", from: "p", to: "e9", fromAnchor: "bottom", toAnchor: "top" },
        { id: "e3", from: "p", to: "gone", fromAnchor: "bottom", toAnchor: "top" },
      ],
    });
    expect(board.nodes.map((n) => [n.id, n.label, n.x, n.y])).toEqual([
      ["terminal-start", "Start", 1, 2],
      ["terminal-stop", "Stop", 300, 600],
      ["p", "P", 100, 100],
    ]);
    expect(board.edges.map((e) => [e.id, e.from, e.to])).toEqual([
      ["e1", "terminal-start", "p"],
      ["e2", "p", "terminal-stop"],
    ]);
    expect(board.nodes[2].processSettings?.description).toBe("");
    expect(board.nodes[2].processSettings?.mcpConfig).toEqual({ mode: "blacklist", items: [] });
  });

  it("keeps references to existing outputs only and settles the context mode", () => {
    const board = normalizeBoard({
      nodes: [
        {
          id: "a",
          type: "process",
          label: "A",
          x: 0,
          y: 0,
          processSettings: { outputs: [{ id: "o1", name: "Result", dataType: "bogus", children: [{ id: "c" }] }] },
        },
        {
          id: "d",
          type: "decision",
          label: "D",
          x: 0,
          y: 0,
          decisionSettings: {
            inputs: [
              { id: "r1", sourceNodeId: "a", sourceOutputId: "o1", name: "" },
              { id: "r2", sourceNodeId: "a", sourceOutputId: "missing", name: "x" },
            ],
          },
        },
      ],
      edges: [],
    });
    const output = board.nodes[2].processSettings!.outputs[0];
    expect(output.dataType).toBe("text");
    expect(output.children).toEqual([]);
    expect(board.nodes[3].decisionSettings).toEqual({
      inputs: [{ id: "r1", sourceNodeId: "a", sourceOutputId: "o1", name: "Result", description: "", required: true }],
      contextMode: "inputs",
      description: "",
      humanApproval: false,
    });
  });

  it("starts an empty board with the two terminals at their places", () => {
    expect(emptyBoard().nodes.map((n) => [n.id, n.type, n.x, n.y])).toEqual([
      ["terminal-start", "terminal", 80, 40],
      ["terminal-stop", "terminal", 80, 500],
    ]);
  });

  it("names dirty items, previews boards and picks the next free title", () => {
    const saved = emptyBoard();
    const board = emptyBoard();
    board.nodes[0].x = 90;
    expect([...dirtyKeys(" ", board, { title: "Untitled process", snapshot: saved })]).toEqual(["node:terminal-start"]);
    expect(boardPreview(saved)).toBe("Empty process board");
    board.nodes.push({ id: "p", type: "process", label: "P", x: 0, y: 0 });
    board.edges.push({ id: "e", from: "p", to: "terminal-stop", fromAnchor: "bottom", toAnchor: "top" });
    expect(boardPreview(board)).toBe("1 block - 1 link");
    expect(nextFreeTitle([])).toBe("New process");
    expect(nextFreeTitle(["New process", "New process 3"])).toBe("New process 2");
  });
});
