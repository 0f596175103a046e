import { afterEach, describe, expect, it, vi } from "vitest";
import { processRunTone, runStatusTone, runtimeBadgeVariant, statusLabel } from "../../src/shell/status";
import { ShellController } from "../../src/shell/ShellController";
import { railViewOf } from "../../src/shell/views";
import { setLeaveGuard } from "../../src/shell/leaveGuard";
import { ProcessStarter, startInputsOf, type ProcessStartClient } from "../../src/shell/processStart";
import { WorkspaceStore } from "../../src/stores/workspaceStore";
import { RemoteTriggerRelay } from "../../src/stores/remoteTriggerRelay";
import { ServiceInventory } from "../../src/stores/serviceInventory";
import { installRecordingBridge } from "./fakeBridge";

afterEach(() => setLeaveGuard(null));

describe("status rules", () => {
  // [status, label, run dot, process run dot]
  const CASES: [string, string, string, string][] = [
    ["waiting_capability_approval", "Waiting Capability Approval", "warning", "warning"],
    ["waiting_manual_gate", "Waiting Manual Gate", "warning", "warning"],
    ["waiting_for_input", "Waiting For Input", "warning", "muted"],
    ["running", "Running", "warning", "sky"],
    ["failed", "Failed", "destructive", "destructive"],
    ["error", "Error", "destructive", "muted"],
    ["cancelled", "Cancelled", "muted", "destructive"],
    ["completed", "Completed", "success", "success"],
    ["dispatched", "Dispatched", "success", "muted"],
    ["interrupted", "Interrupted", "warning", "warning"],
    ["queued", "Queued", "muted", "muted"],
    ["", "Unknown", "muted", "muted"],
  ];
  it.each(CASES)("%s", (status, label, runDot, processDot) => {
    expect(statusLabel(status)).toBe(label);
    expect(runStatusTone(status)).toBe(runDot);
    expect(processRunTone(status)).toBe(processDot);
  });

  it("badges runtime states", () => {
    expect(["running", "error", "stopped"].map(runtimeBadgeVariant)).toEqual(["success", "warning", "secondary"]);
  });
});

describe("shell controller", () => {
  it("clears the design target when leaving the design view", async () => {
    const controller = new ShellController();
    await controller.openProcessDesign("p1");
    expect(controller.data).toEqual({ activeView: "process-design", designProcessId: "p1", designCreateNew: false });
    await controller.openNewProcessDesign();
    expect(controller.data).toEqual({ activeView: "process-design", designProcessId: null, designCreateNew: true });
    await controller.selectView("triggers");
    expect(controller.data).toEqual({ activeView: "triggers", designProcessId: null, designCreateNew: false });
    expect(railViewOf("process-design")).toBe("process");
    expect(railViewOf("process-run")).toBe("process");
  });

  it("keeps the current view when the unsaved-edits guard refuses", async () => {
    const confirmLeave = vi.fn(async () => false);
    setLeaveGuard({ hasUnsavedChanges: () => true, confirmLeave });
    const controller = new ShellController();
    expect(await controller.selectView("settings")).toBe(false);
    expect(await controller.openNewProcessDesign()).toBe(false);
    expect(controller.data.activeView).toBe("workspace");
    expect(await controller.selectView("workspace")).toBe(true);
    expect(confirmLeave).toHaveBeenCalledTimes(2);
  });

  it("starts once until stopped and undoes a failed start", async () => {
    installRecordingBridge();
    const workspace = new WorkspaceStore();
    const relay = new RemoteTriggerRelay();
    const inventory = new ServiceInventory();
    const workspaceStart = vi.spyOn(workspace, "start");
    const workspaceStop = vi.spyOn(workspace, "stop");
    const relayStop = vi.spyOn(relay, "stop");
    const controller = new ShellController({ workspace, relay, serviceInventory: inventory });
    await Promise.all([controller.start(), controller.start()]);
    expect(workspaceStart).toHaveBeenCalledTimes(1);
    controller.stop();
    expect(workspaceStop).toHaveBeenCalledTimes(1);

    vi.spyOn(inventory, "bootstrap").mockRejectedValueOnce(new Error("Inventory unavailable."));
    await expect(controller.start()).rejects.toThrow("Inventory unavailable.");
    expect(relayStop).toHaveBeenCalledTimes(2);
    expect(workspaceStop).toHaveBeenCalledTimes(2);
    await controller.start();
    expect(workspaceStart).toHaveBeenCalledTimes(3);
  });
});

