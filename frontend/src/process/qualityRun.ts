// The quality test runner's rules: how many steps run at once, how one local
// run becomes a step result (its assertions judged), how the service's
// counters are merged, and the run itself, which executes each step, submits
// its result and keeps the ones it could not deliver for the next attempt.

type Json = any;

export const NOT_PUBLISHED =
  "This process must be enterprise-published with a published version before tests can run.";
export const STEP_TIMED_OUT = "Quality step timed out while waiting for the local process run to finish.";
export const RUN_INTERRUPTED = "Quality run interrupted.";
export const FAILURE_FALLBACK = "Local process execution failed.";

export type QualityPhase = "idle" | "Preparing" | "Running" | "Sending results" | "Complete" | "Failed" | "Interrupted";

export interface QualityApi {
  runQualityNodeStep(input: Json): Promise<Json>;
  startDetachedProcessRun(input: Json): Promise<Json>;
  getProcessRunState(runId: string): Promise<Json>;
  cancelProcessRun(runId: string): Promise<Json>;
  submitQualityStep(runId: string, stepId: string, input: Json): Promise<Json>;
  completeQualityRun(runId: string): Promise<Json>;
  interruptQualityRun(runId: string): Promise<Json>;
}

export interface QualityProcess {
  id: string;
  title: string;
  managedResourceId?: string | null;
  publishedVersion?: string | null;
}

// "Run tests" is offered to a connected owner or admin for a process the
// organization knows, at a published version.
export function qualityTestsAllowed(connection: Json, process: Json): boolean {
  return (
    connection?.connected === true &&
    connection?.status === "active" &&
    (connection?.role === "owner" || connection?.role === "admin") &&
    (process?.managedBy === "enterprise" || process?.managedBy === "enterprise_publisher") &&
    !!process?.managedResourceId &&
    !!process?.publishedVersion
  );
}

const DEFAULT_ENDPOINT = "default";
const SETTLED_RUN = new Set(["completed", "failed", "cancelled", "waiting_manual_gate", "waiting_capability_approval"]);
const FINISHED_STEP = new Set(["passed", "failed", "blocked", "hitl"]);
const INFRASTRUCTURE_TEXTS = [
  "cannot start a transaction",
  "database",
  "sqlite",
  "storage kernel",
  "worker queue",
  "connection",
  "foreign key constraint",
  "service.unavailable",
  "network.timeout",
  "operation.cancelled",
];

const endpointOf = (step: Json): string => step?.model_endpoint_resource_id || DEFAULT_ENDPOINT;
const limit = (value: unknown, fallback: number) =>
  typeof value === "number" && Number.isFinite(value) ? Math.max(1, Math.floor(value)) : fallback;

export function parallelismOf(suite: Json, steps: Json[]) {
  const endpoints = new Set(steps.map(endpointOf)).size;
  const perModel = limit(suite?.max_parallelism, 1);
  const global = limit(suite?.max_total_parallelism, 6);
  return { endpoints, perModel, global, maxActive: Math.min(global, Math.max(endpoints, 1) * perModel) };
}

export function pendingSteps(steps: Json[]): Json[] {
  return steps.filter((step) => !FINISHED_STEP.has(step?.status));
}

// Runs `task` for every step: at most `perModel` of one endpoint and `global`
// in all at once, free slots filled round-robin over the endpoints starting
// after the one served last. The first failure aborts the others.
export async function runScheduled(
  steps: Json[],
  perModel: number,
  global: number,
  task: (step: Json) => Promise<void>,
  abort: AbortController,
): Promise<void> {
  const queues = new Map<string, Json[]>();
  for (const step of steps) {
    const key = endpointOf(step);
    if (!queues.has(key)) queues.set(key, []);
    queues.get(key)!.push(step);
  }
  const keys = [...queues.keys()];
  const active = new Map<string, number>(keys.map((key) => [key, 0]));
  let running = 0;
  let last = -1;
  let failure: unknown = null;
  let failed = false;
  return new Promise<void>((resolve, reject) => {
    const fill = () => {
      if (failed || abort.signal.aborted) {
        if (running === 0) (failed ? reject(failure) : resolve());
        return;
      }
      let progressed = true;
      while (running < global && progressed) {
        progressed = false;
        for (let offset = 1; offset <= keys.length && running < global; offset += 1) {
          const index = (last + offset) % keys.length;
          const key = keys[index];
          const queue = queues.get(key)!;
          if (queue.length === 0 || active.get(key)! >= perModel) continue;
          const step = queue.shift();
          last = index;
          running += 1;
          active.set(key, active.get(key)! + 1);
          progressed = true;
          task(step)
            .catch((error) => {
              if (!failed) {
                failed = true;
                failure = error;
                abort.abort();
              }
            })
            .finally(() => {
              running -= 1;
              active.set(key, active.get(key)! - 1);
              fill();
            });
          break;
        }
      }
      if (running === 0 && [...queues.values()].every((queue) => queue.length === 0)) resolve();
    };
    fill();
  });
}

