import { reactive } from "vue";
import * as api from "../shell/api";
import { errorText } from "../shell/errorText";
import { RequestGeneration } from "../shell/requestGeneration";
import { confirmLeave } from "../shell/leaveGuard";
import { needsModelSetup } from "../shell/modelSetup";
import { confirmLeaveFiles, editsOf } from "../shell/markdown/markdownEdits";
import type { Unlisten } from "../bridge";
import { RUN_FAILED, readableFailure, runOutcome } from "../chat/runOutcome";

// The front end's one picture of conversations, the selected conversation,
// live run progress, the streamed answer and the open process run. Events
// are folded in sequence order; a gap reloads instead of guessing.

export type Json = any;

export interface ProcessRunSummary {
  id: string;
  runId: string;
  workspaceThreadId?: string | null;
  processId?: string | null;
  processTitle?: string | null;
  processVersion?: string | null;
  status?: string | null;
  summary?: string | null;
  startedAt?: string | null;
  updatedAt?: string | null;
  finishedAt?: string | null;
}

export type StartValues = Record<string, unknown>;

export interface ConversationState {
  conversation: Json;
  messages: Json[];
  contextBudget: Json | null;
  activeRun: Json | null;
  runs: Json[];
  steps: Json[];
  artifacts: Json[];
  pendingCapabilityApproval: Json | null;
  pendingSteers: Json[];
  liveRun: Json | null;
}

export interface StreamPosition {
  modelTurn: number;
  sequence: number;
  // An event of this turn was missed: its draft is gone until the next turn.
  broken?: boolean;
}

export interface ThreadItem {
  key: string;
  kind: "chat";
  conversationId: string;
  title: string;
  preview: string;
  timestamp: string;
  status: string;
  processRunId: null;
  processVersion: null;
  conversationTitle: null;
}

export { RUN_FAILED };
export const PROCESS_RUN_FAILED = "The process run failed.";
const TERMINAL = new Set(["completed", "failed", "waiting"]);

/** A parsed time, 0 when the text does not parse. */
export function timeOf(value: unknown): number {
  if (typeof value !== "string" && typeof value !== "number") return 0;
  const t = new Date(value).getTime();
  return Number.isNaN(t) ? 0 : t;
}

/** How a numbered payload meets the last applied number. */
export function sequenceDecision(last: number | undefined, sequence: number): "apply" | "ignore" | "refresh" {
  if (last === undefined) return "apply";
  if (sequence <= last) return "ignore";
  return sequence === last + 1 ? "apply" : "refresh";
}

/** Builds the selected conversation's state from a snapshot or a conversation view. */
export function conversationStateOf(doc: Json): ConversationState {
  return {
    conversation: doc?.conversation ?? null,
    messages: Array.isArray(doc?.messages) ? [...doc.messages] : [...(doc?.messagePage?.items ?? [])],
    contextBudget: doc?.contextBudget ?? null,
    activeRun: doc?.activeRun ?? null,
    runs: Array.isArray(doc?.runs) ? doc.runs : [],
    steps: Array.isArray(doc?.steps) ? doc.steps : [],
    artifacts: [],
    pendingCapabilityApproval: doc?.pendingCapabilityApproval ?? null,
    pendingSteers: Array.isArray(doc?.pendingSteers) ? doc.pendingSteers : [],
    liveRun: doc?.liveRun ?? null,
  };
}

function newestUpdatedFirst(list: ProcessRunSummary[]): ProcessRunSummary[] {
  return [...list].sort((a, b) => timeOf(b.updatedAt) - timeOf(a.updatedAt));
}

function historyEntryOf(run: Json): ProcessRunSummary | null {
  const runId = run?.runId ?? run?.id;
  if (typeof runId !== "string") return null;
  return {
    id: runId,
    runId,
    workspaceThreadId: run.workspaceThreadId ?? null,
    processId: run.processId ?? null,
    processTitle: run.processTitle ?? null,
    processVersion: run.processVersion ?? null,
    status: run.status ?? null,
    summary: run.summary ?? null,
    startedAt: run.startedAt ?? null,
    updatedAt: run.updatedAt ?? null,
    finishedAt: run.finishedAt ?? null,
  };
}

export interface ComposerDraft {
  text: string;
  attachments: { path: string }[];
}

