import { afterEach, describe, expect, it } from "vitest";
import { createApp, h, nextTick, reactive } from "vue";
import ProcessRunPane from "../../src/process/ProcessRunPane.vue";
import { normalizeBoard } from "../../src/process/processBoard";
import {
  APPROVAL_SUBTITLE,
  DESTRUCTIVE_APPROVAL_SUBTITLE,
  NODE_PERMISSIONS_BADGE,
  NO_ACTIVE_RUN,
  approvalTexts,
  formatValue,
  gateInputRows,
  plannedInputRows,
  runButtons,
  runtimeBadges,
  startInputRows,
  stepStatusText,
  stepTitle,
} from "../../src/process/runPane";
import { statusLabel } from "../../src/shell/status";
import { branchText, jsonRows, runUsage, usageTotal } from "../../src/process/runReport";

const snapshot = {
  nodes: [
    { id: "terminal-start", type: "terminal", label: "Start", x: 0, y: 0 },
    { id: "review", type: "process", label: "Review", x: 0, y: 100 },
    { id: "terminal-stop", type: "terminal", label: "Stop", x: 0, y: 200 },
  ],
  edges: [],
};
const nodeRun = (id: string, attempt: number, status: string, extra: object = {}) => ({
  id,
  nodeId: "review",
  nodeLabel: "Review",
  attempt,
  status,
  invalidatedAt: null,
  ...extra,
});
const stateOf = (run: object, extra: object = {}) => ({
  run: { id: "r1", processVersion: "abc1234", latestKnownVersion: "abc1234", nextNodeId: null, ...run },
  snapshot,
  nodeRuns: [],
  waitingManualGate: null,
  pendingCapabilityApproval: null,
  ...extra,
});

describe("run pane badges", () => {
  it.each([
    [
      "a completed run marks both terminals; attempt 2 hides the failed attempt 1",
      stateOf({ status: "completed" }, { nodeRuns: [nodeRun("b", 2, "completed"), nodeRun("a", 1, "failed")] }),
      { "terminal-start": ["success", "Start completed"], review: ["success", "Review completed"], "terminal-stop": ["success", "Stop completed"] },
    ],
    [
      "an invalidated run is ignored and a later entry wins a tie",
      stateOf({ status: "running" }, {
        nodeRuns: [nodeRun("a", 3, "failed", { invalidatedAt: "2026-01-01T00:00:00Z" }), nodeRun("b", 1, "completed"), nodeRun("c", 1, "failed")],
      }),
      { review: ["failure", "Review failed"] },
    ],
    [
      "an interrupted run pauses its next node",
      stateOf({ status: "interrupted", nextNodeId: "review" }, { nodeRuns: [nodeRun("a", 1, "running")] }),
      { review: ["waiting", "Review is paused"] },
    ],
    ["a running run's missing next node reads Step", stateOf({ status: "running", nextNodeId: "gone" }), { gone: ["running", "Step is running"] }],
    ["a failed run fails its next node", stateOf({ status: "failed", nextNodeId: "review" }), { review: ["failure", "Review failed"] }],
    [
      "a waiting gate",
      stateOf({ status: "waiting_manual_gate", nextNodeId: "review" }, { waitingManualGate: { nodeId: "gate", nodeLabel: "Gate" } }),
      { gate: ["waiting", "Waiting for manual decision at Gate"] },
    ],
    [
      "a pending approval comes before the gate",
      stateOf({ status: "waiting_capability_approval" }, {
        pendingCapabilityApproval: { nodeId: "review", nodeLabel: "Review", capabilityId: "internal.workspace.create_folder" },
        waitingManualGate: { nodeId: "gate", nodeLabel: "Gate" },
      }),
      { review: ["waiting", "Waiting for approval at Review"] },
    ],
    [
      "a node-permissions approval",
      stateOf({ status: "waiting_capability_approval" }, {
        pendingCapabilityApproval: { nodeId: "review", nodeLabel: "Review", capabilityId: "internal.process.file_access" },
      }),
      { review: ["waiting", NODE_PERMISSIONS_BADGE] },
    ],
  ])("%s", (_name, state, expected) => {
    const badges = Object.fromEntries(Object.entries(runtimeBadges(state)).map(([id, b]) => [id, [b.state, b.label]]));
    expect(badges).toEqual(expected);
  });

  it("offers the buttons the run's status allows", () => {
    expect(runButtons(stateOf({ status: "completed" }))).toEqual({ continue: false, restartLatest: false, cancel: false, report: true });
    expect(runButtons(stateOf({ status: "interrupted", latestKnownVersion: "fff0000" }))).toEqual({
      continue: true,
      restartLatest: true,
      cancel: true,
      report: false,
    });
    const permissions = stateOf({ status: "waiting_capability_approval" }, { pendingCapabilityApproval: { capabilityId: "internal.process.file_access" } });
    expect(runButtons(permissions).continue).toBe(true);
  });
});

