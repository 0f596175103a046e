import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installRecordingBridge, type RecordedCall } from "./fakeBridge";
import { FakeSocket } from "./fakeSocket";
import {
  REFRESH_MS,
  RemoteTriggerRelay,
  TRIGGER_RELAY_NEEDS_WSS,
  triggerSocketUrl,
} from "../../src/stores/remoteTriggerRelay";

const TOKEN = "api-token-of-at-least-thirty-two-characters";

const live = () => FakeSocket.all.filter((s) => !s.closed);

function remote(id: string, config: Record<string, unknown>, enabled = true) {
  return { id, name: id, kind: "remote", enabled, config: { process: "invoices", apiToken: TOKEN, ...config } };
}

/** A relay over a bridge whose list_triggers answers `triggers` (changeable) and whose deliveries `answer`. */
function setup(triggers: unknown[], answer: (call: RecordedCall) => unknown = () => [], random = () => 0.5) {
  const state = { triggers };
  const bridge = installRecordingBridge((call) => (call.cmd === "list_triggers" ? state.triggers : answer(call)));
  const relay = new RemoteTriggerRelay({ WebSocket: FakeSocket as unknown as typeof WebSocket, random });
  const deliveries = () => bridge.calls.filter((c) => c.cmd === "handle_remote_trigger").map((c) => c.args.input);
  return { state, bridge, relay, deliveries };
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
});
afterEach(() => {
  vi.useRealTimers();
});

describe("remote trigger relay sockets", () => {
  it("opens one socket per relay and client id, with both subprotocols, on the default relay", async () => {
    const { relay } = setup([
      remote("a", { clientId: "desktop_a" }),
      remote("b", { clientId: "desktop_a", process: "other" }),
      remote("c", { clientId: "desktop_b", relayUrl: "https://relay.test/api/trigger/connect" }),
      remote("off", { clientId: "desktop_c" }, false),
      remote("no-client", {}),
      { id: "i", kind: "interval", enabled: true, config: { clientId: "desktop_d", apiToken: TOKEN } },
    ]);
    await relay.start();
    expect(FakeSocket.all.map((s) => s.url)).toEqual([
      "wss://services.morvane.app/api/trigger/connect?client_id=desktop_a",
      "wss://relay.test/api/trigger/connect?client_id=desktop_b",
    ]);
    expect(FakeSocket.all[0].protocols).toEqual([
      "morvane.trigger.v1",
      `morvane.auth.${Buffer.from(TOKEN, "utf8").toString("base64url")}`,
    ]);
    relay.stop();
    expect(live()).toEqual([]);
  });

  it("replaces a socket whose API token changed and closes one no longer wanted at the next refresh", async () => {
    const { state, relay, bridge } = setup([remote("a", { clientId: "desktop_a" })]);
    await relay.start();
    const first = FakeSocket.all[0];
    first.open();
    state.triggers = [remote("a", { clientId: "desktop_a", apiToken: `${TOKEN}-2` })];
    await vi.advanceTimersByTimeAsync(REFRESH_MS);
    expect(first.closed).toBe(true);
    expect(live().map((s) => s.protocols[1])).toEqual([`morvane.auth.${Buffer.from(`${TOKEN}-2`).toString("base64url")}`]);

    state.triggers = [remote("a", { clientId: "desktop_a", apiToken: `${TOKEN}-2` }, false)];
    await vi.advanceTimersByTimeAsync(REFRESH_MS);
    expect(live()).toEqual([]);
    // A replaced or closed socket never reconnects.
    await vi.advanceTimersByTimeAsync(60000);
    expect(FakeSocket.all).toHaveLength(2);

    relay.stop();
    const lists = bridge.calls.filter((c) => c.cmd === "list_triggers").length;
    await vi.advanceTimersByTimeAsync(3 * REFRESH_MS);
    expect(bridge.calls.filter((c) => c.cmd === "list_triggers")).toHaveLength(lists);
  });

  it.each([
    [0, 0.8],
    [0.5, 1],
    [0.999999, 1.2],
  ])("reconnects after 2, 4, 8, 16, 30, 30 s times the random factor (random %s)", async (random, factor) => {
    const { relay } = setup([remote("a", { clientId: "desktop_a" })], () => [], () => random);
    await relay.start();
    for (const base of [2000, 4000, 8000, 16000, 30000, 30000]) {
      const delay = Math.round(base * (0.8 + 0.4 * random));
      expect(Math.abs(delay - base * factor)).toBeLessThanOrEqual(1);
      const count = FakeSocket.all.length;
      FakeSocket.all[count - 1].drop();
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(FakeSocket.all).toHaveLength(count);
      await vi.advanceTimersByTimeAsync(1);
      expect(FakeSocket.all).toHaveLength(count + 1);
    }
    // An open socket starts the count again.
    FakeSocket.all.at(-1)!.open();
    FakeSocket.all.at(-1)!.drop();
    await vi.advanceTimersByTimeAsync(Math.round(2000 * (0.8 + 0.4 * random)));
    expect(FakeSocket.all).toHaveLength(8);
    relay.stop();
  });

  it("refuses a relay that is not WSS without failing the start, and connects nothing after it", async () => {
    expect(triggerSocketUrl("https://relay.test/path?x=1", "c 1")).toBe("wss://relay.test/path?x=1&client_id=c+1");
    for (const bad of ["http://x", "ws://x", "ftp://x", "not a url"]) {
      expect(() => triggerSocketUrl(bad, "c")).toThrow(TRIGGER_RELAY_NEEDS_WSS);
    }
    const { state, relay } = setup([
      remote("a", { clientId: "desktop_a", relayUrl: "http://x" }),
      remote("b", { clientId: "desktop_b" }),
    ]);
    await relay.start();
    expect(relay.lastError).toBe(TRIGGER_RELAY_NEEDS_WSS);
    expect(FakeSocket.all).toEqual([]);
    state.triggers = [remote("b", { clientId: "desktop_b" })];
    await vi.advanceTimersByTimeAsync(REFRESH_MS);
    expect(relay.lastError).toBeNull();
    expect(live()).toHaveLength(1);
    relay.stop();
  });
});

