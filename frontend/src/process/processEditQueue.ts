import { reactive } from "vue";
import { errorText } from "../shell/errorText";
import type { FlowEdge, FlowNode } from "./processBoard";

// Edits of the open draft, coalesced per target and sent in debounced
// batches against the draft's revision. A batch refused for a stale revision
// is sent once more from the current one; a failed batch is queued again, so
// no edit is lost.

export type ProcessEditCommand =
  | { kind: "setTitle"; title: string }
  | { kind: "upsertNode"; node: FlowNode }
  | { kind: "moveNode"; nodeId: string; x: number; y: number }
  | { kind: "resizeNode"; nodeId: string; width: number; height: number }
  | { kind: "removeNode"; nodeId: string }
  | { kind: "upsertEdge"; edge: FlowEdge }
  | { kind: "removeEdge"; edgeId: string };

export interface ProcessEditRequest {
  processId: string;
  baseRevision: number;
  idempotencyKey: string;
  commands: ProcessEditCommand[];
}

export type AutosaveState = "idle" | "pending" | "saving" | "error";

export interface EditQueueDeps {
  apply: (request: ProcessEditRequest) => Promise<{ revision: number }>;
  fetchRevision: (processId: string) => Promise<number>;
  debounceMs?: number;
}

export const REVISION_CONFLICT = "revision.conflict";

export function commandKey(command: ProcessEditCommand): string {
  switch (command.kind) {
    case "setTitle":
      return "title";
    case "upsertNode":
      return `node:${command.node.id}`;
    case "moveNode":
    case "resizeNode":
    case "removeNode":
      return `node:${command.nodeId}`;
    case "upsertEdge":
      return `edge:${command.edge.id}`;
    case "removeEdge":
      return `edge:${command.edgeId}`;
  }
}

const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value));

function coalesce(queued: ProcessEditCommand | undefined, next: ProcessEditCommand): ProcessEditCommand {
  if (queued?.kind === "upsertNode" && next.kind === "moveNode") {
    return { kind: "upsertNode", node: { ...queued.node, x: next.x, y: next.y } };
  }
  return next;
}

const isConflict = (error: unknown) =>
  !!error && typeof error === "object" && (error as { code?: unknown }).code === REVISION_CONFLICT;

export class ProcessEditQueue {
  readonly data = reactive({
    autosaveState: "idle" as AutosaveState,
    autosaveError: null as string | null,
    pendingCount: 0,
  });
  private processId: string | null = null;
  private baseRevision = 0;
  private queued = new Map<string, ProcessEditCommand>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private chain: Promise<boolean> = Promise.resolve(true);
  private lastResult = true;
  private sequence = 0;
  private readonly debounceMs: number;

  constructor(private readonly deps: EditQueueDeps) {
    this.debounceMs = deps.debounceMs ?? 250;
  }

  get revision(): number {
    return this.baseRevision;
  }

  get servedProcessId(): string | null {
    return this.processId;
  }

  hydrate(processId: string, revision: number): void {
    this.cancelTimer();
    this.processId = processId;
    this.baseRevision = revision;
    this.queued = new Map();
    this.data.autosaveError = null;
    this.data.autosaveState = "idle";
    this.recount();
  }

  queue(command: ProcessEditCommand): void {
    if (this.processId === null) return;
    const key = commandKey(command);
    // Held as sent later: the caller's node may change before the timer fires.
    this.queued.set(key, coalesce(this.queued.get(key), clone(command)));
    if (this.data.autosaveState === "error") this.data.autosaveState = "pending";
    this.recount();
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, this.debounceMs);
  }

  queueTitle = (title: string) => this.queue({ kind: "setTitle", title });
  queueNode = (node: FlowNode) => this.queue({ kind: "upsertNode", node });
  queueNodeMove = (nodeId: string, x: number, y: number) => this.queue({ kind: "moveNode", nodeId, x, y });
  queueNodeRemoval = (nodeId: string) => this.queue({ kind: "removeNode", nodeId });
  queueEdge = (edge: FlowEdge) => this.queue({ kind: "upsertEdge", edge });
  queueEdgeRemoval = (edgeId: string) => this.queue({ kind: "removeEdge", edgeId });

  /** True when nothing needed sending or the batch went through. */
  flush(): Promise<boolean> {
    this.cancelTimer();
    if (this.processId === null || this.queued.size === 0) {
      // A batch may still be on its way: its result is the answer.
      return this.chain.then(() => this.lastResult);
    }
    const processId = this.processId;
    const commands = [...this.queued.values()];
    this.queued = new Map();
    this.data.pendingCount = 0;
    this.data.autosaveState = "saving";
    const run = this.chain.then(() => this.sendBatch(processId, commands));
    this.chain = run.catch(() => false);
    return run;
  }

  async switchTo(processId: string, revision: number): Promise<boolean> {
    if (!(await this.flush())) return false;
    this.hydrate(processId, revision);
    return true;
  }

  async stop(): Promise<boolean> {
    const ok = await this.flush();
    if (ok) {
      this.processId = null;
      this.queued = new Map();
      this.recount();
    }
    return ok;
  }

  private async sendBatch(processId: string, commands: ProcessEditCommand[]): Promise<boolean> {
    this.data.autosaveState = "saving";
    const send = (attempt: number) => {
      this.sequence += 1;
      return this.deps.apply({
        processId,
        baseRevision: this.baseRevision,
        idempotencyKey: `${processId}:${this.baseRevision}:${this.sequence}:${attempt}`,
        commands,
      });
    };
    let failure: unknown = null;
    try {
      const result = await send(0);
      this.baseRevision = result.revision;
    } catch (error) {
      failure = error;
      if (isConflict(error)) {
        try {
          this.baseRevision = await this.deps.fetchRevision(processId);
          const result = await send(1);
          this.baseRevision = result.revision;
          failure = null;
        } catch (retryError) {
          failure = retryError;
        }
      }
    }
    if (failure !== null) {
      // Newer edits queued meanwhile win over the failed ones.
      const merged = new Map(commands.map((command) => [commandKey(command), command]));
      for (const [key, command] of this.queued) merged.set(key, coalesce(merged.get(key), command));
      this.queued = merged;
      this.data.autosaveError = errorText(failure);
      this.data.autosaveState = "error";
      this.lastResult = false;
    } else {
      this.data.autosaveError = null;
      this.data.autosaveState = this.queued.size > 0 ? "pending" : "idle";
      this.lastResult = true;
    }
    this.recount();
    return failure === null;
  }

  private recount(): void {
    this.data.pendingCount = this.queued.size;
    const state = this.data.autosaveState;
    if (this.queued.size > 0 && state !== "saving" && state !== "error") this.data.autosaveState = "pending";
    if (this.queued.size === 0 && state === "pending") this.data.autosaveState = "idle";
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
