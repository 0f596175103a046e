import { reactive } from "vue";
import * as api from "../shell/api";
import { errorText } from "../shell/errorText";
import type { Unlisten } from "../bridge";
import service from "./varrelService.json";
import { closeDetached, secureSocketUrl } from "./relaySocket";
import {
  base64UrlEncode,
  decryptPayload,
  encryptPayload,
  importRoomKey,
  randomBytes,
  sha256Hex,
  utf8Base64Url,
} from "./varrelCrypto";
import {
  SNAPSHOT_PAGE_LIMIT,
  chatApprovalItem,
  freshVarrelCode,
  isUnfinishedRun,
  manualGateItemId,
  normalizeVarrelCode,
  pageItems,
  processApprovalItems,
  sortApprovals,
} from "./varrelItems";

// The desktop side of the companion ("Varrel") room: the room record kept by
// the back end, the relay socket, pairing, and the companion's encrypted
// requests carried out on the workspace.

export const VARREL_RELAY_URL = service.relayOrigin;
export const VARREL_COMPANION_URL = service.companionOrigin;
export const VARREL_AUTH_PREFIX = service.authPrefix;

export const ROOM_STORAGE_KEY = "morvane-varrel-desktop-room";
export const PROCESSED_STORAGE_KEY = `${ROOM_STORAGE_KEY}-processed-envelopes`;
export const ROOMS_PATH = "/api/varrel/rooms";
export const CONNECT_PATH = "/api/varrel/connect";
export const VARREL_SUBPROTOCOL = "morvane.varrel.v1";
export const AUTH_SUBPROTOCOL_PREFIX = "morvane.auth.";
export const ROOM_TOKEN_HEADER = "X-Morvane-Varrel-Room-Token";

export const RELAY_NEEDS_WSS = "Varrel relay URL must use WSS.";
export const NOT_PAIRED = "Varrel session is not paired.";
export const INVALID_CODE = "Invalid Varrel code.";
export const NOT_CONFIGURED = "Varrel room is not configured.";
export const ROOM_ANSWER_INVALID = "Varrel room answer is invalid.";
export const APPROVAL_NOT_PENDING = "Varrel approval is no longer pending.";
export const roomRequestFailed = (status: number) => `Varrel room request failed with ${status}`;

const MAX_PROCESSED = 512;
const MAX_REJECTED_CODES = 5;
const IDLE_LOCK_MINUTES = 10;
const FUTURE_MS = 2 * 60 * 1000;
const PAST_MS = 10 * 60 * 1000;
const RECONNECT_MS = 5000;

export interface VarrelRoomRecord {
  roomId: string;
  roomToken: string;
  key: string;
  codeHash: string;
  createdAt: string;
}

export type VarrelStatus = "not_configured" | "paired" | "waiting" | "offline";

/** What the shell does with a state the companion asked for. */
export interface VarrelRoomHooks {
  applyConversationState(state: any, select: boolean): Promise<void> | void;
  applyProcessRunState(state: any, select: boolean): Promise<void> | void;
}

export interface VarrelRoomOptions {
  relayUrl?: string;
  companionUrl?: string;
  crypto?: Crypto;
  fetch?: typeof fetch;
  WebSocket?: typeof WebSocket;
  storage?: Storage;
  now?: () => number;
}

type Payload = Record<string, any>;

/** The relay's socket address for a room; only WSS is accepted. */
export function relaySocketUrl(relayUrl: string, roomId: string): string {
  const url = secureSocketUrl(new URL(CONNECT_PATH, relayUrl), RELAY_NEEDS_WSS);
  url.searchParams.set("role", "desktop");
  url.searchParams.set("room_id", roomId);
  return url.toString();
}

export function pairingUrlOf(companionUrl: string, room: VarrelRoomRecord | null): string {
  if (!room) return "";
  const url = new URL("/pair", companionUrl);
  url.hash = new URLSearchParams({ r: room.roomId, k: room.key }).toString();
  return url.toString();
}