export class WorkspaceStore {
  readonly data = reactive({
    conversations: [] as Json[],
    selectedConversationId: null as string | null,
    activeConversation: null as ConversationState | null,
    loading: false,
    error: null as string | null,
    progressEvents: {} as Record<string, Json[]>,
    workspaceFiles: {} as Record<string, Json[]>,
    earlierCursor: {} as Record<string, Json | null>,
    earlierError: {} as Record<string, string | null>,
    earlierLoadingId: null as string | null,
    sendingConversationId: null as string | null,
    stoppingConversationId: null as string | null,
    currentAgentAction: null as string | null,
    liveDrafts: {} as Record<string, Json>,
    workspaceFilesLoading: false,
    processPickerOpen: false,
    processPickerLoading: false,
    processPickerItems: [] as Json[],
    processVersionsById: {} as Record<string, Json[]>,
    processRuns: [] as ProcessRunSummary[],
    // A list that failed to load shows its own text where it is shown; the
    // rest of the page goes on without it.
    processRunsError: null as string | null,
    workspaceFilesError: {} as Record<string, string | null>,
    processRunLoading: false,
    activeProcessRunState: null as Json | null,
    openRunId: null as string | null,
    activeProcessAction: null as string | null,
    // Raised when the composer should take the focus (a new task).
    composerFocusRequest: 0,
  });

  // What was typed and attached in each conversation's composer and not yet
  // sent, kept while the composer is not shown.
  private composerDrafts = new Map<string, ComposerDraft>();

  // Not shown, so kept outside the reactive state.
  private progressSequence = new Map<string, number>();
  private processSequence = new Map<string, number>();
  // Progress that came while a conversation's snapshot was being read: the
  // snapshot replaces what it was applied to, so it is applied again after.
  private heldProgress = new Map<string, Json[]>();
  private streamPositions = new Map<string, StreamPosition>();
  private unlisteners: Unlisten[] = [];
  private starting: Promise<void> | null = null;
  private lifecycle = 0;

  private readonly bootstrapGuard = new RequestGeneration();
  private readonly listGuard = new RequestGeneration();
  private readonly runListGuard = new RequestGeneration();
  private readonly selectionGuard = new RequestGeneration();
  private readonly runOpenGuard = new RequestGeneration();
  private readonly runRereadGuard = new RequestGeneration();
  private readonly pickerGuard = new RequestGeneration();
  private readonly versionGuards = new Map<string, RequestGeneration>();
  private readonly earlierGuards = new Map<string, RequestGeneration>();

  // Derived values for the views.
  get hasConversation(): boolean {
    return this.data.activeConversation !== null;
  }
  get sending(): boolean {
    return this.data.sendingConversationId !== null;
  }
  get activeConversationSending(): boolean {
    return this.data.selectedConversationId !== null && this.data.sendingConversationId === this.data.selectedConversationId;
  }
  get activeConversationAwaitingApproval(): boolean {
    return this.data.selectedConversationId !== null && !!this.data.activeConversation?.pendingCapabilityApproval;
  }
  get activeConversationCanStop(): boolean {
    return this.data.activeConversation?.activeRun?.status === "running";
  }
  get activeConversationHasEarlierMessages(): boolean {
    const id = this.data.selectedConversationId;
    return id !== null && (this.data.earlierCursor[id] ?? null) !== null;
  }
  get activeConversationLoadingEarlierMessages(): boolean {
    return this.data.selectedConversationId !== null && this.data.earlierLoadingId === this.data.selectedConversationId;
  }
  get activeConversationEarlierMessagesError(): string | null {
    const id = this.data.selectedConversationId;
    return id === null ? null : (this.data.earlierError[id] ?? null);
  }
  get activeProgressAction(): string | null {
    return this.activeConversationSending ? this.data.currentAgentAction : null;
  }
  get activeConversationProgressEvents(): Json[] {
    const id = this.data.selectedConversationId;
    return id === null ? [] : (this.data.progressEvents[id] ?? []);
  }
  get activeWorkspaceFiles(): Json[] {
    const id = this.data.selectedConversationId;
    return id === null ? [] : (this.data.workspaceFiles[id] ?? []);
  }
  get activeConversationLiveAssistantDraft(): Json | null {
    const run = this.data.activeConversation?.activeRun;
    if (!run || run.status !== "running") return null;
    return this.data.liveDrafts[run.id] ?? null;
  }
  get activeProcessRunId(): string | null {
    return this.data.openRunId;
  }
  get activeProcessRun(): Json | null {
    return this.data.activeProcessRunState?.run ?? null;
  }
  get processViewActive(): boolean {
    return this.data.activeProcessRunState !== null;
  }
  get processComposerDisabled(): boolean {
    return this.processViewActive || this.activeConversationAwaitingApproval;
  }
  get selectedThreadKey(): string | null {
    return this.data.selectedConversationId === null ? null : `chat:${this.data.selectedConversationId}`;
  }
  get threadItems(): ThreadItem[] {
    return this.data.conversations
      .filter((c) => !c.hiddenFromThreads)
      .map((c) => ({
        key: `chat:${c.id}`,
        kind: "chat" as const,
        conversationId: c.id,
        title: c.title ?? "",
        preview: c.preview ?? "",
        timestamp: c.lastActivity ?? "",
        status: c.status ?? "",
        processRunId: null,
        processVersion: null,
        conversationTitle: null,
      }))
      .sort((a, b) => timeOf(b.timestamp) - timeOf(a.timestamp));
  }
  get globalProcessRunHistory(): ProcessRunSummary[] {
    return newestUpdatedFirst(this.data.processRuns);
  }