export function mergeCounters(old: Json, next: Json, stepCount: number, running: number): Json {
  const out: Json = { ...(old ?? {}) };
  const number = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
  for (const key of ["completed", "passed", "failed", "blocked", "sent", "send_failed", "total"])
    if (next && key in next) out[key] = Math.max(number(out[key]), number(next[key]));
  if (next && "next_step_id" in next) out.next_step_id = next.next_step_id;
  out.total = Math.max(number(out.total), stepCount);
  out.running = running;
  out.remaining = Math.max(0, out.total - number(out.completed) - running);
  return out;
}

// Accepts a key in snake case or camel case.
const pick = (object: Json, snake: string) => {
  if (object == null) return undefined;
  if (snake in object) return object[snake];
  const camel = snake.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
  return object[camel];
};

const parseObject = (text: unknown): Json => {
  if (typeof text !== "string") return null;
  try {
    const value = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
};

const lastNodeRun = (state: Json, nodeId: string) => {
  // The state lists node runs newest first.
  return (state?.nodeRuns ?? []).find((run: Json) => run?.nodeId === nodeId) ?? null;
};

const valueText = (value: unknown) =>
  value === null || value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value);

const sameValue = (a: unknown, b: unknown) => {
  if (a == null && b == null) return true;
  if (a == null || b == null) return false;
  if (typeof a === "object" || typeof b === "object") return JSON.stringify(a) === JSON.stringify(b);
  return String(a) === String(b);
};

class PathError extends Error {}

function fieldOf(value: Json, id: unknown, name: unknown) {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    if (typeof id === "string" && id in value) return { found: true, value: value[id] };
    if (typeof name === "string" && name in value) return { found: true, value: value[name] };
  }
  return { found: false, value: undefined };
}

function walkPath(start: Json, path: unknown): Json {
  let value = start;
  for (const segment of Array.isArray(path) ? path : []) {
    if (!segment || typeof segment !== "object" || Array.isArray(segment))
      throw new PathError("The value path contains an invalid segment.");
    const kind = pick(segment, "kind") ?? pick(segment, "type");
    const id = pick(segment, "field_id") ?? pick(segment, "id");
    const name = pick(segment, "field_name") ?? pick(segment, "name") ?? id;
    if (kind === "field") {
      if (!value || typeof value !== "object" || Array.isArray(value))
        throw new PathError(`Cannot read ${name} from a non-object value.`);
      const found = fieldOf(value, id, name);
      if (!found.found) throw new PathError(`Field ${name} was not found.`);
      value = found.value;
    } else if (kind === "array_index") {
      if (!Array.isArray(value)) throw new PathError("Cannot select an index from a non-array value.");
      const index = pick(segment, "index");
      if (!Number.isInteger(index) || index < 0 || index >= value.length)
        throw new PathError(`Array index ${index} is out of range.`);
      value = value[index];
    } else if (kind === "array_match") {
      if (!Array.isArray(value)) throw new PathError("Cannot select a key from a non-array value.");
      const expected = pick(segment, "value") ?? pick(segment, "expected_value");
      const matches = value.filter(
        (item) => item && typeof item === "object" && !Array.isArray(item) && sameValue(fieldOf(item, id, name).value, expected),
      );
      if (matches.length !== 1) throw new PathError(`Unique key ${name} matched ${matches.length} items; expected exactly 1.`);
      value = matches[0];
    } else {
      throw new PathError("The value path contains an unsupported segment.");
    }
  }
  return value;
}

const asNumber = (value: unknown) => (typeof value === "number" ? value : Number(valueText(value).trim() || NaN));

