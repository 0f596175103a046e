import { afterEach, describe, expect, it, vi } from "vitest";
import { installRecordingBridge, type RecordedCall } from "./fakeBridge";
import { setLeaveGuard } from "../../src/shell/leaveGuard";
import { WorkspaceStore, sequenceDecision, RUN_FAILED } from "../../src/stores/workspaceStore";

afterEach(() => setLeaveGuard(null));

const summary = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  title: `Task ${id}`,
  lastActivity: "2026-01-01T00:00:00Z",
  preview: "",
  status: "completed",
  pinned: false,
  hiddenFromThreads: false,
  tags: [],
  ...extra,
});

const message = (id: string, content = id) => ({
  id,
  role: "user",
  kind: "user",
  agentName: null,
  content,
  createdAt: "2026-01-01T00:00:00Z",
  attachments: [],
});

const snapshot = (id: string, sequence: number, extra: Record<string, unknown> = {}) => ({
  conversation: summary(id),
  messagePage: { items: [message(`m-${id}`)], nextCursor: null },
  contextBudget: null,
  activeRun: null,
  runs: [],
  steps: [],
  pendingCapabilityApproval: null,
  pendingSteers: [],
  liveRun: null,
  sequence,
  ...extra,
});

const run = (id: string, status = "running") => ({ id, rootMessageId: "m1", topAgent: "orchestrator", status, startedAt: "2026-01-01T00:00:00Z", finishedAt: null, summary: "", modelEndpoint: null });

const progress = (sequence: number, extra: Record<string, unknown> = {}) => ({
  sequence,
  conversationId: "c1",
  runId: "r1",
  status: "running",
  action: `step ${sequence}`,
  progressEvent: { id: `e${sequence}`, kind: "tool_call", status: "running", title: `Event ${sequence}`, detail: null, actorLabel: null, startedAt: "2026-01-01T00:00:00Z" },
  conversation: summary("c1"),
  run: run("r1"),
  pendingCapabilityApproval: null,
  pendingSteers: [],
  liveRun: null,
  latestMessage: null,
  error: null,
  ...extra,
});

type Answer = (call: RecordedCall) => unknown;

function defaultAnswers(overrides: Record<string, Answer> = {}): Answer {
  return (call) => {
    if (overrides[call.cmd]) return overrides[call.cmd](call);
    switch (call.cmd) {
      case "list_conversations":
        return [summary("c1"), summary("c2")];
      case "list_process_runs":
        return [];
      case "get_conversation_snapshot":
        return snapshot(String(call.args.id), 4);
      case "list_workspace_files":
        return [];
      default:
        return null;
    }
  };
}