  /** The stream position of a run, for the views and tests. */
  streamPosition(runId: string): StreamPosition | null {
    return this.streamPositions.get(runId) ?? null;
  }

  // Lifecycle

  start(): Promise<void> {
    if (this.starting) return this.starting;
    const lifecycle = this.lifecycle;
    const run = (async () => {
      const subscriptions = await Promise.all([
        api.onAgentProgress((payload) => this.onAgentProgress(payload)),
        api.onAgentStream((payload) => this.onAgentStream(payload)),
        api.onProcessRunProgress((payload) => this.onProcessRunProgress(payload)),
      ]);
      if (lifecycle !== this.lifecycle) {
        for (const unlisten of subscriptions) unlisten();
        return;
      }
      this.unlisteners = subscriptions;
      await this.bootstrap();
    })();
    const started: Promise<void> = run.catch((error) => {
      if (this.starting === started) this.starting = null;
      throw error;
    });
    this.starting = started;
    return started;
  }

  stop(): void {
    this.lifecycle += 1;
    for (const guard of [
      this.bootstrapGuard,
      this.listGuard,
      this.runListGuard,
      this.selectionGuard,
      this.runOpenGuard,
      this.pickerGuard,
      ...this.versionGuards.values(),
      ...this.earlierGuards.values(),
    ]) {
      guard.invalidate();
    }
    for (const unlisten of this.unlisteners) unlisten();
    this.unlisteners = [];
    this.streamPositions.clear();
    this.starting = null;
  }

  async bootstrap(): Promise<void> {
    const generation = this.bootstrapGuard.next();
    this.data.loading = true;
    this.data.error = null;
    this.closeProcessPicker();
    this.closeProcessRun();
    try {
      await Promise.all([this.refreshConversationsOrThrow(), this.loadRuns()]);
      if (!this.bootstrapGuard.isCurrent(generation)) return;
      const first = this.firstVisible();
      if (!first) {
        await this.createAndSelect();
        return;
      }
      await this.selectConversation(first.id, { skipGuard: true });
    } catch (error) {
      if (this.bootstrapGuard.isCurrent(generation)) this.data.error = errorText(error);
    } finally {
      if (this.bootstrapGuard.isCurrent(generation)) this.data.loading = false;
    }
  }

  // Conversations

  private firstVisible(): Json | null {
    return this.data.conversations.find((c) => !c.hiddenFromThreads) ?? null;
  }

  private async createAndSelect(): Promise<void> {
    const state = await api.createConversation(null);
    this.showState(state);
    await Promise.all([this.refreshConversationsOrThrow(), this.loadRuns()]);
  }

  private showState(doc: Json): void {
    const state = conversationStateOf(doc);
    this.data.activeConversation = state;
    const id = state.conversation?.id ?? null;
    this.data.selectedConversationId = id;
    if (id !== null) this.moveSummaryToFront(state.conversation);
  }

  private moveSummaryToFront(summary: Json): void {
    if (!summary?.id) return;
    this.data.conversations = [summary, ...this.data.conversations.filter((c) => c.id !== summary.id)];
  }

  async selectConversation(id: string, options: { skipGuard?: boolean } = {}): Promise<void> {
    if (!options.skipGuard && id !== this.data.selectedConversationId && !(await confirmLeave())) return;
    const generation = this.selectionGuard.next();
    this.data.selectedConversationId = id;
    this.data.activeProcessAction = null;
    this.data.error = null;
    const held: Json[] = [];
    this.heldProgress.set(id, held);
    try {
      const [snapshot, files] = await Promise.all([
        api.getConversationSnapshot(id, 100),
        api.listWorkspaceFiles(id).then(
          (list) => ({ list: Array.isArray(list) ? list : [], error: null }),
          (error) => ({ list: [], error: errorText(error) }),
        ),
      ]);
      if (!this.selectionGuard.isCurrent(generation) || this.data.selectedConversationId !== id) return;
      this.data.activeConversation = conversationStateOf(snapshot);
      this.data.workspaceFiles[id] = files.list;
      this.data.workspaceFilesError[id] = files.error;
      if (typeof snapshot?.sequence === "number") this.progressSequence.set(id, snapshot.sequence);
      this.data.earlierCursor[id] = snapshot?.messagePage?.nextCursor ?? null;
      this.data.earlierError[id] = null;
      this.heldProgress.delete(id);
      // What the snapshot already holds is ignored by its sequence.
      for (const payload of held.sort((a, b) => a.sequence - b.sequence)) this.onAgentProgress(payload);
    } catch (error) {
      if (this.selectionGuard.isCurrent(generation) && this.data.selectedConversationId === id) {
        this.data.error = errorText(error);
      }
    } finally {
      if (this.heldProgress.get(id) === held) this.heldProgress.delete(id);
    }
  }

