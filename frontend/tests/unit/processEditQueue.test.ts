import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ProcessEditQueue, type ProcessEditRequest } from "../../src/process/processEditQueue";
import { defaultProcessSettings, type FlowNode } from "../../src/process/processBoard";

const node = (id: string, x = 0, y = 0): FlowNode => ({
  id,
  type: "process",
  label: "Process",
  x,
  y,
  processSettings: defaultProcessSettings(),
});

// A draft store standing in for the back end's revision check.
function fakeDraft() {
  const requests: ProcessEditRequest[] = [];
  const state = { revision: 0, refuse: null as unknown, refuseTimes: 0 };
  const apply = vi.fn(async (request: ProcessEditRequest) => {
    requests.push(JSON.parse(JSON.stringify(request)));
    if (state.refuseTimes > 0) {
      state.refuseTimes -= 1;
      throw state.refuse;
    }
    if (request.baseRevision !== state.revision) {
      throw { code: "revision.conflict", message: `expected ${request.baseRevision}, actual ${state.revision}` };
    }
    state.revision += 1;
    return { revision: state.revision };
  });
  const fetchRevision = vi.fn(async () => state.revision);
  return { requests, state, queue: new ProcessEditQueue({ apply, fetchRevision }), fetchRevision };
}

describe("process edit queue", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("coalesces per target into one debounced batch with its idempotency key", async () => {
    const { queue, requests } = fakeDraft();
    queue.hydrate("p1", 0);
    queue.queueNode(node("a", 10, 10));
    queue.queueNodeMove("a", 20, 30);
    queue.queueNodeMove("a", 40, 50);
    queue.queueTitle("T");
    expect(queue.data.pendingCount).toBe(2);
    expect(queue.data.autosaveState).toBe("pending");
    await vi.advanceTimersByTimeAsync(249);
    expect(requests).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests).toHaveLength(1);
    expect(requests[0].idempotencyKey).toBe("p1:0:1:0");
    expect(requests[0].commands).toEqual([
      { kind: "upsertNode", node: { ...node("a"), x: 40, y: 50 } },
      { kind: "setTitle", title: "T" },
    ]);
    expect(queue.data.autosaveState).toBe("idle");
    expect(queue.revision).toBe(1);
  });

  it.each([
    ["a saved node's moves send only the last move", [["move", 1, 1], ["move", 2, 2]], { kind: "moveNode", nodeId: "a", x: 2, y: 2 }],
    ["removing a queued upsert sends only the removal", [["upsert"], ["remove"]], { kind: "removeNode", nodeId: "a" }],
    ["an upsert after a move replaces it", [["move", 5, 5], ["upsert"]], { kind: "upsertNode", node: node("a") }],
  ])("%s", async (_name, steps, expected) => {
    const { queue, requests } = fakeDraft();
    queue.hydrate("p1", 0);
    for (const [step, x, y] of steps as [string, number?, number?][]) {
      if (step === "move") queue.queueNodeMove("a", x!, y!);
      else if (step === "upsert") queue.queueNode(node("a"));
      else queue.queueNodeRemoval("a");
    }
    expect(await queue.flush()).toBe(true);
    expect(requests.map((r) => r.commands)).toEqual([[expected]]);
  });

  it("resends once from the current revision after a conflict and ends idle", async () => {
    const { queue, requests, state, fetchRevision } = fakeDraft();
    queue.hydrate("p1", 0);
    state.revision = 3;
    queue.queueNodeMove("a", 10, 20);
    expect(await queue.flush()).toBe(true);
    expect(fetchRevision).toHaveBeenCalledWith("p1");
    expect(requests.map((r) => r.idempotencyKey)).toEqual(["p1:0:1:0", "p1:3:2:1"]);
    expect(queue.revision).toBe(4);
    expect(queue.data.autosaveState).toBe("idle");
    expect(queue.data.autosaveError).toBeNull();
  });

  it("a second conflict is reported, and the batch stays queued under newer edits", async () => {
    const { queue, requests, state } = fakeDraft();
    queue.hydrate("p1", 0);
    state.refuse = { code: "revision.conflict", message: "Process revision changed while applying edits." };
    state.refuseTimes = 2;
    queue.queueNodeMove("a", 10, 20);
    queue.queueTitle("Old");
    const flushing = queue.flush();
    queue.queueTitle("New");
    expect(await flushing).toBe(false);
    expect(requests).toHaveLength(2);
    expect(queue.data.autosaveState).toBe("error");
    expect(queue.data.autosaveError).toBe("Process revision changed while applying edits.");
    expect(queue.data.pendingCount).toBe(2);
    // Later edits turn the error into pending and carry the failed ones.
    queue.queueEdgeRemoval("e1");
    expect(queue.data.autosaveState).toBe("pending");
    expect(await queue.flush()).toBe(true);
    expect(requests[2].commands).toEqual([
      { kind: "moveNode", nodeId: "a", x: 10, y: 20 },
      { kind: "setTitle", title: "New" },
      { kind: "removeEdge", edgeId: "e1" },
    ]);
    expect(queue.data.autosaveError).toBeNull();
  });

  it("a plain failure keeps the edits with the failure's text and no retry", async () => {
    const { queue, requests, state } = fakeDraft();
    queue.hydrate("p1", 0);
    state.refuse = "Disk full";
    state.refuseTimes = 1;
    queue.queueTitle("T");
    expect(await queue.flush()).toBe(false);
    expect(requests).toHaveLength(1);
    expect(queue.data.autosaveError).toBe("Disk full");
    expect(await queue.flush()).toBe(true);
    expect(requests[1].commands).toEqual([{ kind: "setTitle", title: "T" }]);
    expect(requests[1].idempotencyKey).toBe("p1:0:2:0");
  });

  it("edits made while a batch is in flight go in the next batch from the new revision", async () => {
    const { queue, requests } = fakeDraft();
    queue.hydrate("p1", 0);
    queue.queueTitle("One");
    const first = queue.flush();
    queue.queueTitle("Two");
    expect(queue.data.autosaveState).toBe("saving");
    const second = queue.flush();
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    expect(requests.map((r) => [r.baseRevision, r.commands])).toEqual([
      [0, [{ kind: "setTitle", title: "One" }]],
      [1, [{ kind: "setTitle", title: "Two" }]],
    ]);
  });

  it("serves nothing before hydrate or after stop; switchTo keeps the old process when the flush fails", async () => {
    const { queue, requests, state } = fakeDraft();
    queue.queueTitle("ignored");
    expect(queue.data.pendingCount).toBe(0);
    expect(await queue.flush()).toBe(true);
    queue.hydrate("p1", 0);
    state.refuse = "offline";
    state.refuseTimes = 1;
    queue.queueTitle("T");
    expect(await queue.switchTo("p2", 7)).toBe(false);
    expect(queue.servedProcessId).toBe("p1");
    expect(await queue.switchTo("p2", 7)).toBe(true);
    expect(queue.servedProcessId).toBe("p2");
    expect(queue.revision).toBe(7);
    expect(await queue.stop()).toBe(true);
    queue.queueTitle("after stop");
    expect(queue.data.pendingCount).toBe(0);
    expect(requests).toHaveLength(2);
  });
});
