import { afterEach, describe, expect, it } from "vitest";
import * as api from "../../src/shell/api";
import { installRecordingBridge } from "./fakeBridge";

afterEach(() => {
  delete window.__morvane;
});

// [what the caller does, command sent, exact arguments sent (key order matters)]
const CASES: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["start", () => api.startApplicationServices(), "start_application_services", {}],
  ["list conversations", () => api.listConversations(), "list_conversations", {}],
  ["conversation state", () => api.getConversationState("c1"), "get_conversation_state", { id: "c1" }],
  ["snapshot default", () => api.getConversationSnapshot("c1"), "get_conversation_snapshot", { id: "c1", lastMessages: 100 }],
  ["snapshot given", () => api.getConversationSnapshot("c1", 7), "get_conversation_snapshot", { id: "c1", lastMessages: 7 }],
  ["messages default", () => api.getMessages("c1"), "get_messages", { id: "c1", before: null, limit: 100 }],
  [
    "messages cursor",
    () => api.getMessages("c1", { createdAt: "t", id: "m" }, 20),
    "get_messages",
    { id: "c1", before: { createdAt: "t", id: "m" }, limit: 20 },
  ],
  ["step output default", () => api.getStepOutput("s1"), "get_step_output", { stepId: "s1", offset: 0 }],
  ["run trace default", () => api.getRunTrace("r1"), "get_run_trace", { runId: "r1", before: null, limit: 100 }],
  ["create conversation untitled", () => api.createConversation(), "create_conversation", { title: null }],
  ["create conversation titled", () => api.createConversation("Plan"), "create_conversation", { title: "Plan" }],
  ["delete conversation", () => api.deleteConversation("c1"), "delete_conversation", { id: "c1" }],
  ["open attachment", () => api.openMessageAttachment("a1"), "open_message_attachment", { attachmentId: "a1" }],
  [
    "send message defaults",
    () => api.sendMessage("c1", "hi"),
    "send_message",
    { conversationId: "c1", content: "hi", attachments: [], runConfig: null },
  ],
  [
    "send message full",
    () => api.sendMessage("c1", "hi", [{ path: "/tmp/a" }], { model: "m" }),
    "send_message",
    { conversationId: "c1", content: "hi", attachments: [{ path: "/tmp/a" }], runConfig: { model: "m" } },
  ],
  [
    "file access approval",
    () => api.approvePendingFileAccess("c1", true),
    "approve_pending_file_access",
    { conversationId: "c1", permanent: true },
  ],
  [
    "write change",
    () => api.requestPendingWriteChange("c1", "shorter"),
    "request_pending_write_change",
    { conversationId: "c1", feedback: "shorter" },
  ],
  ["stop run", () => api.stopActiveRun("c1"), "stop_active_run", { conversationId: "c1" }],
  [
    "preview default options",
    () => api.getWorkspaceFilePreview("c1", "a.pdf"),
    "get_workspace_file_preview",
    { conversationId: "c1", relativePath: "a.pdf", options: {} },
  ],
  [
    "save markdown",
    () => api.saveWorkspaceMarkdown("c1", "a.md", "# A", "v3"),
    "save_workspace_markdown",
    { conversationId: "c1", relativePath: "a.md", content: "# A", expectedVersion: "v3" },
  ],
  [
    "delegation events",
    () => api.listDelegationEvents("p1", 4),
    "list_delegation_events",
    { planId: "p1", afterSequence: 4 },
  ],
  [
    "run control",
    () => api.resolveDelegationA2aRunControl("t1", "approve"),
    "resolve_delegation_a2a_run_control",
    { taskId: "t1", action: "approve" },
  ],
  ["cancel tasks", () => api.cancelDelegationTasks(["t1"]), "cancel_delegation_tasks", { taskIds: ["t1"] }],
  ["save mcp server", () => api.saveMcpServer({ id: "x" }), "save_mcp_server", { config: { id: "x" } }],
  ["a2a cards", () => api.listA2aAgentCards(), "list_a2a_agent_cards", {}],
  ["pick folder", () => api.pickLocalFolder(), "pick_local_folder", {}],
  [
    "upload temp",
    () => api.writeVarrelUploadTemp("a.png", "image/png", "AAAA"),
    "write_varrel_upload_temp",
    { fileName: "a.png", mimeType: "image/png", dataBase64: "AAAA" },
  ],
  ["poll connection", () => api.pollInternalToolConnection("s1"), "poll_internal_tool_connection", { authSessionId: "s1" }],
  ["recheck office none", () => api.recheckOfficeToolState(), "recheck_office_tool_state", { input: null }],
  [
    "recheck office word",
    () => api.recheckOfficeToolState("word"),
    "recheck_office_tool_state",
    { input: { application: "word" } },
  ],
  ["purge", () => api.purgeWorkspaceData("runs"), "purge_workspace_data", { scope: "runs" }],
  [
    "quality step",
    () => api.submitQualityStep("r1", "s1", { ok: true }),
    "submit_quality_step",
    { runId: "r1", stepId: "s1", input: { ok: true } },
  ],
  ["apply edits", () => api.applyProcessEdits({ ops: [] }), "apply_process_edits", { request: { ops: [] } }],
  [
    "process version",
    () => api.getProcessVersion("p1", "3f9a2c1"),
    "get_process_version",
    { processId: "p1", version: "3f9a2c1" },
  ],
  ["run state", () => api.getProcessRunState("r1"), "get_process_run_state", { runId: "r1" }],
  ["trigger events", () => api.listTriggerEvents(), "list_trigger_events", { triggerId: null }],
  [
    "skill resource",
    () => api.readSkillResource("k1", "notes.md"),
    "read_skill_resource",
    { skillId: "k1", path: "notes.md" },
  ],
  ["save room", () => api.saveVarrelRoom({ id: "r" }), "save_varrel_room", { room: { id: "r" } }],
  ["check update default", () => api.checkDesktopUpdate(), "check_desktop_update", { download: false, automatic: false }],
  ["check update download", () => api.checkDesktopUpdate(true), "check_desktop_update", { download: true, automatic: false }],
  ["apply update", () => api.applyDesktopUpdate(), "apply_desktop_update", {}],
];