  async selectThread(item: { conversationId: string }): Promise<void> {
    await this.selectConversation(item.conversationId);
  }

  private async refreshConversationsOrThrow(): Promise<void> {
    const generation = this.listGuard.next();
    const list = await api.listConversations();
    if (this.listGuard.isCurrent(generation)) this.data.conversations = Array.isArray(list) ? list : [];
  }

  /** Replaces the run history; a failure stays with the history and stops nothing else. */
  private async loadRuns(): Promise<void> {
    const generation = this.runListGuard.next();
    try {
      const list = await api.listProcessRuns();
      if (!this.runListGuard.isCurrent(generation)) return;
      const entries = (Array.isArray(list) ? list : []).map(historyEntryOf).filter((e): e is ProcessRunSummary => !!e);
      this.data.processRuns = newestUpdatedFirst(entries);
      this.data.processRunsError = null;
    } catch (error) {
      if (this.runListGuard.isCurrent(generation)) this.data.processRunsError = errorText(error);
    }
  }

  async refreshConversations(): Promise<void> {
    try {
      await this.refreshConversationsOrThrow();
    } catch (error) {
      this.data.error = errorText(error);
    }
  }

  async refreshAllProcessRunHistories(): Promise<void> {
    await this.loadRuns();
  }

  composerDraft(conversationId: string): ComposerDraft | null {
    return this.composerDrafts.get(conversationId) ?? null;
  }

  keepComposerDraft(conversationId: string, draft: ComposerDraft): void {
    if (draft.text.length === 0 && draft.attachments.length === 0) this.composerDrafts.delete(conversationId);
    else this.composerDrafts.set(conversationId, { text: draft.text, attachments: [...draft.attachments] });
  }

  /** Saving a model endpoint is the person's next action after a refusal for want of one. */
  clearModelSetupError(): void {
    if (needsModelSetup(this.data.error)) this.data.error = null;
  }

  async createNewConversation(): Promise<void> {
    if (!(await confirmLeave())) return;
    this.data.loading = true;
    this.data.error = null;
    try {
      await this.createAndSelect();
      this.closeProcessPicker();
      this.closeProcessRun();
      this.data.composerFocusRequest++;
    } catch (error) {
      this.data.error = errorText(error);
    } finally {
      this.data.loading = false;
    }
  }

  async deleteConversation(id: string): Promise<void> {
    // Only the deleted conversation's unsaved files are in the way.
    if (!(await confirmLeaveFiles(editsOf(id)))) return;
    this.data.error = null;
    try {
      await api.deleteConversation(id);
      await Promise.all([this.refreshConversationsOrThrow(), this.loadRuns()]);
      const first = this.firstVisible();
      if (!first) {
        await this.createAndSelect();
        return;
      }
      const selected = this.data.selectedConversationId;
      if (selected === id || selected === null || !this.data.conversations.some((c) => c.id === selected)) {
        if (selected === id) this.data.activeConversation = null;
        await this.selectConversation(first.id, { skipGuard: true });
      }
    } catch (error) {
      this.data.error = errorText(error);
    }
  }

  async loadEarlierMessages(): Promise<void> {
    const id = this.data.selectedConversationId;
    const state = this.data.activeConversation;
    const cursor = id === null ? null : (this.data.earlierCursor[id] ?? null);
    if (id === null || !state || cursor === null) return;
    let guard = this.earlierGuards.get(id);
    if (!guard) this.earlierGuards.set(id, (guard = new RequestGeneration()));
    const generation = guard.next();
    this.data.earlierLoadingId = id;
    this.data.earlierError[id] = null;
    try {
      const page = await api.getMessages(id, cursor, 100);
      if (!guard.isCurrent(generation)) return;
      const current = this.data.activeConversation;
      if (current && this.data.selectedConversationId === id) {
        const known = new Set(current.messages.map((m) => m.id));
        const older = (page?.items ?? []).filter((m: Json) => !known.has(m.id));
        current.messages = [...older, ...current.messages];
      }
      this.data.earlierCursor[id] = page?.nextCursor ?? null;
    } catch (error) {
      if (guard.isCurrent(generation)) this.data.earlierError[id] = errorText(error);
    } finally {
      if (guard.isCurrent(generation) && this.data.earlierLoadingId === id) this.data.earlierLoadingId = null;
    }
  }