function isRoomRecord(value: any): value is VarrelRoomRecord {
  return (
    !!value &&
    typeof value === "object" &&
    ["roomId", "roomToken", "key", "codeHash"].every((k) => typeof value[k] === "string" && value[k] !== "")
  );
}

export class VarrelRoomClient {
  readonly data = reactive({
    room: null as VarrelRoomRecord | null,
    connected: false,
    verifiedClientId: null as string | null,
    error: null as string | null,
    busy: false,
  });

  private readonly relayUrl: string;
  private readonly companionUrl: string;
  private readonly crypto: Crypto;
  private readonly fetch: typeof fetch;
  private readonly Socket: typeof WebSocket;
  private readonly storage: Storage;
  private readonly now: () => number;

  private running = false;
  private generation = 0;
  private socket: WebSocket | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private cachedKey: { room: string; key: Promise<CryptoKey> } | null = null;
  private processed: string[] = [];
  private rejectedCodes = 0;
  private incoming: Promise<void> = Promise.resolve();
  private updates: Promise<void> = Promise.resolve();
  private outgoing: Promise<void> = Promise.resolve();
  private unlisteners: Unlisten[] = [];

  constructor(
    private readonly hooks: VarrelRoomHooks,
    options: VarrelRoomOptions = {},
  ) {
    this.relayUrl = options.relayUrl ?? VARREL_RELAY_URL;
    this.companionUrl = options.companionUrl ?? VARREL_COMPANION_URL;
    this.crypto = options.crypto ?? globalThis.crypto;
    this.fetch = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.Socket = options.WebSocket ?? globalThis.WebSocket;
    this.storage = options.storage ?? globalThis.localStorage;
    this.now = options.now ?? Date.now;
  }

  get status(): VarrelStatus {
    if (!this.data.room) return "not_configured";
    if (this.data.verifiedClientId !== null) return "paired";
    return this.data.connected ? "waiting" : "offline";
  }

  get configured(): boolean {
    return this.data.room !== null;
  }

  get pairingUrl(): string {
    return pairingUrlOf(this.companionUrl, this.data.room);
  }

  // Start and stop

  async bootstrap(): Promise<void> {
    if (this.running) return;
    this.running = true;
    const generation = ++this.generation;
    let room: VarrelRoomRecord | null = null;
    try {
      room = await this.loadRoom();
    } catch (error) {
      this.data.error = errorText(error);
    }
    if (generation !== this.generation) return;
    this.data.room = room;
    this.processed = this.readProcessed();
    this.connect();
    const unlisteners = await Promise.all([
      api.onAgentProgress((payload) => this.forwardProgress(payload, "chat", "chat.update")),
      api.onProcessRunProgress((payload) => this.forwardProgress(payload, "process", "process.update")),
    ]);
    if (generation !== this.generation) {
      for (const unlisten of unlisteners) unlisten();
      return;
    }
    this.unlisteners = unlisteners;
  }

  /** Resolves once the messages and live updates received so far are handled. */
  async settled(): Promise<void> {
    for (;;) {
      const incoming = this.incoming;
      const updates = this.updates;
      await Promise.all([incoming, updates]);
      if (incoming === this.incoming && updates === this.updates) return;
    }
  }

  stop(): void {
    this.running = false;
    this.generation += 1;
    this.disconnect();
    for (const unlisten of this.unlisteners) unlisten();
    this.unlisteners = [];
  }

  /** The back end's room, else an older one kept by the page, which moves to the back end. */
  private async loadRoom(): Promise<VarrelRoomRecord | null> {
    const stored = (await api.loadVarrelRoom()) as VarrelRoomRecord | null;
    const text = this.storage.getItem(ROOM_STORAGE_KEY);
    if (text === null) return stored;
    let older: unknown = null;
    try {
      older = JSON.parse(text);
    } catch {
      older = null;
    }
    if (stored === null && isRoomRecord(older)) {
      const room: VarrelRoomRecord = {
        roomId: older.roomId,
        roomToken: older.roomToken,
        key: older.key,
        codeHash: older.codeHash,
        createdAt: typeof older.createdAt === "string" ? older.createdAt : new Date(this.now()).toISOString(),
      };
      // Kept in the page until the back end holds it, so a failed save loses nothing.
      await api.saveVarrelRoom(room);
      this.storage.removeItem(ROOM_STORAGE_KEY);
      return room;
    }
    this.storage.removeItem(ROOM_STORAGE_KEY);
    return stored;
  }