describe("command client", () => {
  it.each(CASES)("%s sends its exact arguments", async (_name, run, cmd, args) => {
    const bridge = installRecordingBridge();
    await run();
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].cmd).toBe(cmd);
    expect(bridge.calls[0].args).toStrictEqual(args);
    expect(Object.keys(bridge.calls[0].args)).toEqual(Object.keys(args));
  });

  it("hands back the result and the rejection unchanged", async () => {
    const value = { id: "c1", nested: [1, 2.5, null] };
    installRecordingBridge(() => value);
    await expect(api.getConversationState("c1")).resolves.toBe(value);

    const structured = { kind: "conflict", message: "Stale revision." };
    window.__morvane = {
      invoke: () => Promise.reject(structured),
      listen: () => () => undefined,
    };
    await expect(api.getSettings()).rejects.toBe(structured);
  });

  it("subscribes an event and unsubscribes with the answered operation", async () => {
    const bridge = installRecordingBridge();
    const seen: unknown[] = [];
    const unlisten = await api.onDesktopUpdate((payload) => seen.push(payload));
    bridge.emit("desktop-update", { phase: "ready" });
    unlisten();
    bridge.emit("desktop-update", { phase: "idle" });
    expect(seen).toEqual([{ phase: "ready" }]);
    expect(bridge.listenerCount("desktop-update")).toBe(0);
  });

  it("fails clearly without a bridge", async () => {
    delete window.__morvane;
    await expect(api.listProcesses()).rejects.toThrow("The desktop bridge is not available.");
  });
});