describe("starting a process", () => {
  const versionWith = (inputs: unknown[] | null, title = "Invoice intake") => ({
    title,
    snapshot: {
      nodes: [
        { id: "n1", startSettings: { inputs: [{ id: "wrong" }] } },
        inputs === null ? { id: "other" } : { id: "terminal-start", startSettings: { inputs } },
      ],
    },
  });

  function setup(processes: unknown[], version: unknown) {
    const workspace = new WorkspaceStore();
    const started: unknown[][] = [];
    const startWith = (kind: string) => async (id: string, v: string | null, values: Record<string, unknown>) => {
      started.push([kind, id, v, values]);
      workspace.data.openRunId = "run-new";
    };
    workspace.startSelectedProcess = startWith("chat");
    workspace.startDetachedProcess = startWith("hub");
    const client: ProcessStartClient = {
      listProcesses: vi.fn(async () => processes),
      getProcessVersion: vi.fn(async () => version),
    };
    const showRun = vi.fn();
    const errors: string[] = [];
    const starter = new ProcessStarter(workspace, showRun, (text) => errors.push(text), client);
    return { starter, started, showRun, errors, client, workspace };
  }

  it("starts at once when the start node declares no inputs", async () => {
    const { starter, started, showRun, client } = setup([{ id: "p1", publishedVersion: "4c0ffee" }], versionWith([]));
    await starter.startProcess("hub", "p1");
    expect(client.getProcessVersion).toHaveBeenCalledWith("p1", "4c0ffee");
    expect(started).toEqual([["hub", "p1", "4c0ffee", {}]]);
    expect(showRun).toHaveBeenCalledTimes(1);
    expect(starter.dialog.open).toBe(false);
  });

  it("starts without inputs and with version null when nothing is published", async () => {
    const { starter, started, client } = setup([{ id: "p1", publishedVersion: null }], null);
    await starter.startProcess("chat", "p1");
    expect(client.getProcessVersion).not.toHaveBeenCalled();
    expect(started).toEqual([["chat", "p1", null, {}]]);
  });

  it("asks for the latest published version's inputs when no version is given", async () => {
    const fields = [{ id: "amount", name: "Amount", type: "number", required: true }];
    const { starter, started, client } = setup([{ id: "p1", publishedVersion: "a1b2c3d" }], versionWith(fields));
    await starter.startProcess("hub", "p1");
    expect(client.getProcessVersion).toHaveBeenCalledWith("p1", "a1b2c3d");
    expect(starter.dialog).toMatchObject({ open: true, title: "Start Invoice intake", inputs: fields });
    expect(started).toEqual([]);
    await starter.submit({ amount: 12 });
    expect(started).toEqual([["hub", "p1", "a1b2c3d", { amount: 12 }]]);
  });

  it("asks for declared inputs in a dialog titled with the version's title", async () => {
    const fields = [{ id: "customer", name: "Customer" }];
    const { starter, started, showRun } = setup([], versionWith(fields));
    await starter.startProcess("chat", "p1", "00000b2");
    expect(starter.dialog).toMatchObject({ open: true, title: "Start Invoice intake", inputs: fields });
    expect(started).toEqual([]);
    await starter.submit({ customer: "ACME" });
    expect(started).toEqual([["chat", "p1", "00000b2", { customer: "ACME" }]]);
    expect(starter.dialog.open).toBe(false);
    expect(showRun).toHaveBeenCalledTimes(1);
  });

  it("closing the dialog discards the request; an untitled version reads Start process", async () => {
    const { starter, started } = setup([], versionWith([{ id: "x" }], ""));
    await starter.startProcess("hub", "p1", "00000a1");
    expect(starter.dialog.title).toBe("Start process");
    starter.close();
    await starter.submit({ x: "1" });
    expect(started).toEqual([]);
  });

  it("shows a failure in the banner and keeps the dialog open", async () => {
    const { starter, errors, workspace } = setup([], versionWith([{ id: "x" }]));
    workspace.startDetachedProcess = async () => {
      throw "Process is archived.";
    };
    await starter.startProcess("hub", "p1", "00000a1");
    await starter.submit({ x: "1" });
    expect(errors).toEqual(["Process is archived."]);
    expect(starter.dialog.open).toBe(true);
  });

  it("reads inputs only from the start node", () => {
    expect(startInputsOf(versionWith(null))).toEqual([]);
    expect(startInputsOf({})).toEqual([]);
  });
});