export function operatorPasses(operator: string, actual: Json, expected: Json, runStatus: string): boolean {
  switch (operator) {
    case "run_status":
      return expected === "success" ? runStatus === "completed" : runStatus === "failed" || runStatus === "cancelled";
    case "completes":
      return runStatus === "completed";
    case "blocks_for_approval":
      return runStatus === "waiting_capability_approval" || runStatus === "waiting_manual_gate";
    case "is_null":
      return actual == null;
    case "is_not_null":
      return actual != null;
    case "contains":
      return valueText(actual).toLowerCase().includes(valueText(expected).toLowerCase());
    case "does_not_contain":
      return !valueText(actual).toLowerCase().includes(valueText(expected).toLowerCase());
    case "includes_value":
      return Array.isArray(actual) && actual.some((item) => sameValue(item, expected));
    case "row_count":
      return Array.isArray(actual) && actual.length === asNumber(expected);
    case "matches_pattern":
      try {
        return new RegExp(valueText(expected)).test(valueText(actual));
      } catch {
        return false;
      }
    case "is_not_empty":
      return actual != null && valueText(actual).trim() !== "";
    case "is_true":
      return actual === true || (typeof actual === "string" && actual.toLowerCase() === "true");
    case "is_false":
      return actual === false || (typeof actual === "string" && actual.toLowerCase() === "false");
    case "greater_than":
      return asNumber(actual) > asNumber(expected);
    case "less_than":
      return asNumber(actual) < asNumber(expected);
    case "between": {
      const bounds = valueText(expected).split(",").map((part) => Number(part.trim()));
      const value = asNumber(actual);
      return bounds.length === 2 && bounds.every(Number.isFinite) && value >= bounds[0] && value <= bounds[1];
    }
    default:
      return sameValue(actual, expected);
  }
}

export function evaluateAssertion(assertion: Json, state: Json, facts: Json, step: Json): Json {
  const fieldId = pick(assertion, "field_id") ?? pick(assertion, "field_name");
  const fieldName = pick(assertion, "field_name");
  const targetKind = pick(assertion, "target_kind") ?? "node";
  const nodeId = pick(assertion, "node_id") ?? step?.node_id ?? null;
  const operator = pick(assertion, "operator") ?? "equals";
  const expected = pick(assertion, "expected_value");
  const runStatus = state?.run?.status ?? "";
  let actual: Json = null;
  let resolutionError: string | null = null;
  try {
    let base: Json;
    if (targetKind === "run" || fieldId === "run_status") {
      base = fieldId === "run_status" ? runStatus : fieldOf(facts, fieldId, fieldName).value;
    } else {
      const output = parseObject(lastNodeRun(state, nodeId)?.outputJson) ?? {};
      base = fieldOf(output, fieldId, fieldName).value;
    }
    actual = walkPath(base ?? null, pick(assertion, "value_path"));
  } catch (error) {
    if (!(error instanceof PathError)) throw error;
    resolutionError = error.message;
  }
  const passed = resolutionError === null && operatorPasses(operator, actual, expected, runStatus);
  const result: Json = {
    field_id: fieldId ?? null,
    field_name: fieldName ?? null,
    target_kind: targetKind,
    node_id: nodeId,
    operator,
    expected_value: expected ?? null,
    actual_value: actual ?? null,
  };
  if (resolutionError !== null) result.resolution_error = resolutionError;
  result.passed = passed;
  return result;
}

const looksInfrastructural = (text: unknown) => {
  const lower = valueText(text).toLowerCase();
  return INFRASTRUCTURE_TEXTS.some((phrase) => lower.includes(phrase));
};

function tokenUsageOf(state: Json) {
  const total = {
    output_tokens: 0,
    reasoning_tokens: 0,
    cache_write_tokens: 0,
    cache_read_tokens: 0,
    non_cache_input_tokens: 0,
  };
  const add = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
  for (const run of state?.nodeRuns ?? []) {
    total.output_tokens += add(run?.usage?.outputTokens);
    total.reasoning_tokens += add(run?.usage?.reasoningTokens);
    total.cache_write_tokens += add(run?.usage?.cacheWriteTokens);
    total.cache_read_tokens += add(run?.usage?.cacheReadTokens);
    total.non_cache_input_tokens += add(run?.usage?.nonCacheInputTokens);
  }
  return total;
}

const isNodeCase = (step: Json) => step?.case_type === "node";

function baseResult(step: Json, process: QualityProcess, latencyMs: number): Json {
  return {
    manifestStepId: step.step_id,
    caseId: step.case_id ?? "",
    caseType: step.case_type ?? "",
    modelEndpointResourceId: step.model_endpoint_resource_id ?? "",
    processVersion: process.publishedVersion ?? "",
    nodeId: step.node_id ?? "",
    latencyMs: Math.max(0, Math.round(latencyMs)),
    costInputs: {},
    artifactMetadata: [],
    generatedArtifactPolicy: "metadata_only",
  };
}