  async refreshActiveWorkspaceFiles(): Promise<void> {
    const id = this.data.selectedConversationId;
    if (id === null) return;
    this.data.workspaceFilesLoading = true;
    try {
      const files = await api.listWorkspaceFiles(id);
      this.data.workspaceFiles[id] = Array.isArray(files) ? files : [];
      this.data.workspaceFilesError[id] = null;
    } catch (error) {
      this.data.workspaceFilesError[id] = errorText(error);
    } finally {
      if (this.data.selectedConversationId === id) this.data.workspaceFilesLoading = false;
    }
  }

  // Live events

  onAgentProgress(payload: Json): void {
    const id = payload?.conversationId;
    if (typeof id !== "string" || typeof payload.sequence !== "number") return;
    this.heldProgress.get(id)?.push(payload);
    const decision = sequenceDecision(this.progressSequence.get(id), payload.sequence);
    if (decision === "ignore") return;
    if (decision === "refresh") {
      if (id === this.data.selectedConversationId) void this.selectConversation(id, { skipGuard: true });
      else void this.refreshConversations();
      return;
    }
    this.progressSequence.set(id, payload.sequence);
    if (payload.conversation) this.moveSummaryToFront(payload.conversation);
    const event = payload.progressEvent;
    if (event && typeof event.id === "string") {
      const list = this.data.progressEvents[id] ?? [];
      const at = list.findIndex((e) => e.id === event.id);
      this.data.progressEvents[id] = at >= 0 ? list.map((e, i) => (i === at ? event : e)) : [...list, event];
    }
    const terminal = TERMINAL.has(payload.status);
    if (terminal && typeof payload.runId === "string") {
      this.streamPositions.delete(payload.runId);
      delete this.data.liveDrafts[payload.runId];
      if (id === this.data.selectedConversationId) {
        void this.refreshActiveWorkspaceFiles();
        void this.refreshActiveSteps(id);
      }
    }
    if (id === this.data.selectedConversationId) {
      const state = this.data.activeConversation;
      if (state) {
        if (payload.run) state.runs = [payload.run, ...state.runs.filter((r) => r.id !== payload.run.id)];
        const latest = payload.latestMessage;
        if (latest && !state.messages.some((m) => m.id === latest.id)) state.messages = [...state.messages, latest];
        if (payload.conversation) state.conversation = payload.conversation;
        state.activeRun = payload.run ?? null;
        state.pendingCapabilityApproval = payload.pendingCapabilityApproval ?? null;
        state.pendingSteers = Array.isArray(payload.pendingSteers) ? payload.pendingSteers : [];
        state.liveRun = payload.liveRun ?? null;
      } else {
        void this.selectConversation(id, { skipGuard: true });
      }
    }
    if (id === this.data.sendingConversationId) {
      this.data.currentAgentAction = payload.action ?? null;
      // A stop the person asked for is no failure to report.
      if (payload.status === "failed" && runOutcome(payload.run) !== "stopped") {
        this.data.error = readableFailure(payload.error) || RUN_FAILED;
      }
      if (terminal) {
        this.data.sendingConversationId = null;
        this.data.currentAgentAction = null;
      }
    }
    if (id === this.data.stoppingConversationId && terminal) this.data.stoppingConversationId = null;
  }

  /**
   * Approvals, rejections and revisions are recorded as steps when a run
   * settles; the progress payload does not carry them, so they are read again.
   */
  private async refreshActiveSteps(id: string): Promise<void> {
    try {
      const doc = await api.getConversationState(id);
      const state = this.data.activeConversation;
      if (!state || this.data.selectedConversationId !== id || state.conversation?.id !== id) return;
      if (Array.isArray(doc?.steps)) state.steps = doc.steps;
    } catch {
      // The steps shown stay; the next settle or selection reads them again.
    }
  }

  onAgentStream(payload: Json): void {
    if (!payload?.conversationId || typeof payload.runId !== "string") return;
    const runId: string = payload.runId;
    const turn = Number(payload.modelTurn);
    const sequence = Number(payload.sequence);
    const position = this.streamPositions.get(runId);
    let newTurn = false;
    if (position) {
      if (turn < position.modelTurn) return;
      if (turn > position.modelTurn) newTurn = true;
      else if (!(sequence > position.sequence)) return;
    }
    // Events carry only their piece: after a missed one the draft would be
    // wrong, so it goes and the conversation is read again.
    const gap = position !== undefined && !newTurn && sequence > position.sequence + 1;
    const broken = gap || (!newTurn && position?.broken === true);
    this.streamPositions.set(runId, { modelTurn: turn, sequence, broken });
    if (gap) {
      delete this.data.liveDrafts[runId];
      const id: string = payload.conversationId;
      if (id === this.data.selectedConversationId) void this.selectConversation(id, { skipGuard: true });
    }
    if (broken || payload.kind !== "text_delta") return;
    const draft = this.data.liveDrafts[runId];
    const base = newTurn ? "" : (draft?.content ?? "");
    const content = typeof payload.text === "string" ? payload.text : base + (typeof payload.delta === "string" ? payload.delta : "");
    if (content.length === 0) return;
    this.data.liveDrafts[runId] = {
      id: `stream-${runId}`,
      role: "assistant",
      kind: "assistant",
      agentName: "orchestrator",
      content,
      createdAt: draft?.createdAt ?? new Date().toISOString(),
      attachments: [],
    };
  }