async function startedStore(overrides: Record<string, Answer> = {}) {
  const bridge = installRecordingBridge(defaultAnswers(overrides));
  const store = new WorkspaceStore();
  await store.start();
  return { bridge, store };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("sequence decisions", () => {
  // [last applied, arriving, decision]
  const CASES: [number | undefined, number, string][] = [
    [undefined, 9, "apply"],
    [4, 5, "apply"],
    [4, 4, "ignore"],
    [4, 2, "ignore"],
    [4, 6, "refresh"],
  ];
  it.each(CASES)("last %s, arriving %s: %s", (last, sequence, decision) => {
    expect(sequenceDecision(last, sequence)).toBe(decision);
  });
});

describe("workspace store: start and bootstrap", () => {
  it("subscribes to the three events, selects the first visible conversation and unsubscribes on stop", async () => {
    const { bridge, store } = await startedStore({
      list_conversations: () => [summary("hidden", { hiddenFromThreads: true }), summary("c2")],
    });
    for (const event of ["agent-progress", "agent-stream", "process-run-progress"]) {
      expect(bridge.listenerCount(event)).toBe(1);
    }
    expect(store.data.selectedConversationId).toBe("c2");
    expect(store.data.activeConversation?.messages.map((m) => m.id)).toEqual(["m-c2"]);
    expect(store.threadItems.map((t) => t.key)).toEqual(["chat:c2"]);
    store.stop();
    expect(bridge.listenerCount("agent-progress")).toBe(0);
  });

  it("creates and selects a conversation when none is visible", async () => {
    let listed = 0;
    const { bridge, store } = await startedStore({
      list_conversations: () => (listed++ === 0 ? [] : [summary("new")]),
      create_conversation: () => ({ conversation: summary("new"), messages: [], runs: [], steps: [] }),
    });
    expect(bridge.calls.filter((c) => c.cmd === "create_conversation")).toEqual([
      { cmd: "create_conversation", args: { title: null } },
    ]);
    expect(store.data.selectedConversationId).toBe("new");
    expect(store.hasConversation).toBe(true);
    expect(store.data.loading).toBe(false);
  });

  it("shows a failed load as the error and still starts", async () => {
    const { store } = await startedStore({
      list_conversations: () => Promise.reject("Database is locked."),
    });
    expect(store.data.error).toBe("Database is locked.");
    expect(store.data.loading).toBe(false);
  });

  it("opens the chat when the process-run list or the file list fails, and keeps each failure with its list", async () => {
    const { store } = await startedStore({
      list_process_runs: () => Promise.reject("Command list_process_runs not found"),
      list_workspace_files: () => Promise.reject("Disk unavailable."),
    });
    expect(store.data.selectedConversationId).toBe("c1");
    expect(store.hasConversation).toBe(true);
    expect(store.data.error).toBeNull();
    expect(store.data.processRunsError).toBe("Not available in this version.");
    expect(store.data.workspaceFilesError.c1).toBe("Disk unavailable.");
  });

  it("drops a snapshot that answers after another conversation was selected", async () => {
    let releaseSlow: (value: unknown) => void = () => undefined;
    const { store } = await startedStore();
    const bridge = installRecordingBridge(
      defaultAnswers({
        get_conversation_snapshot: (call) =>
          call.args.id === "c1" ? new Promise((resolve) => (releaseSlow = resolve)) : snapshot("c2", 1),
      }),
    );
    const slow = store.selectConversation("c1");
    await flush();
    await store.selectConversation("c2");
    releaseSlow(snapshot("c1", 7));
    await slow;
    expect(bridge.calls.map((c) => c.cmd)).toContain("get_conversation_snapshot");
    expect(store.data.selectedConversationId).toBe("c2");
    expect(store.data.activeConversation?.conversation.id).toBe("c2");
  });
});

describe("workspace store: agent progress", () => {
  it("applies 5 and 6 after a snapshot at 4, ignores a repeated 6 and reloads the snapshot on 8", async () => {
    const { bridge, store } = await startedStore({
      list_conversations: () => [summary("c1"), summary("c2")],
    });
    expect(store.data.selectedConversationId).toBe("c1");
    const snapshots = () => bridge.calls.filter((c) => c.cmd === "get_conversation_snapshot").length;
    const before = snapshots();

    bridge.emit("agent-progress", progress(5));
    bridge.emit("agent-progress", progress(6));
    bridge.emit("agent-progress", progress(6, { progressEvent: { id: "e-repeat", kind: "tool_call", status: "running", title: "x", startedAt: "" } }));
    expect(store.activeConversationProgressEvents.map((e) => e.id)).toEqual(["e5", "e6"]);
    expect(store.data.activeConversation?.activeRun?.id).toBe("r1");
    expect(snapshots()).toBe(before);

    bridge.emit("agent-progress", progress(8));
    await flush();
    expect(snapshots()).toBe(before + 1);
    expect(store.activeConversationProgressEvents.map((e) => e.id)).toEqual(["e5", "e6"]);
  });

  it("refreshes the list instead when the gap is in another conversation", async () => {
    const { bridge, store } = await startedStore();
    bridge.emit("agent-progress", progress(1, { conversationId: "c2", conversation: summary("c2") }));
    const lists = bridge.calls.filter((c) => c.cmd === "list_conversations").length;
    bridge.emit("agent-progress", progress(3, { conversationId: "c2", conversation: summary("c2") }));
    await flush();
    expect(bridge.calls.filter((c) => c.cmd === "list_conversations").length).toBe(lists + 1);
    expect(store.data.selectedConversationId).toBe("c1");
  });

  it("replaces an event with the same id, folds the run, message and approval, and ends sending on a terminal status", async () => {
    let releaseSend: (value: unknown) => void = () => undefined;
    const { bridge, store } = await startedStore({
      send_message: () => new Promise((resolve) => (releaseSend = resolve)),
    });
    const sent = store.submitMessage("Write a report", [], null);
    expect(store.activeConversationSending).toBe(true);
    expect(store.activeProgressAction).toBe("Preparing tool-aware run");

    bridge.emit("agent-progress", progress(5));
    expect(store.activeProgressAction).toBe("step 5");
    const approval = { id: "a1", runId: "r1", capabilityName: "internal.workspace.write_file", effect: "write", warnings: [] };
    bridge.emit(
      "agent-progress",
      progress(6, {
        status: "waiting",
        action: "Waiting for approval",
        progressEvent: { id: "e5", kind: "tool_call", status: "completed", title: "Event 5", startedAt: "" },
        run: run("r1", "waiting"),
        latestMessage: message("m-new", "answer"),
        pendingCapabilityApproval: approval,
      }),
    );
    expect(store.activeConversationProgressEvents).toHaveLength(1);
    expect(store.activeConversationProgressEvents[0].status).toBe("completed");
    expect(store.data.activeConversation?.messages.map((m) => m.id)).toEqual(["m-c1", "m-new"]);
    expect(store.activeConversationAwaitingApproval).toBe(true);
    expect(store.sending).toBe(false);
    expect(store.data.currentAgentAction).toBeNull();
    releaseSend(snapshot("c1", 6, { pendingCapabilityApproval: approval }));
    await sent;
  });

  it("shows the payload's error, or a fixed text, when a sending run fails", async () => {
    // [payload error, shown]
    const CASES: [string | null, string][] = [
      ["Provider answered 500.", "Provider answered 500."],
      [null, RUN_FAILED],
    ];
    for (const [error, shown] of CASES) {
      const { bridge, store } = await startedStore({ send_message: () => new Promise(() => undefined) });
      void store.submitMessage("hi");
      bridge.emit("agent-progress", progress(5, { status: "failed", error }));
      expect(store.data.error).toBe(shown);
      expect(store.sending).toBe(false);
      store.stop();
    }
  });
});

describe("workspace store: streamed answer", () => {
  const delta = (modelTurn: number, sequence: number, text: Record<string, unknown>) => ({
    conversationId: "c1",
    runId: "r1",
    processRunId: null,
    modelTurn,
    sequence,
    kind: "text_delta",
    itemId: null,
    delta: null,
    text: null,
    toolCallId: null,
    toolName: null,
    error: null,
    ...text,
  });

  async function streaming() {
    const started = await startedStore({ get_conversation_snapshot: () => snapshot("c1", 4, { activeRun: run("r1") }) });
    return started;
  }

  it("joins deltas of one turn in order, starts afresh on a new turn and ignores a late delta of the old turn", async () => {
    const { bridge, store } = await streaming();
    bridge.emit("agent-stream", delta(1, 1, { delta: "a" }));
    bridge.emit("agent-stream", delta(1, 2, { delta: "b" }));
    expect(store.activeConversationLiveAssistantDraft?.content).toBe("ab");
    expect(store.activeConversationLiveAssistantDraft).toMatchObject({ id: "stream-r1", role: "assistant", agentName: "orchestrator" });

    bridge.emit("agent-stream", delta(1, 2, { delta: "b" }));
    expect(store.activeConversationLiveAssistantDraft?.content).toBe("ab");

    bridge.emit("agent-stream", delta(2, 1, { delta: "c" }));
    expect(store.activeConversationLiveAssistantDraft?.content).toBe("c");
    bridge.emit("agent-stream", delta(1, 3, { delta: "late" }));
    expect(store.activeConversationLiveAssistantDraft?.content).toBe("c");

    bridge.emit("agent-stream", delta(2, 2, { delta: "ignored", text: "whole text" }));
    expect(store.activeConversationLiveAssistantDraft?.content).toBe("whole text");
  });

  it("drops the draft and reads the conversation again after a missed event, until the next turn", async () => {
    const { bridge, store } = await streaming();
    const snapshots = () => bridge.calls.filter((c) => c.cmd === "get_conversation_snapshot").length;
    bridge.emit("agent-stream", delta(1, 1, { delta: "a" }));
    const before = snapshots();
    bridge.emit("agent-stream", delta(1, 3, { delta: "c" }));
    expect(store.activeConversationLiveAssistantDraft).toBeNull();
    await vi.waitFor(() => expect(snapshots()).toBe(before + 1));
    bridge.emit("agent-stream", delta(1, 4, { delta: "d" }));
    expect(store.activeConversationLiveAssistantDraft).toBeNull();
    bridge.emit("agent-stream", delta(2, 1, { delta: "e" }));
    expect(store.activeConversationLiveAssistantDraft?.content).toBe("e");
  });

  it("ignores other kinds and payloads without a conversation, and drops the draft when the run ends", async () => {
    const { bridge, store } = await streaming();
    bridge.emit("agent-stream", { ...delta(1, 1, { delta: "x" }), kind: "tool_call_ready" });
    bridge.emit("agent-stream", { ...delta(1, 2, { delta: "x" }), conversationId: null });
    expect(store.activeConversationLiveAssistantDraft).toBeNull();
    bridge.emit("agent-stream", delta(1, 2, { delta: "x" }));
    expect(store.activeConversationLiveAssistantDraft?.content).toBe("x");
    bridge.emit("agent-progress", progress(5, { status: "completed", run: run("r1", "completed") }));
    expect(store.activeConversationLiveAssistantDraft).toBeNull();
    expect(store.streamPosition("r1")).toBeNull();
  });
});

describe("workspace store: chat actions", () => {
  it("sends nothing for blank text without attachments", async () => {
    const { bridge, store } = await startedStore();
    await store.submitMessage("   ", []);
    expect(bridge.calls.some((c) => c.cmd === "send_message")).toBe(false);
  });

  it("sends the message with its run configuration and shows the answered state", async () => {
    const runConfig = { mcpFilter: { mode: "blacklist", ids: [] }, streamingEnabled: true };
    const { bridge, store } = await startedStore({
      send_message: () => snapshot("c1", 5, { activeRun: run("r9") }),
    });
    await store.submitMessage("Summarise", [{ path: "/tmp/a.pdf" }], runConfig);
    expect(bridge.calls.find((c) => c.cmd === "send_message")?.args).toEqual({
      conversationId: "c1",
      content: "Summarise",
      attachments: [{ path: "/tmp/a.pdf" }],
      runConfig,
    });
    expect(store.data.activeConversation?.activeRun?.id).toBe("r9");
    expect(store.sending).toBe(false);
  });

  it("reads the steps again when a run settles, so decisions recorded then show without a reload", async () => {
    const decided = { id: "s-approval", runId: "r1", stepType: "approval", status: "completed", outputJson: '{"decision":"approved"}' };
    const { bridge, store } = await startedStore({
      get_conversation_state: () => snapshot("c1", 6, { steps: [decided] }),
    });
    // [status, steps read again]
    const CASES: [string, boolean][] = [
      ["running", false],
      ["waiting", true],
      ["completed", true],
    ];
    let sequence = 5;
    for (const [status, read] of CASES) {
      const before = bridge.calls.filter((c) => c.cmd === "get_conversation_state").length;
      bridge.emit("agent-progress", progress(sequence++, { status }));
      await flush();
      expect(bridge.calls.filter((c) => c.cmd === "get_conversation_state").length - before, status).toBe(read ? 1 : 0);
    }
    expect(store.data.activeConversation?.steps).toEqual([decided]);
  });

  it("keeps a running run's progress when a steer is sent, and clears it for a new run", async () => {
    const { bridge, store } = await startedStore({
      send_message: () => snapshot("c1", 7, { activeRun: run("r1"), pendingSteers: [{ id: "q1", content: "Also this", createdAt: "" }] }),
    });
    bridge.emit("agent-progress", progress(5));
    expect(store.activeConversationProgressEvents).toHaveLength(1);
    expect(await store.submitMessage("Also this")).toBe(true);
    expect(store.activeConversationProgressEvents).toHaveLength(1);
    expect(store.data.activeConversation?.pendingSteers.map((s) => s.content)).toEqual(["Also this"]);
    store.data.activeConversation!.activeRun = run("r1", "completed");
    await store.submitMessage("Next task");
    expect(store.activeConversationProgressEvents).toHaveLength(0);
  });

  it("reports a stopped run as no failure, and a provider's failure in its own words", async () => {
    const { bridge, store } = await startedStore();
    store.data.sendingConversationId = "c1";
    bridge.emit("agent-progress", progress(5, { status: "failed", run: { ...run("r1", "failed"), summary: "Stopped by user" }, error: "Stopped by user" }));
    expect(store.data.error).toBeNull();
    store.data.sendingConversationId = "c1";
    bridge.emit("agent-progress", progress(6, { status: "failed", error: 'HTTP 401: {"error":{"message":"Incorrect API key provided."}}' }));
    expect(store.data.error).toBe("Incorrect API key provided.");
  });

  it("keeps the error of a failed action and ends sending", async () => {
    const { store } = await startedStore({ send_message: () => Promise.reject("No model endpoint is configured.") });
    expect(await store.submitMessage("hello")).toBe(false);
    expect(store.data.error).toBe("No model endpoint is configured.");
    expect(store.sending).toBe(false);
  });

  // [action, command, args]
  const APPROVALS: [(s: WorkspaceStore) => Promise<void>, string, Record<string, unknown>][] = [
    [(s) => s.approveActivePendingWrite(), "approve_pending_write", { conversationId: "c1" }],
    [(s) => s.approveActivePendingFileAccess(true), "approve_pending_file_access", { conversationId: "c1", permanent: true }],
    [(s) => s.rejectActivePendingWrite(), "reject_pending_write", { conversationId: "c1" }],
    [(s) => s.requestActivePendingWriteChange("Use a table"), "request_pending_write_change", { conversationId: "c1", feedback: "Use a table" }],
  ];
  it.each(APPROVALS)("answers a pending approval (%#)", async (action, command, args) => {
    const approval = { id: "a1", runId: "r1" };
    const { bridge, store } = await startedStore({
      get_conversation_snapshot: () => snapshot("c1", 4, { pendingCapabilityApproval: approval }),
    });
    await action(store);
    expect(bridge.calls.filter((c) => c.cmd === command).map((c) => c.args)).toEqual([args]);
  });

  it("does not answer an approval that is not pending", async () => {
    const { bridge, store } = await startedStore();
    await store.approveActivePendingWrite();
    expect(bridge.calls.some((c) => c.cmd === "approve_pending_write")).toBe(false);
  });

  it("stops only a running run", async () => {
    const { bridge, store } = await startedStore({
      get_conversation_snapshot: () => snapshot("c1", 4, { activeRun: run("r1", "running") }),
      stop_active_run: () => snapshot("c1", 5, { activeRun: run("r1", "failed") }),
    });
    await store.stopActiveConversationRun();
    await store.stopActiveConversationRun();
    expect(bridge.calls.filter((c) => c.cmd === "stop_active_run")).toHaveLength(1);
    expect(store.activeConversationCanStop).toBe(false);
    expect(store.data.stoppingConversationId).toBeNull();
  });
});

describe("workspace store: progress that comes before an answer", () => {
  // The stop of r1 is answered after the queued steer's run r2 has started,
  // and a send after its short run has already ended: the answers are older.
  const CASES: [string, string, (store: WorkspaceStore) => Promise<unknown>, boolean][] = [
    ["stop", "stop_active_run", (store) => store.stopActiveConversationRun(), true],
    ["send", "send_message", (store) => store.submitMessage("hello"), false],
  ];
  it.each(CASES)("%s: reads the conversation again and shows what the progress said", async (_name, cmd, act, runningAfter) => {
    let bridgeRef: ReturnType<typeof installRecordingBridge> | null = null;
    let reads = 0;
    const { bridge, store } = await startedStore({
      get_conversation_snapshot: () => {
        reads += 1;
        if (reads === 1) return snapshot("c1", 4, { activeRun: run("r1", "running") });
        return snapshot("c1", 6, { activeRun: runningAfter ? run("r2", "running") : run("r1", "completed") });
      },
      [cmd]: () => {
        const next = runningAfter ? run("r2", "running") : run("r1", "completed");
        bridgeRef!.emit("agent-progress", progress(5, { runId: next.id, run: next, status: next.status }));
        return snapshot("c1", 0, { activeRun: runningAfter ? run("r1", "failed") : run("r1", "running") });
      },
    });
    bridgeRef = bridge;
    await act(store);
    await flush();
    expect(reads).toBe(2);
    expect(store.data.activeConversation?.activeRun?.status).toBe(runningAfter ? "running" : "completed");
    expect(store.activeConversationCanStop).toBe(runningAfter);
  });

  it("applies progress that came while the snapshot was read, and ignores what the snapshot holds", async () => {
    let bridgeRef: ReturnType<typeof installRecordingBridge> | null = null;
    let reads = 0;
    const approval = { id: "ap1", toolName: "internal.workspace.apply_patch" };
    const { bridge, store } = await startedStore({
      get_conversation_snapshot: () => {
        reads += 1;
        if (reads === 2) {
          bridgeRef!.emit("agent-progress", progress(4, { action: "already in the snapshot" }));
          bridgeRef!.emit("agent-progress", progress(5, { run: run("r1", "waiting"), status: "waiting", pendingCapabilityApproval: approval }));
        }
        return snapshot("c1", 4, { activeRun: run("r1", "running") });
      },
    });
    bridgeRef = bridge;
    await store.selectConversation("c1", { skipGuard: true });
    expect(store.data.activeConversation?.activeRun?.status).toBe("waiting");
    expect(store.data.activeConversation?.pendingCapabilityApproval).toEqual(approval);
    expect(store.data.progressEvents.c1.map((e: { id: string }) => e.id)).toEqual(["e5"]);
  });

  it("keeps the answer when no progress came on the way", async () => {
    const { bridge, store } = await startedStore({
      get_conversation_snapshot: () => snapshot("c1", 4, { activeRun: run("r1", "running") }),
      stop_active_run: () => snapshot("c1", 0, { activeRun: run("r1", "failed") }),
    });
    await store.stopActiveConversationRun();
    await flush();
    expect(bridge.calls.filter((c) => c.cmd === "get_conversation_snapshot")).toHaveLength(1);
    expect(store.activeConversationCanStop).toBe(false);
  });
});

describe("workspace store: conversation list", () => {
  it("creates a new one when the last visible conversation is deleted", async () => {
    let deleted = false;
    const { bridge, store } = await startedStore({
      list_conversations: () => (deleted ? [] : [summary("c1")]),
      delete_conversation: () => {
        deleted = true;
        return null;
      },
      create_conversation: () => {
        deleted = false;
        return { conversation: summary("fresh"), messages: [] };
      },
    });
    await store.deleteConversation("c1");
    expect(bridge.calls.some((c) => c.cmd === "create_conversation")).toBe(true);
    expect(store.data.selectedConversationId).toBe("fresh");
  });

  it("asks the unsaved-edit guard before switching conversation", async () => {
    const { store } = await startedStore();
    const confirmLeave = vi.fn(async () => false);
    setLeaveGuard({ hasUnsavedChanges: () => true, confirmLeave });
    await store.selectConversation("c2");
    expect(store.data.selectedConversationId).toBe("c1");
    expect(confirmLeave).toHaveBeenCalledTimes(1);
  });

  it("prepends earlier messages that are not yet listed", async () => {
    const { bridge, store } = await startedStore({
      get_conversation_snapshot: () => ({
        ...snapshot("c1", 4),
        messagePage: { items: [message("m3")], nextCursor: { createdAt: "t", id: "m3" } },
      }),
      get_messages: () => ({ items: [message("m1"), message("m2"), message("m3")], nextCursor: null }),
    });
    expect(store.activeConversationHasEarlierMessages).toBe(true);
    await store.loadEarlierMessages();
    expect(bridge.calls.find((c) => c.cmd === "get_messages")?.args).toEqual({
      id: "c1",
      before: { createdAt: "t", id: "m3" },
      limit: 100,
    });
    expect(store.data.activeConversation?.messages.map((m) => m.id)).toEqual(["m1", "m2", "m3"]);
    expect(store.activeConversationHasEarlierMessages).toBe(false);
  });
});

describe("workspace store: process runs", () => {
  const processRun = (runId: string, status: string, updatedAt: string) => ({ runId, processTitle: "Intake", status, updatedAt });
  const progressOf = (sequence: number, runId: string, status: string, extra: Record<string, unknown> = {}) => ({
    sequence,
    runId,
    workspaceThreadId: "c1",
    status,
    action: `action ${sequence}`,
    run: processRun(runId, status, `2026-01-0${sequence}T00:00:00Z`),
    nodeRun: { id: `n${sequence}` },
    waitingManualGate: null,
    pendingCapabilityApproval: null,
    error: null,
    ...extra,
  });

  it("folds progress of the open run in order and reopens it after a gap", async () => {
    const { bridge, store } = await startedStore({
      get_process_run_state: (call) => ({ run: processRun(String(call.args.runId), "running", "2026-01-01T00:00:00Z"), nodeRuns: [], waitingManualGate: null, pendingCapabilityApproval: null }),
    });
    await store.openProcessRun("p1");
    expect(store.data.openRunId).toBe("p1");
    bridge.emit("process-run-progress", progressOf(1, "p1", "running"));
    bridge.emit("process-run-progress", progressOf(2, "p1", "running", { nodeRun: { id: "n1", status: "done" } }));
    bridge.emit("process-run-progress", progressOf(2, "p1", "running", { nodeRun: { id: "n-repeat" } }));
    expect(store.data.activeProcessRunState.nodeRuns).toEqual([{ id: "n1", status: "done" }]);
    expect(store.data.activeProcessAction).toBe("action 2");
    bridge.emit("process-run-progress", progressOf(3, "p1", "failed", { error: null }));
    expect(store.data.error).toBe("The process run failed.");
    expect(store.data.activeProcessAction).toBeNull();
    const opens = bridge.calls.filter((c) => c.cmd === "get_process_run_state").length;
    bridge.emit("process-run-progress", progressOf(9, "p1", "running"));
    await flush();
    expect(bridge.calls.filter((c) => c.cmd === "get_process_run_state").length).toBe(opens + 1);
    bridge.emit("process-run-progress", progressOf(1, "p2", "running", { run: processRun("p2", "running", "2030-01-01T00:00:00Z") }));
    expect(store.globalProcessRunHistory.map((r) => r.runId)).toEqual(["p2", "p1"]);
  });

  it("settles on a cancelled run without reporting an error", async () => {
    const { bridge, store } = await startedStore({
      get_process_run_state: (call) => ({ run: processRun(String(call.args.runId), "running", "2026-01-01T00:00:00Z"), nodeRuns: [], waitingManualGate: null, pendingCapabilityApproval: null }),
    });
    await store.openProcessRun("p1");
    bridge.emit("process-run-progress", progressOf(1, "p1", "running"));
    expect(store.data.activeProcessAction).toBe("action 1");
    bridge.emit("process-run-progress", progressOf(2, "p1", "cancelled"));
    expect(store.data.error).toBeNull();
    expect(store.data.activeProcessAction).toBeNull();
    expect(store.data.processRunLoading).toBe(false);
  });

  it("reads a run at rest whole again, with the steps its progress leaves out", async () => {
    let reads = 0;
    const { bridge, store } = await startedStore({
      get_process_run_state: () => {
        reads += 1;
        const nodeRuns = reads === 1 ? [] : [{ id: "n1", status: "completed", orchestrationSteps: [{ id: "s1" }] }];
        return { run: processRun("p1", reads === 1 ? "running" : "completed", "2026-01-01T00:00:00Z"), nodeRuns, waitingManualGate: null, pendingCapabilityApproval: null };
      },
    });
    await store.openProcessRun("p1");
    bridge.emit("process-run-progress", progressOf(1, "p1", "running", { nodeRun: { id: "n1", status: "running", orchestrationSteps: [] } }));
    expect(reads).toBe(1);
    bridge.emit("process-run-progress", progressOf(2, "p1", "completed", { nodeRun: { id: "n1", status: "completed", orchestrationSteps: [] } }));
    await flush();
    expect(reads).toBe(2);
    expect(store.data.activeProcessRunState.nodeRuns).toEqual([{ id: "n1", status: "completed", orchestrationSteps: [{ id: "s1" }] }]);
  });

  it("reads a started run again when its progress came before the start's answer", async () => {
    let bridgeRef: ReturnType<typeof installRecordingBridge> | null = null;
    const { bridge, store } = await startedStore({
      start_detached_process_run: () => {
        // A short run ends while its start is still being answered.
        bridgeRef!.emit("process-run-progress", progressOf(1, "p1", "running"));
        bridgeRef!.emit("process-run-progress", progressOf(2, "p1", "completed"));
        return { runState: { run: processRun("p1", "running", "2026-01-01T00:00:00Z"), nodeRuns: [], waitingManualGate: null, pendingCapabilityApproval: null } };
      },
      get_process_run_state: () => ({ run: processRun("p1", "completed", "2026-01-02T00:00:00Z"), nodeRuns: [{ id: "n1" }], waitingManualGate: null, pendingCapabilityApproval: null }),
      continue_process_run: () => ({ runState: { run: processRun("p1", "running", "2026-01-03T00:00:00Z"), nodeRuns: [], waitingManualGate: null, pendingCapabilityApproval: null } }),
    });
    bridgeRef = bridge;
    await store.startDetachedProcess("pr1", null, {});
    await flush();
    expect(store.data.openRunId).toBe("p1");
    expect(store.data.activeProcessRunState.run.status).toBe("completed");
    expect(store.data.activeProcessRunState.nodeRuns).toEqual([{ id: "n1" }]);
    // Without progress on the way the answer stands alone.
    const reads = bridge.calls.filter((c) => c.cmd === "get_process_run_state").length;
    await store.continueActiveProcessRun();
    await flush();
    expect(bridge.calls.filter((c) => c.cmd === "get_process_run_state").length).toBe(reads);
    expect(store.data.activeProcessRunState.run.updatedAt).toBe("2026-01-03T00:00:00Z");
  });

  it("opens the process picker with its items and closes it", async () => {
    const { bridge, store } = await startedStore({ list_process_picker_items: () => [{ processId: "pr1", title: "Intake" }] });
    await store.openProcessCommand();
    expect(store.data.processPickerOpen).toBe(true);
    expect(store.data.processPickerItems).toEqual([{ processId: "pr1", title: "Intake" }]);
    await store.requestProcessVersions("pr1");
    await store.requestProcessVersions("pr1");
    expect(bridge.calls.filter((c) => c.cmd === "list_process_versions")).toHaveLength(1);
    store.closeProcessPicker();
    expect(store.data.processPickerOpen).toBe(false);
  });
});
