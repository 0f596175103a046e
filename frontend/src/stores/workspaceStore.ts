import { reactive } from "vue";

// The surface of the workspace store that the shell relies on. Loading,
// live updates and the chat state live behind it.

export interface ProcessRunSummary {
  id: string;
  processTitle?: string | null;
  processVersion?: number | null;
  status?: string | null;
  summary?: string | null;
  updatedAt?: string | null;
}

export type StartValues = Record<string, unknown>;

export class WorkspaceStore {
  readonly data = reactive({
    error: null as string | null,
    openRunId: null as string | null,
    processRunLoading: false,
    processRuns: [] as ProcessRunSummary[],
  });

  async start(): Promise<void> {}

  stop(): void {}

  async startSelectedProcess(_processId: string, _version: number | null, _values: StartValues): Promise<void> {}

  async startDetachedProcess(_processId: string, _version: number | null, _values: StartValues): Promise<void> {}

  async openProcessRun(_runId: string): Promise<void> {}

  async refreshEnterpriseProcessInventory(): Promise<void> {}

  async bootstrap(): Promise<void> {}
}
