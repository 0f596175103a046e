import { afterEach, describe, expect, it } from "vitest";
import { createApp, h, nextTick } from "vue";
import DelegationRunPanel from "../../src/chat/DelegationRunPanel.vue";
import {
  MAX_EVENTS,
  RUN_CONTROL_FALLBACK,
  artifactContentText,
  canRetry,
  changeConcernsPanel,
  durationText,
  elapsedText,
  indentPx,
  limitsText,
  loadEvents,
  lookupOf,
  messageBoxOf,
  runControlOf,
  statusLook,
  statusText,
  taskArtifactIds,
  taskOrigin,
  taskReservations,
  taskTree,
  timeoutText,
  type DelegationEvent,
} from "../../src/chat/delegationPanel";
import { installRecordingBridge, type RecordedCall } from "./fakeBridge";

const task = (id: string, extra: object = {}) => ({
  id,
  parentTaskId: null,
  objective: id,
  status: "ready",
  delegationMode: "local",
  assignedCapabilityId: "local-agent:default",
  depth: 1,
  createdAt: "2026-01-01T00:00:00.000000001Z",
  ...extra,
});
const event = (sequence: number, eventType = "task.created", taskId: string | null = null, payload: object = {}): DelegationEvent => ({
  sequence,
  eventType,
  taskId,
  payload,
});