export function buildStepResult(step: Json, state: Json, process: QualityProcess, latencyMs: number): Json {
  const run = state?.run ?? {};
  const target = isNodeCase(step) ? lastNodeRun(state, step.node_id) : null;
  const facts: Json = target
    ? parseObject(target.outputJson) ?? {}
    : isNodeCase(step)
      ? {}
      : { run_status: run.status ?? null, summary: run.summary ?? null };
  facts.run_status = run.status ?? null;
  facts.run_summary = run.summary ?? null;
  facts.target_node_status = target?.status ?? null;
  facts.target_node_error = target?.rawResponse ?? null;

  const runFailed = run.status === "failed" || run.status === "cancelled";
  const failed = runFailed || target?.status === "failed" || target?.status === "cancelled";
  const paused = !!state?.waitingManualGate || !!state?.pendingCapabilityApproval;
  const notReached = isNodeCase(step) && !target;
  const incomplete = isNodeCase(step) && !!target && target.status !== "completed";
  const blocked = paused || (!runFailed && (notReached || incomplete));
  const assertions = failed ? [] : (step.assertions ?? []).map((a: Json) => evaluateAssertion(a, state, facts, step));
  const assertionFailed = assertions.some((a: Json) => !a.passed);

  const status = failed ? "failed" : blocked ? "blocked" : assertionFailed ? "failed" : "passed";
  const failureText = run.summary || target?.rawResponse;
  let failureCategory: string | undefined;
  if (failed) failureCategory = looksInfrastructural(run.summary) || looksInfrastructural(target?.rawResponse) ? "infrastructure" : "model";
  else if (blocked) failureCategory = "approval";
  else if (assertionFailed) failureCategory = "assertion";

  const blocks: Json[] = [];
  if (failed)
    blocks.push({
      kind: failureCategory === "infrastructure" ? "quality_infrastructure_error" : "quality_model_execution_error",
      summary: failureText || FAILURE_FALLBACK,
    });
  if (paused) blocks.push({ kind: "hitl_or_capability_approval", summary: "Run paused for local approval." });
  if (notReached) blocks.push({ kind: "target_node_not_reached", summary: "The target node did not execute." });
  else if (incomplete)
    blocks.push({ kind: "target_node_incomplete", summary: `Target node ended with status ${target.status}.` });

  const result = baseResult(step, process, latencyMs);
  if (!isNodeCase(step)) result.localProcessRunId = run.id ?? "";
  result.status = status;
  if (failureCategory) result.failureCategory = failureCategory;
  result.assertionResults = assertions;
  result.extractedFacts = facts;
  result.tokenUsage = tokenUsageOf(state);
  result.nodeResultSummaries = (state?.nodeRuns ?? []).map((n: Json) => ({
    node_id: n.nodeId,
    node_label: n.nodeLabel,
    status: n.status,
  }));
  result.blocks = blocks;
  return result;
}

export function executionErrorResult(step: Json, process: QualityProcess, error: string, latencyMs: number): Json {
  return {
    ...baseResult(step, process, latencyMs),
    status: "failed",
    failureCategory: "infrastructure",
    assertionResults: [],
    extractedFacts: {},
    tokenUsage: {},
    nodeResultSummaries: [],
    blocks: [{ kind: "quality_execution_error", summary: error }],
  };
}

const errorText = (error: unknown) =>
  typeof error === "string" ? error : error instanceof Error ? error.message : JSON.stringify(error);

export interface QualityRunOptions {
  pollMs?: number;
  timeoutMs?: number;
  retryDelaysMs?: number[];
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
  onChange?: () => void;
}

export const undeliveredText = (count: number) =>
  `${count} ${count === 1 ? "result" : "results"} could not be sent. Run again to retry delivery without rerunning those tests.`;

// One dialog's run: the prepared manifest, what is still undelivered and
// the counters; `run` can be called again after a failure.
export class QualityRun {
  phase: QualityPhase = "idle";
  error = "";
  counters: Json = {};
  reportUrl: string | null = null;
  running = 0;
  readonly undelivered = new Map<string, Json>();
  readonly localRuns = new Set<string>();
  private abort: AbortController | null = null;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly now: () => number;

  constructor(
    private readonly api: QualityApi,
    private readonly process: QualityProcess,
    readonly prepared: Json,
    private readonly options: QualityRunOptions = {},
  ) {
    this.counters = prepared?.counters ?? {};
    this.reportUrl = prepared?.run?.report_url ?? prepared?.reportUrl ?? null;
    this.sleep = options.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    this.now = options.now ?? (() => Date.now());
  }

  get steps(): Json[] {
    return this.prepared?.manifest?.steps ?? [];
  }

  get runId(): string | null {
    return this.prepared?.run?.id ?? null;
  }

  private changed() {
    this.options.onChange?.();
  }

  private merge(next: Json) {
    this.counters = mergeCounters(this.counters, next, this.steps.length, this.running);
    this.changed();
  }