  onProcessRunProgress(payload: Json): void {
    const runId = payload?.runId;
    if (typeof runId !== "string" || typeof payload.sequence !== "number") return;
    const decision = sequenceDecision(this.processSequence.get(runId), payload.sequence);
    if (decision === "ignore") return;
    if (decision === "refresh") {
      if (runId === this.data.openRunId) void this.openProcessRun(runId);
      else void this.refreshAllProcessRunHistories();
      return;
    }
    this.processSequence.set(runId, payload.sequence);
    this.putRunIntoHistory(payload.run);
    if (runId !== this.data.openRunId) return;
    const state = this.data.activeProcessRunState;
    if (state) {
      if (payload.nodeRun) {
        const others = (state.nodeRuns ?? []).filter((n: Json) => n.id !== payload.nodeRun.id);
        state.nodeRuns = [...others, payload.nodeRun];
      }
      if (payload.run) state.run = payload.run;
      state.waitingManualGate = payload.waitingManualGate ?? null;
      state.pendingCapabilityApproval = payload.pendingCapabilityApproval ?? null;
    } else {
      void this.openProcessRun(runId);
    }
    this.data.activeProcessAction = payload.action ?? null;
    const status: string = payload.status ?? "";
    if (status === "failed") this.data.error = payload.error || PROCESS_RUN_FAILED;
    if (status === "completed" || status === "failed" || status === "cancelled" || status.startsWith("waiting")) {
      this.data.processRunLoading = false;
      this.data.activeProcessAction = null;
      if (state) void this.rereadOpenProcessRun(runId);
    }
  }

  // Progress carries node runs without their agent steps and says nothing of
  // earlier attempts closed on resumption: a run at rest is read whole again.
  private async rereadOpenProcessRun(runId: string): Promise<void> {
    const generation = this.runRereadGuard.next();
    try {
      const state = await api.getProcessRunState(runId);
      if (this.runRereadGuard.isCurrent(generation) && this.data.openRunId === runId) this.data.activeProcessRunState = state;
    } catch {
      // The folded state stays; the next event or opening reads it again.
    }
  }

  private putRunIntoHistory(run: Json): void {
    const entry = historyEntryOf(run);
    if (!entry) return;
    this.data.processRuns = newestUpdatedFirst([entry, ...this.data.processRuns.filter((r) => r.runId !== entry.runId)]);
  }

  // Chat actions

  private async chatAction(
    actionText: string,
    command: (conversationId: string) => Promise<Json>,
    options: { clearProgress?: boolean; alwaysEndSending?: boolean } = {},
  ): Promise<boolean> {
    const id = this.data.selectedConversationId;
    if (id === null) return false;
    this.data.sendingConversationId = id;
    this.data.currentAgentAction = actionText;
    if (options.clearProgress) this.data.progressEvents[id] = [];
    this.data.error = null;
    try {
      const seen = this.progressSequence.get(id);
      const state = await command(id);
      if (this.data.selectedConversationId === id) {
        this.data.activeConversation = conversationStateOf(state);
        if (state?.conversation) this.moveSummaryToFront(state.conversation);
        if (!this.rereadIfProgressCame(id, seen)) void this.refreshActiveWorkspaceFiles();
      }
      if (this.data.sendingConversationId === id || options.alwaysEndSending) {
        this.data.sendingConversationId = null;
        this.data.currentAgentAction = null;
      }
      return true;
    } catch (error) {
      this.data.sendingConversationId = null;
      this.data.currentAgentAction = null;
      this.data.error = errorText(error);
      return false;
    }
  }

  // An answer carries no sequence: progress that came while its command was on
  // its way may be newer (a run ends, or a queued steer's run starts), so the
  // conversation is read again rather than left at the answer's state.
  private rereadIfProgressCame(id: string, seen: number | undefined): boolean {
    if (this.progressSequence.get(id) === seen) return false;
    void this.selectConversation(id, { skipGuard: true });
    return true;
  }