describe("run pane values", () => {
  it("formats nested values on lines of their own", () => {
    expect(formatValue({ a: 1, b: [true, null], c: "x" })).toBe("a: 1\nb: \n- true\n- \nc: x");
    expect(formatValue(null)).toBe("");
  });

  it("labels a gate's mapped inputs by source node and output name, else shows every entry", () => {
    const board = normalizeBoard({
      nodes: [
        { id: "a", type: "process", label: "A", x: 0, y: 0, processSettings: { outputs: [{ id: "o1", name: "Result", dataType: "text" }] } },
        {
          id: "gate",
          type: "decision",
          label: "Gate",
          x: 0,
          y: 0,
          decisionSettings: { humanApproval: true, inputs: [{ id: "i1", sourceNodeId: "a", sourceOutputId: "o1", name: "Result" }] },
        },
      ],
      edges: [],
    });
    const gate = (inputJson: string) => ({ nodeId: "gate", inputJson });
    expect(gateInputRows(gate('{"Result": "ok"}'), board.nodes)).toEqual([{ label: "A -> Result", value: "ok" }]);
    expect(gateInputRows(gate('{"o1": ["x"]}'), board.nodes)).toEqual([{ label: "A -> Result", value: "- x" }]);
    expect(gateInputRows(gate('{"other": 2}'), board.nodes)).toEqual([{ label: "other", value: "2" }]);
    const unmapped = board.nodes.map((n) => (n.id === "gate" ? { ...n, decisionSettings: { ...n.decisionSettings!, inputs: [] } } : n));
    expect(gateInputRows(gate('{"other": 2}'), unmapped)).toEqual([]);
  });

  it("reads planned input from an object, another JSON value or raw text", () => {
    expect(plannedInputRows('{"path": "/tmp/a", "n": 2}')).toEqual([
      { label: "path", value: "/tmp/a" },
      { label: "n", value: "2" },
    ]);
    expect(plannedInputRows("[1]")).toEqual([{ label: "value", value: "- 1" }]);
    expect(plannedInputRows("not json")).toEqual([{ label: "value", value: "not json" }]);
  });

  it("names the approval's buttons by its operation and allowed actions", () => {
    const a2a = (actions: string[]) => ({
      capabilityName: "",
      approvalDetails: { operationType: "a2a_run_control", argumentsJson: JSON.stringify({ allowedActions: actions }) },
    });
    expect(approvalTexts({ capabilityName: "Create folder", effect: "write", approvalDetails: {} })).toEqual({
      title: "Create folder",
      subtitle: APPROVAL_SUBTITLE,
      destructive: false,
      approveLabel: "Approve and Continue",
      showReject: true,
    });
    expect(approvalTexts({ effect: "destructive" })).toMatchObject({ title: "Approval Required", subtitle: DESTRUCTIVE_APPROVAL_SUBTITLE });
    expect(approvalTexts(a2a(["resume"]))).toMatchObject({ approveLabel: "Resume", showReject: false });
    expect(approvalTexts(a2a(["approve", "reject"]))).toMatchObject({ approveLabel: "Approve and Execute", showReject: true });
  });
});

