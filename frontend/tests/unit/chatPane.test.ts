import { afterEach, describe, expect, it } from "vitest";
import { createApp, defineComponent, h, nextTick } from "vue";
import ChatPane from "../../src/chat/ChatPane.vue";
import { WorkspaceStore } from "../../src/stores/workspaceStore";
import { ServiceInventory } from "../../src/stores/serviceInventory";
import { installRecordingBridge, type RecordedCall } from "./fakeBridge";

const mounted: { unmount(): void }[] = [];
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  document.body.innerHTML = "";
});

const settle = async () => {
  for (let i = 0; i < 6; i += 1) {
    await new Promise((r) => setTimeout(r, 0));
    await nextTick();
  }
};

const summary = { id: "c1", title: "Quarterly report", lastActivity: "2026-01-01T00:00:00Z", preview: "", status: "waiting", pinned: false, hiddenFromThreads: false, tags: [] };
const user = { id: "m1", role: "user", kind: "user", agentName: null, content: "Write **the** report", createdAt: "2026-01-01T00:00:00Z", attachments: [] };
const toolRow = { id: "m2", role: "assistant", kind: "tool_call", agentName: null, content: "hidden tool call", createdAt: "2026-01-01T00:00:01Z", attachments: [] };
const run = { id: "r1", rootMessageId: "m1", topAgent: "orchestrator", status: "running", startedAt: "2026-01-01T00:00:00Z", finishedAt: null, summary: "", modelEndpoint: { name: "Fake", model: "fake-model" } };
const steps = [
  { id: "s1", runId: "r1", agentName: "orchestrator", stepType: "tool_call", status: "completed", startedAt: "2026-01-01T00:00:02Z", finishedAt: null, title: "Read", detail: "", serverName: null, toolName: "internal.pdf.read_text", inputJson: '{"path":"/d/a.pdf"}', outputJson: '{"pageCount":4}' },
];
const approval = {
  id: "a1", runId: "r1", agentStepId: null, capabilityKind: "internal", capabilityId: "x", capabilityName: "internal.workspace.write_file", effect: "write", summary: "", warnings: [], createdAt: "", updatedAt: "",
  approvalDetails: { actorName: "Workspace", actorType: "internal", operationName: "write_file", operationType: "tool", argumentsJson: '{\n  "path": "report.md"\n}', taskId: null, intentId: null },
};
const file = { relativePath: "report.md", logicalPath: "report.md", displayName: "report.md", classification: "generated", mimeType: "text/markdown", mediaKind: "text", sizeBytes: 9, modifiedAt: "100", previewKind: "text" };

let workspaceFiles: unknown[] = [file];

function answers(call: RecordedCall): unknown {
  switch (call.cmd) {
    case "list_conversations":
      return [summary];
    case "list_process_runs":
      return [];
    case "get_conversation_snapshot":
      return { conversation: summary, messagePage: { items: [user, toolRow], nextCursor: null }, contextBudget: null, activeRun: run, runs: [run], steps, pendingCapabilityApproval: approval, pendingSteers: [], liveRun: { plan: [{ id: "p1", title: "Draft the report", status: "completed" }], progressAction: "Writing" }, sequence: 3 };
    case "list_workspace_files":
      return workspaceFiles;
    case "get_workspace_file_preview":
      return { kind: "text", content: "# Report\n\n<script>alert(1)</script>", truncated: false };
    case "get_run_trace":
      return { items: steps, nextCursor: null };
    default:
      return null;
  }
}

async function mountPane() {
  const bridge = installRecordingBridge(answers);
  const store = new WorkspaceStore();
  await store.start();
  const host = document.createElement("div");
  document.body.appendChild(host);
  const app = createApp(defineComponent(() => () => h(ChatPane, { workspace: store, serviceInventory: new ServiceInventory() })));
  app.mount(host);
  mounted.push(app);
  await settle();
  return { bridge, store, host };
}

