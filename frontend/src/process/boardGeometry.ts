// The board's geometry, shared by the canvas that draws it and the owners
// that place, snap and hit-test nodes with the same numbers.

import type { Anchor, FlowNode, NodeType } from "./processBoard";

export interface Point {
  x: number;
  y: number;
}

export const NODE_SIZES: Record<NodeType, { width: number; height: number }> = {
  terminal: { width: 110, height: 50 },
  process: { width: 150, height: 70 },
  decision: { width: 150, height: 90 },
  sub_process: { width: 150, height: 70 },
};

export const DEFAULT_LABELS: Record<NodeType, string> = {
  terminal: "Start",
  process: "Process",
  decision: "Condition?",
  sub_process: "Sub-process",
};

export const SNAP_GRID = 10;
export const STAGE_MARGIN = 120;
const STUB = 24;

export const snap = (value: number) => Math.round(value / SNAP_GRID) * SNAP_GRID;

export const nodeSize = (node: Pick<FlowNode, "type">) => NODE_SIZES[node.type] ?? NODE_SIZES.process;

export function anchorPoint(node: FlowNode, anchor: Anchor): Point {
  const { width: w, height: h } = nodeSize(node);
  switch (anchor) {
    case "top":
      return { x: node.x + w / 2, y: node.y };
    case "bottom":
      return { x: node.x + w / 2, y: node.y + h };
    case "left":
      return { x: node.x, y: node.y + h / 2 };
    case "right":
      return { x: node.x + w, y: node.y + h / 2 };
  }
}

const OUTWARD: Record<Anchor, Point> = {
  top: { x: 0, y: -1 },
  bottom: { x: 0, y: 1 },
  left: { x: -1, y: 0 },
  right: { x: 1, y: 0 },
};

const horizontal = (anchor: Anchor) => anchor === "left" || anchor === "right";

/** The orthogonal polyline from anchor point `a` to `b`, repeats dropped. */
export function edgeRoute(a: Point, fromAnchor: Anchor, b: Point, toAnchor: Anchor): Point[] {
  const a2 = { x: a.x + OUTWARD[fromAnchor].x * STUB, y: a.y + OUTWARD[fromAnchor].y * STUB };
  const b2 = { x: b.x + OUTWARD[toAnchor].x * STUB, y: b.y + OUTWARD[toAnchor].y * STUB };
  let corners: Point[];
  if (horizontal(fromAnchor) && horizontal(toAnchor)) {
    const mx = (a2.x + b2.x) / 2;
    corners = [{ x: mx, y: a2.y }, { x: mx, y: b2.y }];
  } else if (!horizontal(fromAnchor) && !horizontal(toAnchor)) {
    const my = (a2.y + b2.y) / 2;
    corners = [{ x: a2.x, y: my }, { x: b2.x, y: my }];
  } else if (horizontal(fromAnchor)) {
    corners = [{ x: b2.x, y: a2.y }];
  } else {
    corners = [{ x: a2.x, y: b2.y }];
  }
  const points: Point[] = [];
  for (const point of [a, a2, ...corners, b2, b]) {
    const last = points[points.length - 1];
    if (!last || last.x !== point.x || last.y !== point.y) points.push(point);
  }
  return points;
}

export const routePath = (points: Point[]) =>
  points.map((point, i) => `${i === 0 ? "M" : "L"} ${point.x} ${point.y}`).join(" ");

/** The point halfway along the route's length. */
export function routeMidpoint(points: Point[]): Point {
  const lengths = points.slice(1).map((p, i) => Math.abs(p.x - points[i].x) + Math.abs(p.y - points[i].y));
  let remaining = lengths.reduce((sum, l) => sum + l, 0) / 2;
  if (remaining === 0) return points[0];
  for (let i = 0; i < lengths.length; i += 1) {
    if (remaining <= lengths[i]) {
      const t = lengths[i] === 0 ? 0 : remaining / lengths[i];
      return {
        x: points[i].x + (points[i + 1].x - points[i].x) * t,
        y: points[i].y + (points[i + 1].y - points[i].y) * t,
      };
    }
    remaining -= lengths[i];
  }
  return points[points.length - 1];
}

/** The stage size for the nodes at a zoom: the viewport, or the farthest node plus the margin. */
export function stageSize(nodes: FlowNode[], viewport: { width: number; height: number }, zoom: number) {
  let width = viewport.width / zoom;
  let height = viewport.height / zoom;
  for (const node of nodes) {
    const size = nodeSize(node);
    width = Math.max(width, node.x + size.width + STAGE_MARGIN);
    height = Math.max(height, node.y + size.height + STAGE_MARGIN);
  }
  return { width, height };
}

/** The canvas styles of a stage drawn at a zoom: the scrolled stage and its scaled content. */
export function stageStyles(size: { width: number; height: number }, zoom: number) {
  return {
    stage: { width: `${size.width * zoom}px`, height: `${size.height * zoom}px` },
    content: { width: `${size.width}px`, height: `${size.height}px`, transform: `scale(${zoom})` },
  };
}
