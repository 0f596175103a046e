import { webcrypto } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { installRecordingBridge, type RecordedCall } from "./fakeBridge";
import { FakeSocket } from "./fakeSocket";
import {
  APPROVAL_NOT_PENDING,
  INVALID_CODE,
  NOT_PAIRED,
  PROCESSED_STORAGE_KEY,
  RELAY_NEEDS_WSS,
  ROOM_STORAGE_KEY,
  VARREL_COMPANION_URL,
  VARREL_RELAY_URL,
  VarrelRoomClient,
  pairingUrlOf,
  relaySocketUrl,
  type VarrelRoomRecord,
} from "../../src/stores/companionRoomClient";
import { base64UrlEncode, decryptPayload, encryptPayload, importRoomKey, sha256Hex } from "../../src/stores/varrelCrypto";
import {
  chatApprovalItem,
  normalizeVarrelCode,
  pageItems,
  processApprovalItems,
  sortApprovals,
} from "../../src/stores/varrelItems";

const crypto = webcrypto as unknown as Crypto;
const NOW = Date.parse("2026-05-04T10:00:00Z");

class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

async function makeRoom(code = "ABC9"): Promise<VarrelRoomRecord> {
  return {
    roomId: "room-1",
    roomToken: "t".repeat(43),
    key: base64UrlEncode(crypto.getRandomValues(new Uint8Array(32))),
    codeHash: await sha256Hex(crypto, code),
    createdAt: "2026-05-04T09:00:00.000Z",
  };
}

/** A client on a stored room with an open socket and a companion that speaks through it. */
async function connectedClient(answer: (call: RecordedCall) => unknown = () => null) {
  const room = await makeRoom();
  const bridge = installRecordingBridge((call) => (call.cmd === "load_varrel_room" ? room : answer(call)));
  const storage = new MemoryStorage();
  const applied: string[] = [];
  const client = new VarrelRoomClient(
    {
      applyConversationState: (_state, select) => void applied.push(`conversation ${select}`),
      applyProcessRunState: (_state, select) => void applied.push(`run ${select}`),
    },
    {
      crypto,
      storage: storage as unknown as Storage,
      WebSocket: FakeSocket as unknown as typeof WebSocket,
      now: () => NOW,
    },
  );
  await client.bootstrap();
  const socket = FakeSocket.last!;
  socket.open();
  const key = await importRoomKey(crypto, room.key);
  let read = 0;
  const companion = {
    async send(payload: unknown, over: Record<string, unknown> = {}) {
      const envelope = {
        id: `req-${Math.random()}`,
        room_id: room.roomId,
        from: "varrel",
        to: "desktop",
        type: "request",
        client_id: "phone",
        created_at: new Date(NOW).toISOString(),
        data: await encryptPayload(crypto, key, payload),
        ...over,
      };
      socket.onmessage?.({ data: JSON.stringify(envelope) });
      await client.settled();
      return envelope;
    },
    /** The answers sent since the last call, decrypted. */
    async answers() {
      const fresh = socket.sent.slice(read);
      read = socket.sent.length;
      return Promise.all(
        fresh.map(async (text) => {
          const envelope = JSON.parse(text);
          return { type: envelope.type, to: envelope.client_id, payload: await decryptPayload(crypto, key, envelope.data) };
        }),
      );
    },
    async pair(code = "abc9") {
      await this.send({ action: "pair", code });
      return this.answers();
    },
  };
  return { client, bridge, storage, socket, room, companion, applied };
}

const conversation = (id: string, pending: unknown = null) => ({
  conversation: { id, title: `Task ${id}` },
  pendingCapabilityApproval: pending,
});

/** Answers for the snapshot's lists: one conversation, no processes, no runs. */
function lists(call: RecordedCall): unknown {
  if (call.cmd === "list_conversations") return [{ id: "c1", hiddenFromThreads: false }];
  if (call.cmd === "list_processes" || call.cmd === "list_process_runs") return [];
  if (call.cmd === "get_conversation_state") return conversation("c1");
  return undefined;
}

