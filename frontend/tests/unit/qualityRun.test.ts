import { describe, expect, it } from "vitest";
import {
  QualityRun,
  buildStepResult,
  mergeCounters,
  operatorPasses,
  parallelismOf,
  undeliveredText,
  type QualityApi,
} from "../../src/process/qualityRun";

const process = { id: "P", title: "Billing", managedResourceId: "res-1", publishedVersion: "3" };

const completedState = (nodeId: string, output: unknown) => ({
  run: { id: "prun-1", status: "completed", summary: "Completed" },
  nodeRuns: [{ nodeId, nodeLabel: nodeId, status: "completed", outputJson: JSON.stringify(output), usage: {} }],
  waitingManualGate: null,
  pendingCapabilityApproval: null,
});

// The back end's commands as the dialog meets them, with the provider's
// held calls standing for node steps that run until released.
function fakeApi(options: { failSubmits?: Record<string, number> } = {}) {
  const calls: { cmd: string; args: any }[] = [];
  const held: { endpoint: string; release: () => void }[] = [];
  let active = 0;
  let peak = 0;
  const peakPer = new Map<string, number>();
  const activePer = new Map<string, number>();
  const failures = { ...(options.failSubmits ?? {}) };
  const api: QualityApi = {
    async runQualityNodeStep(input) {
      calls.push({ cmd: "run_quality_node_step", args: input });
      const endpoint = input.modelEndpointResourceId ?? "default";
      active += 1;
      activePer.set(endpoint, (activePer.get(endpoint) ?? 0) + 1);
      peak = Math.max(peak, active);
      peakPer.set(endpoint, Math.max(peakPer.get(endpoint) ?? 0, activePer.get(endpoint)!));
      await new Promise<void>((resolve) => held.push({ endpoint, release: resolve }));
      active -= 1;
      activePer.set(endpoint, activePer.get(endpoint)! - 1);
      return completedState(input.nodeId, { score: 5 });
    },
    async startDetachedProcessRun(input) {
      calls.push({ cmd: "start_detached_process_run", args: input });
      return { run: { id: "prun-d", status: "completed", summary: "Process completed" }, nodeRuns: [] };
    },
    async getProcessRunState(runId) {
      calls.push({ cmd: "get_process_run_state", args: runId });
      return {};
    },
    async cancelProcessRun(runId) {
      calls.push({ cmd: "cancel_process_run", args: runId });
    },
    async submitQualityStep(runId, stepId, input) {
      calls.push({ cmd: "submit_quality_step", args: { runId, stepId, input } });
      if ((failures[stepId] ?? 0) > 0) {
        failures[stepId] -= 1;
        throw "Quality step store unavailable";
      }
      return { acknowledged: true, counters: { sent: 1 }, nextStepId: null };
    },
    async completeQualityRun(runId) {
      calls.push({ cmd: "complete_quality_run", args: runId });
      return { status: "completed", counters: {}, reportUrl: "https://r/1" };
    },
    async interruptQualityRun(runId) {
      calls.push({ cmd: "interrupt_quality_run", args: runId });
    },
  };
  return { api, calls, held, peak: () => peak, peakPer, setFailures: (f: Record<string, number>) => Object.assign(failures, f) };
}