  // Configuring, resetting

  /** Creates or renews the room for `code` (a fresh code without one); answers the normalised code. */
  async configure(code?: string): Promise<string | undefined> {
    this.data.busy = true;
    this.data.error = null;
    try {
      const pairingCode = code ? normalizeVarrelCode(code) : freshVarrelCode(randomBytes(this.crypto, 4));
      const existing = this.data.room;
      const key = existing?.key ?? base64UrlEncode(randomBytes(this.crypto, 32));
      const headers: Record<string, string> = { "Content-Type": "application/json" };
      if (existing) headers[ROOM_TOKEN_HEADER] = existing.roomToken;
      const body = {
        room_id: existing?.roomId ?? "",
        varrel_auth_token: await sha256Hex(this.crypto, VARREL_AUTH_PREFIX + key),
      };
      const response = await this.fetch(new URL(ROOMS_PATH, this.relayUrl).toString(), {
        method: "POST",
        headers,
        body: JSON.stringify(body),
      });
      if (!response.ok) throw new Error(roomRequestFailed(response.status));
      const answer = await response.json().catch(() => null);
      if (typeof answer?.room_id !== "string" || typeof answer?.room_token !== "string") {
        throw new Error(ROOM_ANSWER_INVALID);
      }
      const room: VarrelRoomRecord = {
        roomId: answer.room_id,
        roomToken: answer.room_token,
        key,
        codeHash: await sha256Hex(this.crypto, pairingCode),
        createdAt: new Date(this.now()).toISOString(),
      };
      this.cachedKey = null;
      await api.saveVarrelRoom(room);
      this.storage.removeItem(ROOM_STORAGE_KEY);
      // A socket of another room or token cannot serve the new one.
      if (existing && (existing.roomId !== room.roomId || existing.roomToken !== room.roomToken)) this.disconnect();
      this.data.room = room;
      this.rejectedCodes = 0;
      this.connect();
      return pairingCode;
    } catch (error) {
      this.data.error = errorText(error);
      return undefined;
    } finally {
      this.data.busy = false;
    }
  }

  disconnect(): void {
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const socket = this.socket;
    this.socket = null;
    closeDetached(socket);
    this.data.connected = false;
    this.data.verifiedClientId = null;
  }

  async reset(): Promise<void> {
    this.data.busy = true;
    this.data.error = null;
    try {
      this.disconnect();
      this.storage.removeItem(ROOM_STORAGE_KEY);
      await api.deleteVarrelRoom();
      this.data.room = null;
      this.cachedKey = null;
      this.rejectedCodes = 0;
      this.processed = [];
      this.storage.removeItem(PROCESSED_STORAGE_KEY);
    } catch (error) {
      this.data.error = errorText(error);
    } finally {
      this.data.busy = false;
    }
  }

  // The relay socket