describe("companion room client", () => {
  it("refuses a relay that is not reached over WSS and says so", async () => {
    const room = await makeRoom();
    installRecordingBridge((call) => (call.cmd === "load_varrel_room" ? room : null));
    FakeSocket.last = null;
    const client = new VarrelRoomClient(
      { applyConversationState: () => undefined, applyProcessRunState: () => undefined },
      {
        crypto,
        storage: new MemoryStorage() as unknown as Storage,
        WebSocket: FakeSocket as unknown as typeof WebSocket,
        relayUrl: "http://relay.test",
      },
    );
    await client.bootstrap();
    expect(client.data.error).toBe(RELAY_NEEDS_WSS);
    expect(FakeSocket.last).toBeNull();
    expect(client.status).toBe("offline");
    expect(relaySocketUrl("https://relay.test", "r 1")).toBe("wss://relay.test/api/varrel/connect?role=desktop&room_id=r+1");
    expect(() => relaySocketUrl("ftp://relay.test", "r")).toThrow(RELAY_NEEDS_WSS);
  });

  it("moves a room kept by the page to the back end and removes the page's entry", async () => {
    const room = await makeRoom();
    const cases = [
      { stored: null, kept: JSON.stringify(room), saved: [room], room },
      { stored: room, kept: JSON.stringify({ ...room, roomId: "older" }), saved: [], room },
      { stored: null, kept: "{not json", saved: [], room: null },
    ];
    for (const c of cases) {
      const bridge = installRecordingBridge((call) => (call.cmd === "load_varrel_room" ? c.stored : null));
      const storage = new MemoryStorage();
      storage.setItem(ROOM_STORAGE_KEY, c.kept);
      const client = new VarrelRoomClient(
        { applyConversationState: () => undefined, applyProcessRunState: () => undefined },
        { crypto, storage: storage as unknown as Storage, WebSocket: FakeSocket as unknown as typeof WebSocket },
      );
      await client.bootstrap();
      expect(bridge.calls.filter((x) => x.cmd === "save_varrel_room").map((x) => x.args.room)).toEqual(c.saved);
      expect(storage.getItem(ROOM_STORAGE_KEY)).toBeNull();
      expect(client.data.room).toEqual(c.room);
      client.stop();
    }
  });

  it("keeps the page's room when the back end cannot store it", async () => {
    const room = await makeRoom();
    installRecordingBridge((call) => {
      if (call.cmd === "save_varrel_room") throw "Credential store is locked.";
      return null;
    });
    const storage = new MemoryStorage();
    storage.setItem(ROOM_STORAGE_KEY, JSON.stringify(room));
    const client = new VarrelRoomClient(
      { applyConversationState: () => undefined, applyProcessRunState: () => undefined },
      { crypto, storage: storage as unknown as Storage, WebSocket: FakeSocket as unknown as typeof WebSocket },
    );
    await client.bootstrap();
    expect(client.data.error).toBe("Credential store is locked.");
    expect(storage.getItem(ROOM_STORAGE_KEY)).toBe(JSON.stringify(room));
  });

  it("configures a room: request, stored record, pairing link", async () => {
    installRecordingBridge(() => null);
    const requests: { url: string; init: RequestInit }[] = [];
    const fetchRoom = async (url: unknown, init?: RequestInit) => {
      requests.push({ url: String(url), init: init! });
      return new Response(JSON.stringify({ room_id: "room-9", room_token: "k".repeat(43) }), { status: 200 });
    };
    const client = new VarrelRoomClient(
      { applyConversationState: () => undefined, applyProcessRunState: () => undefined },
      {
        crypto,
        storage: new MemoryStorage() as unknown as Storage,
        WebSocket: FakeSocket as unknown as typeof WebSocket,
        fetch: fetchRoom as typeof fetch,
      },
    );
    await client.bootstrap();
    expect(await client.configure(" ab-c9x")).toBe("ABC9");
    const room = client.data.room!;
    expect(requests[0].url).toBe("https://services.morvane.app/api/varrel/rooms");
    expect(JSON.parse(String(requests[0].init.body))).toEqual({
      room_id: "",
      varrel_auth_token: await sha256Hex(crypto, `morvane-varrel-auth-v1:${room.key}`),
    });
    expect(room.codeHash).toBe(await sha256Hex(crypto, "ABC9"));
    expect(client.pairingUrl).toBe(`https://companion.morvane.app/pair#r=room-9&k=${room.key}`);
    expect(FakeSocket.last!.protocols).toEqual(["morvane.varrel.v1", `morvane.auth.${base64UrlEncode(new TextEncoder().encode("k".repeat(43)))}`]);

    // A renewal keeps the key and names the room and its token.
    expect(await client.configure("zz22")).toBe("ZZ22");
    expect((requests[1].init.headers as Record<string, string>)["X-Morvane-Varrel-Room-Token"]).toBe("k".repeat(43));
    expect(JSON.parse(String(requests[1].init.body)).room_id).toBe("room-9");
    expect(client.data.room!.key).toBe(room.key);
    expect(pairingUrlOf("https://companion.morvane.app", null)).toBe("");
  });

  it("pairs with the right code, answers only the paired client, and ignores envelopes out of time", async () => {
    const { client, companion } = await connectedClient(lists);
    expect(client.status).toBe("waiting");
    expect(await companion.pair("ABC8")).toEqual([{ type: "pair.rejected", to: "phone", payload: { message: INVALID_CODE } }]);
    const accepted = await companion.pair(" abc9 ");
    expect(accepted.map((a) => a.type)).toEqual(["pair.accepted", "sync.snapshot"]);
    expect(accepted[0].payload).toEqual({ connectedAt: new Date(NOW).toISOString(), idleLockMinutes: 10 });
    expect(client.status).toBe("paired");

    await companion.send({ action: "get.snapshot" }, { client_id: "other" });
    expect(await companion.answers()).toEqual([{ type: "error", to: "other", payload: { message: NOT_PAIRED } }]);
    for (const minutes of [-11, 3]) {
      await companion.send({ action: "get.snapshot" }, { created_at: new Date(NOW + minutes * 60000).toISOString() });
    }
    await companion.send({ action: "get.snapshot" }, { room_id: "another-room" });
    expect(await companion.answers()).toEqual([]);
  });

  it("refuses every code after five wrong ones until the room is configured again", async () => {
    const { companion } = await connectedClient(lists);
    for (let n = 0; n < 5; n += 1) await companion.pair("WRNG");
    await companion.answers();
    expect((await companion.pair("ABC9")).map((a) => a.type)).toEqual(["pair.rejected"]);
  });

  it("works a request once: a failed work may be retried, a failed answer is not worked again", async () => {
    let failSend = true;
    let failLists = false;
    const { bridge, companion } = await connectedClient((call) => {
      if (call.cmd === "send_message") {
        if (failSend) throw "Model endpoint is busy.";
        return conversation("c1");
      }
      if (failLists && call.cmd === "list_conversations") throw "Database is busy.";
      return lists(call);
    });
    await companion.pair();
    const request = { action: "chat.send", conversationId: "c1", content: "hi", attachments: [] };
    const first = await companion.send(request);
    expect(await companion.answers()).toEqual([{ type: "error", to: "phone", payload: { message: "Model endpoint is busy." } }]);

    failSend = false;
    failLists = true;
    await companion.send(request, { id: first.id });
    expect((await companion.answers()).map((a) => a.type)).toEqual(["error"]);
    failLists = false;
    await companion.send(request, { id: first.id });
    expect(await companion.answers()).toEqual([{ type: "request.ack", to: "phone", payload: { requestId: first.id, duplicate: true } }]);
    expect(bridge.calls.filter((c) => c.cmd === "send_message")).toHaveLength(2);
  });

  it("keeps processed ids in the page and forgets them with the room", async () => {
    const { client, storage, companion, bridge } = await connectedClient(lists);
    await companion.pair();
    const sent = await companion.send({ action: "unknown.action" });
    expect(await companion.answers()).toEqual([{ type: "request.ack", to: "phone", payload: { requestId: sent.id, processed: true } }]);
    expect(JSON.parse(storage.getItem(PROCESSED_STORAGE_KEY)!)).toEqual([sent.id]);
    await client.reset();
    expect(storage.getItem(PROCESSED_STORAGE_KEY)).toBeNull();
    expect(bridge.calls.at(-1)?.cmd).toBe("delete_varrel_room");
    expect(client.status).toBe("not_configured");
  });

  it("decides an approval only when the item the companion names is the one pending", async () => {
    const pending = { id: "appr-1", capabilityKind: "internal", effect: "file_access", createdAt: "t" };
    const { bridge, companion } = await connectedClient((call) =>
      call.cmd === "get_conversation_state" ? conversation("c1", pending) : lists(call),
    );
    await companion.pair();
    const approve = (id?: string) =>
      companion.send({ action: "chat.approval.approve_file_once", conversationId: "c1", ...(id ? { id } : {}) });
    await approve("appr-0");
    expect(await companion.answers()).toEqual([{ type: "error", to: "phone", payload: { message: APPROVAL_NOT_PENDING } }]);
    expect(bridge.calls.some((c) => c.cmd === "approve_pending_file_access")).toBe(false);
    await approve("appr-1");
    await approve();
    const decided = bridge.calls.filter((c) => c.cmd === "approve_pending_file_access");
    expect(decided.map((c) => c.args)).toEqual([
      { conversationId: "c1", permanent: false },
      { conversationId: "c1", permanent: false },
    ]);
  });

  it("applies states through the shell's hooks, selecting where the companion opens something", async () => {
    const { companion, applied } = await connectedClient((call) => {
      if (call.cmd === "create_conversation" || call.cmd === "send_message") return conversation("c2");
      if (call.cmd === "start_detached_process_run" || call.cmd === "continue_process_run") return { run: { id: "r1" } };
      return lists(call);
    });
    await companion.pair();
    await companion.send({ action: "chat.create", title: "New" });
    await companion.send({ action: "chat.send", conversationId: "c2", content: "x" });
    await companion.send({ action: "process.start", processId: "p1" });
    await companion.send({ action: "process.continue", runId: "r1" });
    expect(applied).toEqual(["conversation true", "conversation false", "run true", "run false"]);
  });

  it("forwards live updates to a paired companion in order", async () => {
    const { bridge, client, companion } = await connectedClient(lists);
    bridge.emit("agent-progress", { conversationId: "c1" });
    await client.settled();
    expect(await companion.answers()).toEqual([]);
    await companion.pair();
    bridge.emit("process-run-progress", { runId: "r1" });
    await client.settled();
    expect((await companion.answers()).map((a) => [a.type, a.payload.source])).toEqual([
      ["progress.event", "process"],
      ["process.update", undefined],
      ["approvals.update", undefined],
    ]);
  });
});