describe("remote trigger deliveries", () => {
  async function connected(answer: (call: RecordedCall) => unknown) {
    const parts = setup([remote("a", { clientId: "desktop_a" })], answer);
    await parts.relay.start();
    const socket = FakeSocket.all[0];
    socket.open();
    const send = async (frame: unknown) => {
      socket.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
      await vi.advanceTimersByTimeAsync(0);
    };
    return { ...parts, socket, send };
  }

  it("forwards the body, else the query, as the payload and acknowledges each delivery", async () => {
    const { socket, send, deliveries, relay } = await connected(() => []);
    const base = { process: "invoices", key: "digest" };
    await send({ ...base, id: "d1", body: { n: 1 }, query: { q: "ignored" } });
    await send({ ...base, id: "d2", query: { a: "1" } });
    await send({ ...base, id: "d3" });
    expect(deliveries()).toEqual([
      { process: "invoices", key: "digest", deliveryId: "d1", payload: { n: 1 } },
      { process: "invoices", key: "digest", deliveryId: "d2", payload: { query: { a: "1" } } },
      { process: "invoices", key: "digest", deliveryId: "d3", payload: { query: {} } },
    ]);
    expect(socket.sentJson()).toEqual(
      ["d1", "d2", "d3"].map((id) => ({ type: "ack", event_id: id, status: "processed" })),
    );
    relay.stop();
  });

  it("ignores text that is not a delivery and acknowledges a failure with its first 1000 characters", async () => {
    const long = "é".repeat(1500);
    const { socket, send, deliveries, relay } = await connected(() => {
      throw long;
    });
    await send("not json");
    await send({ id: "d0", process: "invoices" });
    await send([1, 2]);
    expect(deliveries()).toEqual([]);
    expect(socket.sent).toEqual([]);

    await send({ id: "d9", process: "invoices", key: "k" });
    expect(socket.sentJson()).toEqual([{ type: "ack", event_id: "d9", status: "failed", error: "é".repeat(1000) }]);
    // A closed socket gets no acknowledgement, and the queue goes on.
    socket.readyState = 3;
    await send({ id: "d10", process: "invoices", key: "k" });
    expect(deliveries()).toHaveLength(2);
    expect(socket.sent).toHaveLength(1);
    relay.stop();
  });

  it("handles the deliveries of one socket one after another", async () => {
    const gates: Array<() => void> = [];
    const { socket, send, deliveries, relay } = await connected(
      () => new Promise((resolve) => gates.push(() => resolve([]))),
    );
    await send({ id: "d1", process: "p", key: "k" });
    await send({ id: "d2", process: "p", key: "k" });
    expect(deliveries().map((d: any) => d.deliveryId)).toEqual(["d1"]);
    gates.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(deliveries().map((d: any) => d.deliveryId)).toEqual(["d1", "d2"]);
    gates.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(socket.sentJson().map((a) => a.event_id)).toEqual(["d1", "d2"]);
    relay.stop();
  });
});