  async run(): Promise<void> {
    const runId = this.runId;
    if (!runId) return;
    this.phase = "Running";
    this.error = "";
    const abort = new AbortController();
    this.abort = abort;
    this.changed();
    const { perModel, global } = parallelismOf(this.prepared?.suite, this.steps);
    try {
      await runScheduled(pendingSteps(this.steps), perModel, global, (step) => this.runStep(runId, step, abort), abort);
      if (abort.signal.aborted) {
        this.phase = "Interrupted";
      } else if (this.undelivered.size > 0) {
        this.phase = "Failed";
        this.error = undeliveredText(this.undelivered.size);
      } else {
        this.phase = "Sending results";
        this.changed();
        const done = await this.api.completeQualityRun(runId);
        this.merge(done?.counters ?? {});
        this.reportUrl = done?.reportUrl ?? this.reportUrl;
        this.phase = "Complete";
      }
    } catch (error) {
      if (abort.signal.aborted && this.phase === "Interrupted") {
        this.phase = "Interrupted";
      } else {
        this.phase = "Failed";
        this.error = errorText(error);
      }
    } finally {
      this.abort = null;
      this.changed();
    }
  }

  async stop(): Promise<void> {
    this.phase = "Interrupted";
    this.abort?.abort();
    const cancels = [...this.localRuns].map((id) => this.api.cancelProcessRun(id).catch(() => undefined));
    const interrupt = this.runId ? this.api.interruptQualityRun(this.runId).catch(() => undefined) : undefined;
    await Promise.allSettled([...cancels, interrupt]);
    this.changed();
  }

  private async runStep(runId: string, step: Json, abort: AbortController): Promise<void> {
    step.status = "running";
    this.running += 1;
    this.merge({});
    try {
      const result = this.undelivered.get(step.step_id) ?? (await this.execute(step, abort));
      if (abort.signal.aborted) return;
      const delays = this.options.retryDelaysMs ?? [250, 500];
      let lastError: unknown = null;
      for (let attempt = 0; attempt < 3; attempt += 1) {
        if (attempt > 0) await this.sleep(delays[attempt - 1] ?? 0);
        if (abort.signal.aborted) return;
        try {
          const ack = await this.api.submitQualityStep(runId, step.step_id, result);
          this.undelivered.delete(step.step_id);
          step.status = result.status;
          step.failure_category = result.failureCategory ?? null;
          this.running -= 1;
          this.merge(ack?.counters ?? {});
          return;
        } catch (error) {
          lastError = error;
        }
      }
      void lastError;
      this.undelivered.set(step.step_id, result);
      step.status = "send_failed";
      this.running -= 1;
      this.merge({ send_failed: this.undelivered.size });
    } finally {
      if (step.status === "running") {
        this.running -= 1;
        this.merge({});
      }
    }
  }

  private async execute(step: Json, abort: AbortController): Promise<Json> {
    const started = this.now();
    const values = step.input_values ?? step.input_json ?? {};
    const common = {
      processId: this.process.id,
      processVersion: this.process.publishedVersion,
      modelEndpointResourceId: step.model_endpoint_resource_id ?? null,
      qualityStepId: step.step_id,
      qualityCaseId: step.case_id ?? null,
    };
    try {
      let state: Json;
      if (isNodeCase(step)) {
        state = await this.api.runQualityNodeStep({ ...common, nodeId: step.node_id, inputValues: values });
      } else {
        state = await this.api.startDetachedProcessRun({ ...common, startInputValues: values });
        state = await this.waitSettled(state, abort);
      }
      return buildStepResult(step, state, this.process, this.now() - started);
    } catch (error) {
      if (abort.signal.aborted) throw error;
      return executionErrorResult(step, this.process, errorText(error), this.now() - started);
    }
  }

  private async waitSettled(first: Json, abort: AbortController): Promise<Json> {
    const runId: string = first?.run?.id;
    this.localRuns.add(runId);
    const started = this.now();
    try {
      let state = first;
      for (;;) {
        if (abort.signal.aborted) {
          await this.api.cancelProcessRun(runId).catch(() => undefined);
          throw new Error(RUN_INTERRUPTED);
        }
        const status = state?.run?.status;
        if (SETTLED_RUN.has(status) || state?.waitingManualGate || state?.pendingCapabilityApproval) return state;
        if (this.now() - started >= (this.options.timeoutMs ?? 900_000)) throw new Error(STEP_TIMED_OUT);
        await this.sleep(this.options.pollMs ?? 1000);
        state = await this.api.getProcessRunState(runId);
      }
    } finally {
      this.localRuns.delete(runId);
    }
  }
}