const nodeStep = (id: string, endpoint: string) => ({
  step_id: id,
  case_id: `c-${id}`,
  case_type: "node",
  node_id: "n1",
  model_endpoint_resource_id: endpoint,
  input_values: { Customer: "Acme" },
  assertions: [{ field_name: "score", operator: "between", expected_value: "1,5" }],
  status: "pending",
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const noWait = { sleep: async () => {}, retryDelaysMs: [0, 0] };

describe("quality run rules", () => {
  it("derives the limits from the suite", () => {
    const steps = [nodeStep("a", "m1"), nodeStep("b", "m2"), nodeStep("c", "")];
    expect(parallelismOf({ max_parallelism: 2, max_total_parallelism: 3 }, steps)).toEqual({
      endpoints: 3,
      perModel: 2,
      global: 3,
      maxActive: 3,
    });
    expect(parallelismOf({ max_parallelism: "x", max_total_parallelism: 0.5 }, steps)).toMatchObject({
      perModel: 1,
      global: 1,
    });
    expect(parallelismOf(null, steps)).toMatchObject({ perModel: 1, global: 6, maxActive: 3 });
  });

  it("judges the operators", () => {
    const cases: [string, unknown, unknown, boolean][] = [
      ["between", 5, "1,5", true],
      ["between", 6, "1,5", false],
      ["between", "1", " 1 , 5 ", true],
      ["contains", "Hello World", "WORLD", true],
      ["includes_value", [1, { a: 1 }], { a: 1 }, true],
      ["row_count", [1, 2], 2, true],
      ["matches_pattern", "abc", "(", false],
      ["is_true", "TRUE", null, true],
      ["is_not_empty", "  ", null, false],
      ["equals", null, undefined, true],
      ["equals", 1, "1", true],
      ["greater_than", "10", 9, true],
    ];
    for (const [operator, actual, expected, passes] of cases)
      expect(operatorPasses(operator, actual, expected, "completed"), `${operator} ${actual} ${expected}`).toBe(passes);
    expect(operatorPasses("run_status", null, "success", "completed")).toBe(true);
    expect(operatorPasses("run_status", null, "failure", "cancelled")).toBe(true);
  });

  it("blocks a node case whose node never ran", () => {
    const state = { run: { id: "r", status: "completed", summary: "Done" }, nodeRuns: [] };
    const result = buildStepResult(nodeStep("a", "m1"), state, process, 12.4);
    expect(result.status).toBe("blocked");
    expect(result.failureCategory).toBe("approval");
    expect(result.blocks).toEqual([{ kind: "target_node_not_reached", summary: "The target node did not execute." }]);
    expect(result.latencyMs).toBe(12);
    expect(result.processVersion).toBe("3");
    expect(result.localProcessRunId).toBeUndefined();
  });

  it("fails an assertion outside its range and tells a storage failure from a model one", () => {
    const step = nodeStep("a", "m1");
    expect(buildStepResult(step, completedState("n1", { score: 5 }), process, 0).status).toBe("passed");
    const six = buildStepResult(step, completedState("n1", { score: 6 }), process, 0);
    expect(six.status).toBe("failed");
    expect(six.failureCategory).toBe("assertion");
    expect(six.assertionResults[0]).toMatchObject({ actual_value: 6, expected_value: "1,5", passed: false });

    const failed = (summary: string) => ({ run: { id: "r", status: "failed", summary }, nodeRuns: [] });
    expect(buildStepResult(step, failed("SQLite is busy"), process, 0).failureCategory).toBe("infrastructure");
    const model = buildStepResult(step, failed("Model refused"), process, 0);
    expect(model.failureCategory).toBe("model");
    expect(model.blocks[0]).toEqual({ kind: "quality_model_execution_error", summary: "Model refused" });
    expect(model.assertionResults).toEqual([]);
  });

  it("reports a value path that cannot be followed", () => {
    const step = {
      ...nodeStep("a", "m1"),
      assertions: [
        { fieldName: "rows", valuePath: [{ kind: "array_index", index: 4 }], operator: "equals", expectedValue: 1 },
      ],
    };
    const result = buildStepResult(step, completedState("n1", { rows: [1] }), process, 0);
    expect(result.assertionResults[0].resolution_error).toBe("Array index 4 is out of range.");
    expect(result.status).toBe("failed");
  });

  it("merges counters by their larger value", () => {
    expect(mergeCounters({ completed: 3, sent: 2, total: 1 }, { completed: 1, sent: 4, next_step_id: "s9" }, 5, 1)).toEqual({
      completed: 3,
      sent: 4,
      total: 5,
      next_step_id: "s9",
      running: 1,
      remaining: 1,
    });
  });
});

describe("quality run", () => {
  it("never runs more than the global limit or the per-endpoint limit at once", async () => {
    const steps = ["a", "b", "c", "d", "e", "f"].map((id, i) => nodeStep(id, i % 2 ? "m2" : "m1"));
    const prepared = {
      run: { id: "q/1" },
      suite: { max_parallelism: 2, max_total_parallelism: 3 },
      manifest: { steps },
      counters: {},
    };
    const fake = fakeApi();
    const run = new QualityRun(fake.api, process, prepared, noWait);
    const done = run.run();
    for (;;) {
      for (let i = 0; i < 5; i += 1) await flush();
      const next = fake.held.shift();
      if (!next) break;
      next.release();
    }
    await done;
    expect(fake.peak()).toBeLessThanOrEqual(3);
    expect(fake.peak()).toBe(3);
    expect(Math.max(...fake.peakPer.values())).toBe(2);
    expect(run.phase).toBe("Complete");
    expect(run.reportUrl).toBe("https://r/1");
    expect(fake.calls.filter((c) => c.cmd === "submit_quality_step")).toHaveLength(6);
    const first = fake.calls.find((c) => c.cmd === "run_quality_node_step")!.args;
    expect(first).toEqual({
      processId: "P",
      processVersion: "3",
      modelEndpointResourceId: "m1",
      qualityStepId: "a",
      qualityCaseId: "c-a",
      nodeId: "n1",
      inputValues: { Customer: "Acme" },
    });
  });

  it("keeps a result it could not send and sends it again without rerunning the test", async () => {
    const prepared = { run: { id: "q1" }, suite: {}, manifest: { steps: [nodeStep("a", "m1")] }, counters: {} };
    const fake = fakeApi({ failSubmits: { a: 3 } });
    const run = new QualityRun(fake.api, process, prepared, noWait);
    const first = run.run();
    for (let i = 0; i < 10 && !fake.held.length; i += 1) await flush();
    fake.held.shift()!.release();
    await first;
    expect(run.phase).toBe("Failed");
    expect(run.error).toBe("1 result could not be sent. Run again to retry delivery without rerunning those tests.");
    expect(prepared.manifest.steps[0].status).toBe("send_failed");
    expect(run.counters.send_failed).toBe(1);
    expect(fake.calls.filter((c) => c.cmd === "submit_quality_step")).toHaveLength(3);

    await run.run();
    expect(run.phase).toBe("Complete");
    expect(fake.calls.filter((c) => c.cmd === "run_quality_node_step")).toHaveLength(1);
    const submits = fake.calls.filter((c) => c.cmd === "submit_quality_step");
    expect(submits).toHaveLength(4);
    expect(submits[3].args.input).toEqual(submits[0].args.input);
    expect(prepared.manifest.steps[0].status).toBe("passed");
    expect(undeliveredText(2)).toMatch(/^2 results could not be sent\./);
  });

  it("stops: cancels the local runs it waits on and interrupts the service's run", async () => {
    const step = { ...nodeStep("a", "m1"), case_type: "run" };
    const fake = fakeApi();
    fake.api.startDetachedProcessRun = async () => ({ run: { id: "prun-x", status: "running" } });
    fake.api.getProcessRunState = async () => ({ run: { id: "prun-x", status: "running" } });
    const run = new QualityRun(fake.api, process, { run: { id: "q1" }, manifest: { steps: [step] } }, {
      sleep: () => flush() as Promise<void>,
    });
    const running = run.run();
    await flush();
    await flush();
    expect(run.localRuns.has("prun-x")).toBe(true);
    await run.stop();
    await running;
    expect(run.phase).toBe("Interrupted");
    expect(fake.calls.map((c) => c.cmd)).toEqual(
      expect.arrayContaining(["cancel_process_run", "interrupt_quality_run"]),
    );
    expect(fake.calls.some((c) => c.cmd === "submit_quality_step")).toBe(false);
  });
});

describe("run tests entry", () => {
  it("is offered only to a connected owner or admin for an enterprise process with id and version", async () => {
    const { qualityTestsAllowed } = await import("../../src/process/qualityRun");
    const connection = { connected: true, status: "active", role: "admin" };
    const published = { managedBy: "enterprise_publisher", managedResourceId: "res-1", publishedVersion: "2" };
    expect(qualityTestsAllowed(connection, published)).toBe(true);
    expect(qualityTestsAllowed({ ...connection, role: "owner" }, { ...published, managedBy: "enterprise" })).toBe(true);
    expect(qualityTestsAllowed({ ...connection, role: "member" }, published)).toBe(false);
    expect(qualityTestsAllowed({ ...connection, status: "disconnected" }, published)).toBe(false);
    expect(qualityTestsAllowed(null, published)).toBe(false);
    expect(qualityTestsAllowed(connection, { ...published, managedResourceId: null })).toBe(false);
    expect(qualityTestsAllowed(connection, { ...published, publishedVersion: null })).toBe(false);
    expect(qualityTestsAllowed(connection, { ...published, managedBy: null })).toBe(false);
  });
});