  private connect(): void {
    const room = this.data.room;
    if (!this.running || !room || this.socket) return;
    let socket: WebSocket;
    try {
      const url = relaySocketUrl(this.relayUrl, room.roomId);
      socket = new this.Socket(url, [VARREL_SUBPROTOCOL, AUTH_SUBPROTOCOL_PREFIX + utf8Base64Url(room.roomToken)]);
    } catch (error) {
      this.data.error = errorText(error);
      return;
    }
    const generation = this.generation;
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.data.connected = true;
      this.data.error = null;
    };
    socket.onerror = () => socket.close();
    socket.onclose = () => {
      if (generation !== this.generation || this.socket !== socket || !this.running) return;
      this.socket = null;
      this.data.connected = false;
      this.data.verifiedClientId = null;
      this.reconnectTimer = setTimeout(() => {
        this.reconnectTimer = null;
        this.connect();
      }, RECONNECT_MS);
    };
    socket.onmessage = (event) => {
      if (this.socket !== socket || typeof event.data !== "string") return;
      const text = event.data;
      this.incoming = this.incoming.then(() => this.handleEnvelope(text)).catch(() => undefined);
    };
  }

  private roomKey(room: VarrelRoomRecord): Promise<CryptoKey> {
    const id = `${room.roomId}\n${room.key}`;
    if (this.cachedKey?.room !== id) this.cachedKey = { room: id, key: importRoomKey(this.crypto, room.key) };
    return this.cachedKey.key;
  }

  /** Sends in call order; nothing without a room and an open socket. */
  private send(type: string, payload: Payload, clientId: string | null = null): Promise<void> {
    const step = async () => {
      const room = this.data.room;
      const socket = this.socket;
      if (!room || !socket || socket.readyState !== this.Socket.OPEN) return;
      const to = clientId ?? this.data.verifiedClientId;
      const envelope: Payload = {
        id: `pkt_${base64UrlEncode(randomBytes(this.crypto, 12))}`,
        room_id: room.roomId,
        from: "desktop",
        to: "varrel",
        type,
      };
      if (to) envelope.client_id = to;
      envelope.created_at = new Date(this.now()).toISOString();
      envelope.data = await encryptPayload(this.crypto, await this.roomKey(room), payload);
      if (this.socket === socket) socket.send(JSON.stringify(envelope));
    };
    this.outgoing = this.outgoing.then(step, step);
    return this.outgoing;
  }

  // Requests of the companion

  private async handleEnvelope(text: string): Promise<void> {
    let envelope: any;
    try {
      envelope = JSON.parse(text);
    } catch {
      return;
    }
    const room = this.data.room;
    if (!room || !envelope || envelope.room_id !== room.roomId || envelope.from !== "varrel") return;
    const id = envelope.id;
    if (typeof id !== "string" || id === "") return;
    const created = typeof envelope.created_at === "string" ? Date.parse(envelope.created_at) : NaN;
    const now = this.now();
    if (!Number.isFinite(created) || created > now + FUTURE_MS || created < now - PAST_MS) return;
    const clientId = typeof envelope.client_id === "string" && envelope.client_id !== "" ? envelope.client_id : null;
    try {
      const payload = (await decryptPayload(this.crypto, await this.roomKey(room), envelope.data)) ?? {};
      if (payload.action === "pair") {
        await this.pair(clientId ?? "varrel", payload.code);
        return;
      }
      const paired = this.data.verifiedClientId;
      if (paired === null || (clientId ?? "varrel") !== paired) {
        await this.send("error", { message: NOT_PAIRED }, clientId);
        return;
      }
      if (this.processed.includes(id)) {
        await this.send("request.ack", { requestId: id, duplicate: true }, clientId);
        return;
      }
      const answer = await this.perform(payload);
      // Remembered once the work is done, so a failed answer is not worked twice on retry.
      this.remember(id);
      await answer();
      await this.send("request.ack", { requestId: id, processed: true }, clientId);
    } catch (error) {
      const message = errorText(error);
      this.data.error = message;
      await this.send("error", { message }, clientId);
    }
  }

  private async pair(clientId: string, code: unknown): Promise<void> {
    const room = this.data.room;
    if (!room) throw new Error(NOT_CONFIGURED);
    // The key is known to the relay's peers; the code is what stands between them and the desktop.
    const matches =
      this.rejectedCodes < MAX_REJECTED_CODES &&
      (await sha256Hex(this.crypto, String(code ?? "").trim().toUpperCase())) === room.codeHash;
    if (!matches) {
      this.rejectedCodes += 1;
      await this.send("pair.rejected", { message: INVALID_CODE }, clientId);
      return;
    }
    this.data.verifiedClientId = clientId;
    await this.send(
      "pair.accepted",
      { connectedAt: new Date(this.now()).toISOString(), idleLockMinutes: IDLE_LOCK_MINUTES },
      clientId,
    );
    await this.sendSnapshot({});
  }

  /** Does the action's work; answers the step that sends its answer. */
  private async perform(p: Payload): Promise<() => Promise<void>> {
    const apply = this.hooks;
    switch (p.action) {
      case "get.snapshot":
        return () => this.sendSnapshot({});
      case "history.conversations": {
        return async () => {
          const { items, page } = pageItems((await api.listConversations()) ?? [], p.offset, p.limit);
          await this.send("history.conversations", { conversations: items, page });
        };
      }
      case "history.process_runs": {
        return async () => {
          const { items, page } = pageItems((await api.listProcessRuns()) ?? [], p.offset, p.limit);
          await this.send("history.process_runs", { processRuns: items, page });
        };
      }
      case "chat.create": {
        const state = await api.createConversation(typeof p.title === "string" ? p.title : null);
        await apply.applyConversationState(state, true);
        return () => this.sendSnapshot({ activeConversation: state });
      }
      case "chat.open": {
        const state = await api.getConversationState(p.conversationId);
        await apply.applyConversationState(state, true);
        return () => this.sendSnapshot({ activeConversation: state });
      }
      case "chat.send": {
        const attachments = [];
        for (const upload of Array.isArray(p.attachments) ? p.attachments : []) {
          const text = (key: string) => (typeof upload?.[key] === "string" ? upload[key] : "");
          // Only the bytes travel: a companion never names a local path.
          const path = await api.writeVarrelUploadTemp(text("fileName"), text("mimeType"), text("dataBase64"));
          attachments.push({ path });
        }
        const state = await api.sendMessage(p.conversationId, p.content, attachments, null);
        await apply.applyConversationState(state, false);
        return () => this.sendSnapshot({ activeConversation: state });
      }
      case "chat.approval.approve":
      case "chat.approval.reject":
      case "chat.approval.request_change":
      case "chat.approval.approve_file_once":
      case "chat.approval.approve_file_permanent": {
        await this.checkChatApproval(p);
        const state = await this.chatApproval(p);
        if (p.action === "chat.approval.approve") await apply.applyConversationState(state, false);
        return () => this.sendSnapshot({ activeConversation: state });
      }
      case "process.start": {
        const state = await api.startDetachedProcessRun({
          processId: p.processId,
          processVersion: p.processVersion ?? null,
        });
        await apply.applyProcessRunState(state, true);
        return () => this.sendSnapshot({}, { activeProcessRun: state });
      }
      case "process.continue": {
        const state = await api.continueProcessRun(p.runId);
        await apply.applyProcessRunState(state, false);
        return () => this.sendSnapshot({}, { activeProcessRun: state });
      }
      case "process.stop": {
        const state = await api.cancelProcessRun(p.runId);
        return () => this.sendSnapshot({}, { activeProcessRun: state });
      }
      case "process.run.open": {
        const state = await api.getProcessRunState(p.runId);
        await apply.applyProcessRunState(state, true);
        return () => this.send("process.run.state", { runState: state });
      }
      case "process.approval.approve":
      case "process.approval.reject":
      case "process.manual_gate.resolve": {
        await this.checkProcessApproval(p);
        const state = await this.processApproval(p);
        return () => this.sendSnapshot({}, { activeProcessRun: state });
      }
      default:
        return async () => undefined;
    }
  }

  private chatApproval(p: Payload): Promise<any> {
    switch (p.action) {
      case "chat.approval.approve":
        return api.approvePendingWrite(p.conversationId);
      case "chat.approval.reject":
        return api.rejectPendingWrite(p.conversationId);
      case "chat.approval.request_change":
        return api.requestPendingWriteChange(p.conversationId, p.feedback);
      default:
        return api.approvePendingFileAccess(p.conversationId, p.action === "chat.approval.approve_file_permanent");
    }
  }

  private processApproval(p: Payload): Promise<any> {
    if (p.action === "process.approval.approve") return api.approveProcessPendingWrite(p.runId);
    if (p.action === "process.approval.reject") return api.rejectProcessPendingWrite(p.runId);
    return api.resolveManualGate({
      runId: p.runId,
      gateNodeId: p.gateNodeId,
      selectedEdgeId: p.selectedEdgeId,
      note: p.note ?? null,
    });
  }

  // An approval decides only the item the companion was shown, when it names it.
  private async checkChatApproval(p: Payload): Promise<void> {
    if (p.id === undefined || p.id === null) return;
    const state = await api.getConversationState(p.conversationId);
    if (state?.pendingCapabilityApproval?.id !== p.id) throw new Error(APPROVAL_NOT_PENDING);
  }

  private async checkProcessApproval(p: Payload): Promise<void> {
    if (p.id === undefined || p.id === null) return;
    const state = await api.getProcessRunState(p.runId);
    const gate = state?.waitingManualGate;
    const pending =
      p.action === "process.manual_gate.resolve"
        ? gate && manualGateItemId(state?.run?.id, gate.nodeId)
        : state?.pendingCapabilityApproval?.id;
    if (!pending || pending !== p.id) throw new Error(APPROVAL_NOT_PENDING);
  }

  private remember(id: string): void {
    this.processed = [...this.processed, id].slice(-MAX_PROCESSED);
    try {
      this.storage.setItem(PROCESSED_STORAGE_KEY, JSON.stringify(this.processed));
    } catch {
      // The ids in memory still guard this session.
    }
  }

  private readProcessed(): string[] {
    try {
      const list = JSON.parse(this.storage.getItem(PROCESSED_STORAGE_KEY) ?? "[]");
      return Array.isArray(list) ? list.filter((x) => typeof x === "string").slice(-MAX_PROCESSED) : [];
    } catch {
      return [];
    }
  }

  // Snapshots and live updates

  private async sendSnapshot(given: { activeConversation?: any }, extra: Payload = {}): Promise<void> {
    const [conversations, processes, runs] = await Promise.all([
      api.listConversations(),
      api.listProcesses(),
      api.listProcessRuns(),
    ]);
    const conversationList: any[] = conversations ?? [];
    const runList: any[] = runs ?? [];
    let active = given.activeConversation;
    if (active === undefined) {
      const first = conversationList.find((c) => !c.hiddenFromThreads);
      active = first ? await api.getConversationState(first.id) : null;
    }
    const conversationPage = pageItems(conversationList, 0, SNAPSHOT_PAGE_LIMIT);
    const runPage = pageItems(runList, 0, SNAPSHOT_PAGE_LIMIT);
    await this.send("sync.snapshot", {
      conversations: conversationPage.items,
      conversationsPage: conversationPage.page,
      activeConversation: active ?? null,
      processes: (processes ?? []).filter((p: any) => p.publishedVersion),
      processRuns: runPage.items,
      processRunsPage: runPage.page,
      approvals: await this.gatherApprovals(active ?? null, conversationList, runList),
      ...extra,
    });
  }

  private async gatherApprovals(active: any, conversations: any[], runs: any[]): Promise<any[]> {
    const activeId = active?.conversation?.id;
    const skipFailure = (load: Promise<any>) => load.catch(() => null);
    const [conversationStates, runStates] = await Promise.all([
      Promise.all(
        conversations
          .filter((c) => !c.hiddenFromThreads && c.id !== activeId)
          .map((c) => skipFailure(api.getConversationState(c.id))),
      ),
      Promise.all(
        runs.filter((r) => isUnfinishedRun(r.status)).map((r) => skipFailure(api.getProcessRunState(r.runId))),
      ),
    ]);
    const items = [active, ...conversationStates].map(chatApprovalItem).filter((item) => item !== null);
    for (const state of runStates) if (state) items.push(...processApprovalItems(state));
    return sortApprovals(items);
  }

  private forwardProgress(payload: any, source: "chat" | "process", updateType: string): void {
    if (this.data.verifiedClientId === null) return;
    const step = async () => {
      if (this.data.verifiedClientId === null) return;
      await this.send("progress.event", { ...payload, source });
      await this.send(updateType, payload);
      try {
        const [conversations, runs] = await Promise.all([api.listConversations(), api.listProcessRuns()]);
        await this.send("approvals.update", { approvals: await this.gatherApprovals(null, conversations ?? [], runs ?? []) });
      } catch (error) {
        this.data.error = errorText(error);
      }
    };
    this.updates = this.updates.then(step).catch(() => undefined);
  }
}
