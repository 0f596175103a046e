import { reactive } from "vue";
import { confirmLeave } from "./leaveGuard";
import { WorkspaceStore } from "../stores/workspaceStore";
import { EnterpriseConnectionState, ServiceInventory } from "../stores/serviceInventory";
import { RemoteTriggerRelay } from "../stores/remoteTriggerRelay";

export const VIEW_KEYS = [
  "workspace",
  "process",
  "process-run",
  "triggers",
  "skills",
  "varrel",
  "settings",
  "process-design",
] as const;
export type ViewKey = (typeof VIEW_KEYS)[number];

export interface ShellServices {
  workspace: WorkspaceStore;
  serviceInventory: ServiceInventory;
  enterprise: EnterpriseConnectionState;
  relay: RemoteTriggerRelay;
}

export class ShellController {
  readonly data = reactive({
    activeView: "workspace" as ViewKey,
    designProcessId: null as string | null,
    designCreateNew: false,
  });
  readonly workspace: WorkspaceStore;
  readonly serviceInventory: ServiceInventory;
  readonly enterprise: EnterpriseConnectionState;
  readonly relay: RemoteTriggerRelay;
  private starting: Promise<void> | null = null;

  constructor(services: Partial<ShellServices> = {}) {
    this.workspace = services.workspace ?? new WorkspaceStore();
    this.serviceInventory = services.serviceInventory ?? new ServiceInventory();
    this.enterprise = services.enterprise ?? new EnterpriseConnectionState();
    this.relay = services.relay ?? new RemoteTriggerRelay();
    this.serviceInventory.onModelSettingsSaved(() => this.workspace.clearModelSetupError());
  }

  /** Answers whether the view is now shown. */
  async selectView(view: ViewKey): Promise<boolean> {
    if (view !== this.data.activeView && !(await confirmLeave())) return false;
    this.data.activeView = view;
    if (view !== "process-design") {
      this.data.designProcessId = null;
      this.data.designCreateNew = false;
    }
    return true;
  }

  async openProcessDesign(processId: string | null): Promise<boolean> {
    if (!(await confirmLeave())) return false;
    this.data.designProcessId = processId ?? null;
    this.data.designCreateNew = false;
    this.data.activeView = "process-design";
    return true;
  }

  async openNewProcessDesign(): Promise<boolean> {
    if (!(await confirmLeave())) return false;
    this.data.designProcessId = null;
    this.data.designCreateNew = true;
    this.data.activeView = "process-design";
    return true;
  }

  /** Starts the shared services once until `stop`. */
  start(): Promise<void> {
    if (!this.starting) {
      this.starting = Promise.all([
        this.workspace.start(),
        this.serviceInventory.bootstrap(),
        this.enterprise.bootstrap(),
        this.relay.start(),
      ]).then(
        () => undefined,
        (error) => {
          this.relay.stop();
          this.workspace.stop();
          this.starting = null;
          throw error;
        },
      );
    }
    return this.starting;
  }

  stop(): void {
    this.relay.stop();
    this.workspace.stop();
    this.starting = null;
  }
}