describe("companion service addresses", () => {
  it("are the origins the window's content security policy allows", () => {
    const config = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../src/shell/app_config.hpp"), "utf8");
    const origin = (name: string) => config.match(new RegExp(`${name} = "([^"]+)"`))?.[1];
    expect(origin("kServiceOriginHttps")).toBe(VARREL_RELAY_URL);
    expect(origin("kServiceOriginWss")).toBe(VARREL_RELAY_URL.replace("https:", "wss:"));
    expect(origin("kCompanionSiteOrigin")).toBe(VARREL_COMPANION_URL);
  });
});

describe("companion room items", () => {
  it("pages with clamped offsets and limits", () => {
    const items = Array.from({ length: 60 }, (_, i) => i);
    const cases: [unknown, unknown, object][] = [
      [-3, 500, { offset: 0, limit: 50, total: 60, hasMore: true, nextOffset: 50 }],
      ["x", null, { offset: 0, limit: 20, total: 60, hasMore: true, nextOffset: 20 }],
      [50, 0, { offset: 50, limit: 1, total: 60, hasMore: true, nextOffset: 51 }],
      [40.7, 20, { offset: 40, limit: 20, total: 60, hasMore: false, nextOffset: null }],
    ];
    for (const [offset, limit, page] of cases) expect(pageItems(items, offset, limit).page).toEqual(page);
    expect(pageItems(items, 55, 50).items).toEqual([55, 56, 57, 58, 59]);
  });

  it("describes chat and process approvals and sorts them newest first", () => {
    const file = chatApprovalItem(conversation("c1", { id: "a", capabilityKind: "internal", effect: "file_access", createdAt: "2" }));
    const other = chatApprovalItem({ conversation: { id: "c2", title: "" }, pendingCapabilityApproval: { id: "b", capabilityKind: "mcp", createdAt: "3" } });
    expect([file?.kind, other?.kind, other?.title]).toEqual(["chat_file", "chat_capability", "Chat approval"]);
    const gate = processApprovalItems({
      run: { id: "r1", processTitle: "", updatedAt: "1" },
      waitingManualGate: { nodeId: "g", nodeLabel: "Review", note: null, branches: [] },
    });
    expect(gate).toEqual([
      {
        id: "r1:g",
        kind: "process_manual_gate",
        title: "Review",
        summary: "Choose the next branch for Review.",
        effect: "manual_gate",
        warnings: [],
        runId: "r1",
        gateNodeId: "g",
        branches: [],
        createdAt: "1",
      },
    ]);
    expect(sortApprovals([gate[0], file, other, { id: "none" }]).map((i) => i.id)).toEqual(["b", "a", "r1:g", "none"]);
  });

  it("normalises codes as the page does", () => {
    expect(["a b9", "abc9", " ab-c9x "].map(normalizeVarrelCode)).toEqual(["AB9", "ABC9", "ABC9"]);
  });
});