describe("run report rows", () => {
  const result = {
    id: "o1",
    name: "Result",
    dataType: "object" as const,
    isArray: true,
    required: true,
    description: "",
    children: [{ id: "c1", name: "Name", dataType: "text" as const, isArray: false, required: true, description: "", children: [] }],
  };

  it("labels rows by output field and numbers the items of an object field", () => {
    expect(jsonRows('{"o1": [{"c1": "x"}, {"c1": "y"}], "extra": [1, 2]}', [result])).toEqual([
      { label: "Result", value: "1. Name: x\n2. Name: y" },
      { label: "extra", value: "- 1\n- 2" },
    ]);
    expect(jsonRows("[1]", [result])).toEqual([]);
    expect(jsonRows(null)).toEqual([]);
  });

  it("sums token usage over node runs", () => {
    const usage = runUsage([
      { usage: { nonCacheInputTokens: 10, outputTokens: 5, cacheReadTokens: 0, cacheWriteTokens: 0, reasoningTokens: 1 } },
      { usage: { nonCacheInputTokens: 2 } },
    ]);
    expect(usageTotal(usage)).toBe(18);
    expect(usageTotal(runUsage([]))).toBe(0);
  });

  it("names the chosen branch by its label, else the node it leads to, never by an id or anchor", () => {
    const edges = [
      { id: "e1", from: "a", to: "b", fromAnchor: "right" as const, toAnchor: "top" as const, label: " Yes " },
      { id: "e2", from: "a", to: "b", fromAnchor: "left" as const, toAnchor: "top" as const },
      { id: "e3", from: "a", to: "gone", fromAnchor: "left" as const, toAnchor: "top" as const },
    ];
    const nodes = [{ id: "b", type: "process" as const, label: "Review", x: 0, y: 0 }];
    expect(["e1", "e2", "e3", "e9"].map((id) => branchText(id, edges, nodes))).toEqual([
      "Yes",
      "To Review",
      "Unlabelled branch",
      "A branch no longer on the board",
    ]);
  });
});