describe("delegation panel rules", () => {
  it.each([
    [45, "45s"],
    [125, "2m 5s"],
    [3780, "1h 3m"],
    [0, "0s"],
    [59.9, "59s"],
    [null, "—"],
    [Number.NaN, "—"],
  ])("a duration of %s s reads %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it("times a task from its start, else its creation, to its finish, else now", () => {
    const now = Date.parse("2026-01-01T00:10:00Z");
    expect(timeoutText({ timeoutSeconds: 1800 })).toBe("30m 0s");
    expect(elapsedText({ createdAt: "2026-01-01T00:00:00Z", startedAt: "2026-01-01T00:07:55Z", finishedAt: null }, now)).toBe("2m 5s");
    expect(elapsedText({ createdAt: "2026-01-01T00:09:15Z", startedAt: null, finishedAt: null }, now)).toBe("45s");
    expect(elapsedText({ startedAt: "2026-01-01T00:00:00Z", finishedAt: "2026-01-01T01:03:00Z" }, now)).toBe("1h 3m");
    expect(elapsedText({ startedAt: "yesterday", finishedAt: null }, now)).toBe("—");
    expect(elapsedText({ createdAt: "2026-01-01T00:00:00Z", finishedAt: "soon" }, now)).toBe("—");
  });

  it.each([
    ["failed", 1, 2, true],
    ["failed", 3, 3, false],
    ["cancelled", 0, 2, true],
    ["timed_out", 2, 2, false],
    ["running", 0, 2, false],
    ["completed", 0, 2, false],
  ])("a %s task at attempt %i of %i offers Retry: %s", (status, attemptCount, maxAttempts, offered) => {
    expect(canRetry({ status, attemptCount, maxAttempts })).toBe(offered);
  });

  it("walks the tree depth-first, siblings by creation then id, keeping a task whose parent is missing", () => {
    const tasks = [
      task("d", { createdAt: "2026-01-01T00:00:03Z" }),
      task("c", { createdAt: "2026-01-01T00:00:02Z" }),
      task("b2", { parentTaskId: "a", depth: 2, createdAt: "2026-01-01T00:00:05Z" }),
      task("b1", { parentTaskId: "a", depth: 2, createdAt: "2026-01-01T00:00:05Z" }),
      task("a", { createdAt: "2026-01-01T00:00:01Z" }),
      task("lost", { parentTaskId: "gone", depth: 2, createdAt: "2026-01-01T00:00:04Z" }),
    ];
    expect(taskTree(tasks).map((t) => t.id)).toEqual(["a", "b1", "b2", "c", "d", "lost"]);
    expect([indentPx(1), indentPx(2), indentPx(3)]).toEqual([0, 18, 36]);
  });

  it.each([
    ["completed", "completed", { kind: "dot", tone: "success" }],
    ["cancelled", "cancelled", { kind: "dot", tone: "muted" }],
    ["waiting_for_input", "waiting for input", { kind: "pill", tone: "warning" }],
    ["blocked", "blocked", { kind: "pill", tone: "warning" }],
    ["waiting_for_approval", "waiting for approval", { kind: "pill", tone: "approval" }],
    ["timed_out", "timed out", { kind: "pill", tone: "danger" }],
    ["failed", "failed", { kind: "pill", tone: "danger" }],
    ["task_state_running", "running", { kind: "pill", tone: "primary" }],
  ])("the status %s reads %s", (status, text, look) => {
    expect(statusText(status)).toBe(text);
    expect(statusLook(status)).toEqual(look);
  });

  it("reads a task's origin, limits with the locale's separators, and its message box", () => {
    const limits = { maxModelTurns: 20, maxToolCalls: 50, maxTokens: 50000 };
    expect(taskOrigin(task("a"))).toBe("LOCAL · default · depth 1");
    expect(taskOrigin(task("r", { delegationMode: "a2a", assignedCapabilityId: "a2a-agent:billing", depth: 2 }))).toBe("A2A · billing · depth 2");
    expect(limitsText(limits, "en-US")).toBe("Limits 20 turns · 50 calls · 50,000 tokens");
    expect(limitsText(limits, "de-DE")).toBe("Limits 20 turns · 50 calls · 50.000 tokens");
    expect(messageBoxOf("running")).toEqual({ kind: "instruction", placeholder: "Additional instruction", button: "Send" });
    expect(messageBoxOf("waiting_for_event")?.kind).toBe("follow_up");
    expect(messageBoxOf("waiting_for_approval")).toBeNull();
    expect(messageBoxOf("completed")).toBeNull();
  });

  it("offers a remote agent's allowed actions, with its summary or the fallback sentence", () => {
    const request = (extra: object) => ({ status: "waiting_for_approval", result: { runControl: { allowedActions: ["reject", "approve"], ...extra } } });
    expect(runControlOf(request({ summary: "Deploy?" }))).toEqual({
      summary: "Deploy?",
      actions: [
        { action: "approve", label: "Approve and execute" },
        { action: "reject", label: "Reject" },
      ],
    });
    expect(runControlOf(request({}))?.summary).toBe(RUN_CONTROL_FALLBACK);
    expect(runControlOf(request({ summary: "  " }))?.summary).toBe(RUN_CONTROL_FALLBACK);
    expect(runControlOf(request({ allowedActions: ["resume", "deny"] }))?.actions).toEqual([{ action: "resume", label: "Resume" }]);
    expect(runControlOf({ ...request({ summary: "x" }), status: "ready" })).toBeNull();
    expect(runControlOf({ status: "waiting_for_approval", result: null })).toBeNull();
  });

  it("keeps the newest 500 of 600 events read over several pages, a fetched event replacing its sequence", async () => {
    const log = Array.from({ length: 600 }, (_, i) => event(i + 1));
    const asked: number[] = [];
    const page = async (after: number) => {
      asked.push(after);
      return log.filter((e) => e.sequence > after).slice(0, 100);
    };
    const first = await loadEvents(page, [], true);
    expect(first.length).toBe(MAX_EVENTS);
    expect([first[0].sequence, first.at(-1)!.sequence]).toEqual([101, 600]);
    expect(asked).toEqual([0, 100, 200, 300, 400, 500, 600]);

    log.push(event(601, "artifact.written"));
    const known = [...first.slice(0, -1), event(600, "stale")];
    const next = await loadEvents(async (after) => (after === 600 ? [event(600, "task.updated"), log[600]] : []), known, false);
    expect(next.length).toBe(MAX_EVENTS);
    expect(next.slice(-2).map((e) => [e.sequence, e.eventType])).toEqual([
      [600, "task.updated"],
      [601, "artifact.written"],
    ]);
    // A page that brings nothing newer ends the reading.
    let calls = 0;
    await loadEvents(async () => (++calls, [event(3)]), [event(5)], false);
    expect(calls).toBe(1);
  });

  it("gathers a task's artifact ids once each, and its reservations, from its result and its events", () => {
    const a = task("a", {
      inputArtifactIds: ["in-1"],
      result: { artifacts: [{ id: "out-1" }, { name: "no id" }], artifactIds: ["in-1", 7], outputArtifactIds: ["out-2"] },
    });
    const events = [
      event(1, "artifact.written", "a", { artifactId: "w-1" }),
      event(2, "artifact.written", "b", { artifactId: "w-2" }),
      event(3, "resource.reserved", "a", { reservationId: "r1", resourceKey: "docs/a.md" }),
      event(4, "resource.reserved", "b", { reservationId: "r2", resourceKey: "docs/b.md" }),
      event(5, "artifact.written", "a", { artifactId: "out-1" }),
    ];
    expect(taskArtifactIds(a, events)).toEqual(["in-1", "out-1", "out-2", "w-1"]);
    expect(taskReservations("a", events)).toEqual([{ reservationId: "r1", resourceKey: "docs/a.md" }]);
  });

  it.each([
    ["a release of that reservation", [event(4, "resource.released", "a", { reservationId: "r1", resourceKey: "docs/a.md" })], ["docs/b.md"]],
    ["a release of another task's", [event(4, "resource.released", "b", { reservationId: "r1", resourceKey: "docs/a.md" })], ["docs/a.md", "docs/b.md"]],
    ["the task's cancel", [event(4, "task.cancelled", "a", { status: "cancelled" })], []],
    ["its completion, then a new reservation", [event(4, "task.completed", "a"), event(5, "resource.reserved", "a", { reservationId: "r3", resourceKey: "docs/c.md" })], ["docs/c.md"]],
    ["a change that does not finish it", [event(4, "task.waiting_for_input", "a"), event(5, "task.retried", "a")], ["docs/a.md", "docs/b.md"]],
  ])("a task's reservations after %s", (_what, later, keys) => {
    const events = [
      event(1, "resource.reserved", "a", { reservationId: "r1", resourceKey: "docs/a.md" }),
      event(2, "resource.reserved", "a", { reservationId: "r2", resourceKey: "docs/b.md" }),
      ...later,
    ];
    expect(taskReservations("a", events).map((r) => r.resourceKey)).toEqual(keys);
  });

  it("shows artifact content as text, other values as JSON indented by 2", () => {
    expect(artifactContentText("<b>x</b>")).toBe("<b>x</b>");
    expect(artifactContentText({ k: [1] })).toBe('{\n  "k": [\n    1\n  ]\n}');
    expect(artifactContentText(undefined)).toBe("null");
  });

  it("sends lookups in one key order and reloads only for the shown plan or while none is shown", () => {
    expect(JSON.stringify(lookupOf("r1"))).toBe('{"rootRunId":"r1","conversationId":null,"processRunId":null}');
    expect(changeConcernsPanel({ planId: "p1" }, null)).toBe(true);
    expect(changeConcernsPanel({ planId: "p1" }, "p1")).toBe(true);
    expect(changeConcernsPanel({ planId: "p2" }, "p1")).toBe(false);
  });
});