  /** Answers whether the message was accepted; a refused one stays with the caller. */
  async submitMessage(content: string, attachments: Json[] = [], runConfig: Json = null): Promise<boolean> {
    if (content.trim().length === 0 && attachments.length === 0) return false;
    // A message sent while the run works steers that run: its progress stays.
    const steering = this.activeConversationCanStop;
    return await this.chatAction("Preparing tool-aware run", (id) => api.sendMessage(id, content, attachments, runConfig), {
      clearProgress: !steering,
    });
  }

  async approveActivePendingWrite(): Promise<void> {
    if (!this.data.activeConversation?.pendingCapabilityApproval) return;
    await this.chatAction("Executing approved action", (id) => api.approvePendingWrite(id));
  }

  async approveActivePendingFileAccess(permanent: boolean): Promise<void> {
    if (!this.data.activeConversation?.pendingCapabilityApproval) return;
    const text = permanent ? "Saving folder access" : "Allowing folder for this run";
    await this.chatAction(text, (id) => api.approvePendingFileAccess(id, permanent));
  }

  async rejectActivePendingWrite(): Promise<void> {
    if (!this.data.activeConversation?.pendingCapabilityApproval) return;
    await this.chatAction("Rejecting write request", (id) => api.rejectPendingWrite(id), { alwaysEndSending: true });
  }

  async requestActivePendingWriteChange(feedback: string): Promise<void> {
    if (!this.data.activeConversation?.pendingCapabilityApproval) return;
    await this.chatAction("Requesting revision", (id) => api.requestPendingWriteChange(id, feedback));
  }

  async stopActiveConversationRun(): Promise<void> {
    const id = this.data.selectedConversationId;
    if (id === null || !this.activeConversationCanStop) return;
    this.data.stoppingConversationId = id;
    this.data.currentAgentAction = "Stopping run";
    this.data.error = null;
    try {
      const seen = this.progressSequence.get(id);
      const state = await api.stopActiveRun(id);
      if (this.data.selectedConversationId === id) {
        this.data.activeConversation = conversationStateOf(state);
        if (state?.conversation) this.moveSummaryToFront(state.conversation);
        this.rereadIfProgressCame(id, seen);
      }
      if (this.data.sendingConversationId === id) this.data.sendingConversationId = null;
      this.data.stoppingConversationId = null;
      this.data.currentAgentAction = null;
    } catch (error) {
      this.data.stoppingConversationId = null;
      this.data.currentAgentAction = null;
      this.data.error = errorText(error);
    }
  }

  // Processes

  async openProcessCommand(): Promise<void> {
    if (this.data.selectedConversationId === null) return;
    const generation = this.pickerGuard.next();
    this.data.processPickerOpen = true;
    this.data.processPickerLoading = true;
    try {
      const items = await api.listProcessPickerItems();
      if (this.pickerGuard.isCurrent(generation)) this.data.processPickerItems = Array.isArray(items) ? items : [];
    } catch (error) {
      if (this.pickerGuard.isCurrent(generation)) this.data.error = errorText(error);
    } finally {
      if (this.pickerGuard.isCurrent(generation)) this.data.processPickerLoading = false;
    }
  }

  closeProcessPicker(): void {
    this.pickerGuard.invalidate();
    this.data.processPickerOpen = false;
    this.data.processPickerLoading = false;
  }

  private closeProcessRun(): void {
    this.runOpenGuard.invalidate();
    this.data.activeProcessRunState = null;
    this.data.openRunId = null;
    this.data.activeProcessAction = null;
  }

  async requestProcessVersions(processId: string): Promise<void> {
    if (this.data.processVersionsById[processId]) return;
    let guard = this.versionGuards.get(processId);
    if (!guard) this.versionGuards.set(processId, (guard = new RequestGeneration()));
    const generation = guard.next();
    try {
      const versions = await api.listProcessVersions(processId);
      if (guard.isCurrent(generation)) this.data.processVersionsById[processId] = Array.isArray(versions) ? versions : [];
    } catch (error) {
      if (guard.isCurrent(generation)) this.data.error = errorText(error);
    }
  }

  async refreshEnterpriseProcessInventory(): Promise<void> {
    for (const guard of this.versionGuards.values()) guard.invalidate();
    this.data.processVersionsById = {};
    await this.refreshAllProcessRunHistories();
    if (this.data.processPickerOpen) await this.openProcessCommand();
    else this.data.processPickerItems = [];
  }