describe("run pane", () => {
  const apps: { unmount(): void }[] = [];
  afterEach(() => {
    while (apps.length) apps.pop()!.unmount();
    document.body.innerHTML = "";
  });

  function render(props: { runState: unknown }) {
    const raised: unknown[][] = [];
    const host = document.createElement("div");
    document.body.appendChild(host);
    const app = createApp({
      render: () =>
        h(ProcessRunPane, {
          ...props,
          "onResolve-manual-gate": (...args: unknown[]) => raised.push(args),
        }),
    });
    app.mount(host);
    apps.push(app);
    return { host, raised };
  }

  it("reads No active process run. without a run", () => {
    const { host } = render({ runState: null });
    expect(host.textContent).toContain(NO_ACTIVE_RUN);
  });

  it("opens Decision Review for a new gate and raises the branch with a null note when none was written", async () => {
    const props = reactive({ runState: stateOf({ status: "running" }) as any });
    const { raised } = render(props);
    await nextTick();
    expect(document.body.querySelector('[aria-label="Decision Review"]')).toBeNull();
    props.runState = stateOf(
      { status: "waiting_manual_gate" },
      { waitingManualGate: { nodeId: "gate", nodeLabel: "Gate", inputJson: "{}", branches: [{ edgeId: "e-yes", label: "Yes", targetNodeId: "terminal-stop" }] } },
    );
    await nextTick();
    const dialog = document.body.querySelector('[aria-label="Decision Review"]')!;
    expect(dialog.textContent).toContain("A process decision is waiting for human approval.");
    (dialog.querySelector(".option") as HTMLButtonElement).click();
    await nextTick();
    expect(raised).toEqual([["gate", "e-yes", null]]);
    expect(document.body.querySelector('[aria-label="Decision Review"]')).toBeNull();
  });

  it("shows gate options by their labels only, never a node id", async () => {
    render({
      runState: stateOf(
        { status: "waiting_manual_gate" },
        {
          waitingManualGate: {
            nodeId: "gate",
            nodeLabel: "Gate",
            inputJson: "{}",
            branches: [
              { edgeId: "e-yes", label: "Yes", targetNodeId: "terminal-stop" },
              { edgeId: "e-no", label: "", targetNodeId: "review" },
            ],
          },
        },
      ),
    });
    await nextTick();
    const options = Array.from(document.body.querySelectorAll(".option")).map((o) => o.textContent?.trim());
    expect(options).toEqual(["Yes", "Review"]);
    expect(document.body.textContent).not.toContain("terminal-stop");
  });

  it("shows the start inputs the run was given, by the start node's field names", async () => {
    const withInputs = {
      ...snapshot,
      nodes: snapshot.nodes.map((node) =>
        node.id === "terminal-start"
          ? { ...node, startSettings: { inputs: [{ id: "f-fruit", name: "Fruit", dataType: "text", isArray: false, required: true, description: "", children: [] }] } }
          : node,
      ),
    };
    const { host } = render({ runState: { ...stateOf({ status: "running" }), snapshot: withInputs, startInputs: { "f-fruit": "apples" } } });
    await nextTick();
    expect(host.querySelector('[data-testid="run-start-inputs"]')?.textContent).toContain("Fruit: apples");
    expect(startInputRows({ startInputs: null }, [])).toEqual([]);
  });

  it("titles a node's approval by the tool's name and says file for a file", async () => {
    const path = "/home/u/notes/proc.md";
    const approval = {
      nodeId: "review",
      nodeLabel: "Review",
      capabilityId: "internal.workspace.apply_patch",
      capabilityName: "internal.workspace.apply_patch",
      effect: "file_access",
      summary: `Waiting for approval to allow internal.workspace.apply_patch to access folder '${path}'.`,
      warnings: [],
      approvalDetails: {
        actorName: "internal.workspace.apply_patch",
        actorType: "internal",
        operationName: "file_access",
        operationType: "access",
        argumentsJson: JSON.stringify({ patch: `*** Begin Patch\n*** Update File: ${path}\n+x\n*** End Patch`, accessPath: path, accessKind: "folder", accessTier: "write" }),
      },
    };
    const { host } = render({ runState: stateOf({ status: "waiting_capability_approval" }, { pendingCapabilityApproval: approval }) });
    await nextTick();
    const dialog = document.body.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("Apply patch");
    expect(dialog.textContent).toContain(`Apply patch asks to write the file '${path}'.`);
    expect(dialog.textContent).not.toContain("internal.workspace.apply_patch");
    expect(host.querySelector('[data-testid="run-summary"]')?.textContent).not.toContain("internal.");
  });
});

describe("step trace words", () => {
  // [step, node run status, title, status]
  const CASES: [object, string, string, string][] = [
    [{ serverName: "internal", toolName: "internal.workspace.apply_patch", stepType: "tool_call", status: "completed" }, "completed", "Apply patch", "Completed"],
    [{ serverName: "echo-server", toolName: "echo", stepType: "tool_call", status: "running" }, "running", "Echo (echo-server)", "Running"],
    [{ stepType: "approval", status: "waiting", title: "" }, "waiting_capability_approval", "Approval", "Waiting"],
    [{ stepType: "approval", status: "waiting", title: "" }, "running", "Approval", "Approved"],
    [{ stepType: "approval", status: "waiting", outputJson: '{"decision":"rejected"}' }, "failed", "Approval", "Rejected"],
  ];
  it.each(CASES)("%j under a %s node run", (step, nodeStatus, title, status) => {
    expect(stepTitle(step)).toBe(title);
    expect(stepStatusText(step, { status: nodeStatus }, statusLabel)).toBe(status);
  });
});