describe("chat pane", () => {
  it("raises the Files badge for a file a run wrote, and Files clears it", async () => {
    workspaceFiles = [file];
    const { bridge, store, host } = await mountPane();
    const filesButton = () => Array.from(host.querySelectorAll("button")).find((b) => b.textContent?.includes("Files")) as HTMLButtonElement;
    expect(filesButton().querySelector(".badge")).toBeNull();
    workspaceFiles = [file, { ...file, relativePath: "summary.csv", displayName: "summary.csv", previewKind: "spreadsheet" }];
    bridge.emit("agent-progress", {
      sequence: 4, conversationId: "c1", runId: "r1", status: "completed", action: "Run completed", progressEvent: null,
      conversation: summary, run: { ...run, status: "completed" }, pendingCapabilityApproval: null, pendingSteers: [], liveRun: null, latestMessage: null, error: null,
    });
    await settle();
    expect(filesButton().querySelector(".badge")?.textContent).toBe("1");
    filesButton().click();
    await settle();
    expect(filesButton().querySelector(".badge")).toBeNull();
    expect(host.querySelector('[aria-label="Workspace review"]')?.textContent).toContain("summary.csv");
    store.stop();
  });

  it("shows no new-file badge for files already there when another task is first opened", async () => {
    const { store, host } = await mountPane();
    workspaceFiles = [file, { ...file, relativePath: "older.md" }];
    await store.selectConversation("c2");
    await settle();
    const filesButton = Array.from(host.querySelectorAll("button")).find((b) => b.textContent?.includes("Files"))!;
    expect(filesButton.querySelector(".badge")).toBeNull();
    store.stop();
  });

  it("deletes a task only once the person confirms", async () => {
    const { bridge, store, host } = await mountPane();
    const deletes = () => bridge.calls.filter((c) => c.cmd === "delete_conversation").length;
    const ask = async () => {
      (Array.from(host.querySelectorAll("button")).find((b) => b.textContent?.includes("History")) as HTMLButtonElement).click();
      await settle();
      (document.querySelector('[aria-label="Delete task"]') as HTMLButtonElement).click();
      await settle();
      return document.querySelector('[role="alertdialog"]')!;
    };
    const buttonIn = (root: Element, text: string) =>
      Array.from(root.querySelectorAll("button")).find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
    buttonIn(await ask(), "Cancel").click();
    await settle();
    expect(deletes()).toBe(0);
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    buttonIn(await ask(), "Delete task").click();
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === "delete_conversation").map((c) => c.args)).toEqual([{ id: "c1" }]);
    store.stop();
  });

  it("shows the transcript, its activity, the streamed draft and the approval, and opens a workspace file for review", async () => {
    const bridge = installRecordingBridge(answers);
    const store = new WorkspaceStore();
    await store.start();
    const inventory = new ServiceInventory();
    const host = document.createElement("div");
    document.body.appendChild(host);
    const app = createApp(defineComponent(() => () => h(ChatPane, { workspace: store, serviceInventory: inventory })));
    app.mount(host);
    mounted.push(app);
    await settle();

    bridge.emit("agent-stream", { conversationId: "c1", runId: "r1", modelTurn: 1, sequence: 1, kind: "text_delta", delta: "Working on *it*", text: null });
    await settle();

    const text = host.textContent ?? "";
    expect(host.querySelector("h2")?.textContent).toBe("Quarterly report");
    expect(host.querySelector(".markdown-body strong")?.textContent).toBe("the");
    expect(text).not.toContain("hidden tool call");
    expect(text).toContain("Plan · Writing");
    expect(host.querySelector('[aria-label="Task activity"]')?.textContent).toContain("Reviewed a.pdf");
    expect(host.querySelector(".draft em")?.textContent).toBe("it");
    const card = host.querySelector('[aria-label="Approval required"]')!;
    expect(card.querySelector("h3")?.textContent).toBe("Write file");
    expect(card.textContent).toContain("report.md");

    (Array.from(host.querySelectorAll("button")).find((b) => b.textContent?.includes("Files")) as HTMLButtonElement).click();
    await settle();
    const pane = host.querySelector('[aria-label="Workspace review"]')!;
    (Array.from(pane.querySelectorAll("button.file")).find((b) => b.textContent?.includes("report.md")) as HTMLButtonElement).click();
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "get_workspace_file_preview")?.args).toEqual({
      conversationId: "c1",
      relativePath: "report.md",
      options: { pageNumber: 1, maxDimension: 1500 },
    });
    expect(pane.querySelector(".markdown-body h1")?.textContent).toBe("Report");
    expect(pane.querySelector("script")).toBeNull();

    (Array.from(card.querySelectorAll("button")).find((b) => b.textContent?.trim() === "Approve and continue") as HTMLButtonElement).click();
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === "approve_pending_write").map((c) => c.args)).toEqual([{ conversationId: "c1" }]);
    store.stop();
  });
});