  private async processAction(
    actionText: string,
    command: () => Promise<Json>,
    after: (state: Json) => Promise<void> | void = () => undefined,
  ): Promise<void> {
    this.data.processRunLoading = true;
    this.data.activeProcessAction = actionText;
    this.data.error = null;
    try {
      const seenBefore = new Map(this.processSequence);
      const answer = await command();
      this.runRereadGuard.invalidate();
      const state = answer?.runState ?? answer;
      this.data.activeProcessRunState = state;
      const runId = state?.run?.id ?? state?.run?.runId ?? null;
      this.data.openRunId = runId;
      this.putRunIntoHistory(state?.run);
      // Progress that came while the command was on its way is newer than its
      // answer (a short run can end before its start is answered): read the run again.
      if (runId !== null && this.processSequence.get(runId) !== seenBefore.get(runId)) void this.rereadOpenProcessRun(runId);
      await after(state);
    } catch (error) {
      this.data.error = errorText(error);
    } finally {
      this.data.processRunLoading = false;
      this.data.activeProcessAction = null;
    }
  }

  async startSelectedProcess(processId: string, version: string | null, values: StartValues): Promise<void> {
    const sourceThreadId = this.data.selectedConversationId;
    if (sourceThreadId === null) return;
    await this.processAction(
      "Starting process",
      () =>
        api.startProcessRunFromThread({ sourceThreadId, processId, processVersion: version ?? null, startInputValues: values }),
      async () => {
        this.closeProcessPicker();
        await this.refreshConversations();
      },
    );
  }

  async startDetachedProcess(processId: string, version: string | null, values: StartValues): Promise<void> {
    await this.processAction(
      "Starting process",
      () => api.startDetachedProcessRun({ processId, processVersion: version ?? null, startInputValues: values }),
      () => this.refreshConversations(),
    );
  }

  async openProcessRun(runId: string): Promise<void> {
    const generation = this.runOpenGuard.next();
    this.data.processRunLoading = true;
    this.data.activeProcessAction = "Loading process run";
    this.data.error = null;
    try {
      await this.refreshAllProcessRunHistories();
      const state = await api.getProcessRunState(runId);
      if (!this.runOpenGuard.isCurrent(generation)) return;
      this.runRereadGuard.invalidate();
      this.data.activeProcessRunState = state;
      this.data.openRunId = runId;
      this.putRunIntoHistory(state?.run);
    } catch (error) {
      if (this.runOpenGuard.isCurrent(generation)) this.data.error = errorText(error);
    } finally {
      if (this.runOpenGuard.isCurrent(generation)) {
        this.data.processRunLoading = false;
        this.data.activeProcessAction = null;
      }
    }
  }

  async resolveActiveManualGate(gateNodeId: string, selectedEdgeId: string, note: string | null): Promise<void> {
    const runId = this.data.openRunId;
    if (runId === null) return;
    await this.processAction("Applying gate decision", () =>
      api.resolveManualGate({ runId, gateNodeId, selectedEdgeId, note: note ?? null }),
    );
  }

  async continueActiveProcessRun(): Promise<void> {
    const runId = this.data.openRunId;
    if (runId !== null) await this.processAction("Continuing process", () => api.continueProcessRun(runId));
  }

  async approveActiveProcessPendingWrite(): Promise<void> {
    const runId = this.data.openRunId;
    if (runId === null || !this.data.activeProcessRunState?.pendingCapabilityApproval) return;
    await this.processAction("Executing approved action", () => api.approveProcessPendingWrite(runId));
  }

  async rejectActiveProcessPendingWrite(): Promise<void> {
    const runId = this.data.openRunId;
    if (runId === null || !this.data.activeProcessRunState?.pendingCapabilityApproval) return;
    await this.processAction("Rejecting write request", () => api.rejectProcessPendingWrite(runId));
  }

  async restartActiveProcessRunFromLatest(): Promise<void> {
    const runId = this.data.openRunId;
    if (runId === null) return;
    await this.processAction(
      "Restarting latest version",
      () => api.restartProcessRunFromLatest(runId),
      () => this.refreshAllProcessRunHistories(),
    );
  }

  async cancelActiveProcessRun(): Promise<void> {
    const runId = this.data.openRunId;
    if (runId !== null) await this.processAction("Cancelling process", () => api.cancelProcessRun(runId));
  }

  // States from the companion room

  async applyRemoteConversationState(doc: Json, select: boolean): Promise<void> {
    const id = doc?.conversation?.id;
    if (typeof id !== "string") return;
    if (select && id !== this.data.selectedConversationId && !(await confirmLeave())) return;
    this.moveSummaryToFront(doc.conversation);
    if (select || id === this.data.selectedConversationId) {
      this.selectionGuard.invalidate();
      this.data.activeConversation = conversationStateOf(doc);
      this.data.selectedConversationId = id;
      this.closeProcessRun();
    }
  }

  applyRemoteProcessRunState(state: Json, select: boolean): void {
    this.putRunIntoHistory(state?.run);
    const runId = state?.run?.id ?? state?.run?.runId;
    if (select || (runId && runId === this.data.openRunId)) {
      this.runOpenGuard.invalidate();
      this.data.activeProcessRunState = state;
      this.data.openRunId = runId ?? null;
    }
  }
}
