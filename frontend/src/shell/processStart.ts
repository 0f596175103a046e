import { reactive } from "vue";
import * as api from "./api";
import { errorText } from "./errorText";
import type { StartValues, WorkspaceStore } from "../stores/workspaceStore";

/** A start input as the back end stores it (an io field of the start node). */
export interface StartInputField {
  id: string;
  name?: string | null;
  dataType?: string | null;
  isArray?: boolean | null;
  description?: string | null;
  required?: boolean | null;
}

export interface PendingStart {
  source: "hub" | "chat";
  processId: string;
  version: string | null;
  previousRunId: string | null;
}

export interface ProcessStartClient {
  listProcesses(): Promise<any>;
  getProcessVersion(processId: string, version: string): Promise<any>;
}

const START_NODE_ID = "terminal-start";

/** The start inputs declared by the start node of a version's snapshot. */
export function startInputsOf(version: any): StartInputField[] {
  const nodes = version?.snapshot?.nodes;
  if (!Array.isArray(nodes)) return [];
  const start = nodes.find((node: any) => node?.id === START_NODE_ID);
  const inputs = start?.startSettings?.inputs;
  return Array.isArray(inputs) ? inputs : [];
}

/**
 * Starting a process from the process hub or the chat pane: resolves the
 * version, asks for start inputs when the start node declares any, and shows
 * the new run once it is open.
 */
export class ProcessStarter {
  readonly dialog = reactive({
    open: false,
    title: "",
    inputs: [] as StartInputField[],
    pending: null as PendingStart | null,
  });

  constructor(
    private readonly workspace: WorkspaceStore,
    private readonly showRun: () => void,
    private readonly showError: (text: string) => void,
    private readonly client: ProcessStartClient = api,
  ) {}

  async startProcess(source: "hub" | "chat", processId: string, version?: string | null): Promise<void> {
    const previousRunId = this.workspace.data.openRunId;
    try {
      let resolved = version ?? null;
      if (resolved === null) {
        const processes = await this.client.listProcesses();
        const list = Array.isArray(processes) ? processes : [];
        const found = list.find((item: any) => item?.id === processId);
        resolved = typeof found?.publishedVersion === "string" && found.publishedVersion ? found.publishedVersion : null;
      }
      const pending: PendingStart = { source, processId, version: resolved, previousRunId };
      if (resolved === null) {
        await this.launch(pending, {});
        return;
      }
      const record = await this.client.getProcessVersion(processId, resolved);
      const inputs = startInputsOf(record);
      if (inputs.length > 0) {
        const title = typeof record?.title === "string" ? record.title : "";
        this.dialog.title = title ? `Start ${title}` : "Start process";
        this.dialog.inputs = inputs;
        this.dialog.pending = pending;
        this.dialog.open = true;
        return;
      }
      await this.launch(pending, {});
    } catch (error) {
      this.showError(errorText(error));
    }
  }

  async submit(values: StartValues): Promise<void> {
    const pending = this.dialog.pending;
    if (!pending) return;
    try {
      await this.launch(pending, values);
      this.close();
    } catch (error) {
      this.showError(errorText(error));
    }
  }

  close(): void {
    this.dialog.open = false;
    this.dialog.pending = null;
    this.dialog.inputs = [];
  }

  private async launch(pending: PendingStart, values: StartValues): Promise<void> {
    if (pending.source === "chat") {
      await this.workspace.startSelectedProcess(pending.processId, pending.version, values);
    } else {
      await this.workspace.startDetachedProcess(pending.processId, pending.version, values);
    }
    const openRunId = this.workspace.data.openRunId;
    if (openRunId && openRunId !== pending.previousRunId) this.showRun();
  }
}