describe("delegation run panel", () => {
  const apps: { unmount(): void }[] = [];
  afterEach(() => {
    while (apps.length) apps.pop()!.unmount();
    document.body.innerHTML = "";
  });
  const settle = async () => {
    for (let i = 0; i < 6; i += 1) {
      await new Promise((r) => setTimeout(r, 0));
      await nextTick();
    }
  };
  const snapshot = (status: string) => ({ plan: { id: "p1", objective: "Ship", maxActiveTasks: 13 }, tasks: [task("A", { status, maxAttempts: 2, attemptCount: 0 })] });

  it("reads a change announced during a refresh once more after it, and nothing for another plan", async () => {
    let status = "ready";
    const gates: (() => void)[] = [];
    const bridge = installRecordingBridge((call: RecordedCall) => {
      if (call.cmd === "list_delegation_events") return [];
      if (call.cmd !== "get_delegation_plan_for_run") return null;
      const answer = snapshot(status);
      return new Promise((resolve) => gates.push(() => resolve(answer)));
    });
    const host = document.createElement("div");
    document.body.appendChild(host);
    const app = createApp({ render: () => h(DelegationRunPanel, { rootRunId: "r1" }) });
    app.mount(host);
    apps.push(app);
    await settle();
    const lookups = () => bridge.calls.filter((c) => c.cmd === "get_delegation_plan_for_run");
    expect(lookups().map((c) => c.args)).toEqual([{ lookup: { rootRunId: "r1", conversationId: null, processRunId: null } }]);
    gates.shift()!();
    await settle();
    expect(host.textContent).toContain("ready");

    // Two changes while the reload they start is still out: one more reload follows it.
    bridge.emit("delegation-changed", { planId: "p1" });
    await settle();
    status = "running";
    bridge.emit("delegation-changed", { planId: "p1" });
    bridge.emit("delegation-changed", { planId: "p1" });
    await settle();
    expect(lookups().length).toBe(2);
    gates.shift()!();
    await settle();
    expect(lookups().length).toBe(3);
    gates.shift()!();
    await settle();
    expect(host.querySelector("article[aria-label='A']")?.textContent).toContain("running");

    const before = bridge.calls.length;
    bridge.emit("delegation-changed", { planId: "p2" });
    await settle();
    expect(bridge.calls.length).toBe(before);
  });

  it("drops its subscription when it is unmounted before the subscription is made", async () => {
    const bridge = installRecordingBridge(() => null);
    const host = document.createElement("div");
    document.body.appendChild(host);
    const app = createApp({ render: () => h(DelegationRunPanel, { processRunId: "pr1" }) });
    app.mount(host);
    app.unmount();
    await settle();
    expect(bridge.listenerCount("delegation-changed")).toBe(0);
    expect(host.textContent).toBe("");
  });
});
