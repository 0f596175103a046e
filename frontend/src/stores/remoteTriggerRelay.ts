import * as api from "../shell/api";
import { errorText } from "../shell/errorText";
import service from "./varrelService.json";
import { closeDetached, secureSocketUrl } from "./relaySocket";
import { utf8Base64Url } from "./varrelCrypto";

// The window's side of remote triggers: one relay socket per enabled remote
// trigger configuration (relay and client id), each delivery handed to the
// back end and acknowledged on the socket it came from.

export const TRIGGER_CONNECT_PATH = "/api/trigger/connect";
export const DEFAULT_TRIGGER_RELAY_URL = new URL(TRIGGER_CONNECT_PATH, service.relayOrigin).toString();
export const TRIGGER_SUBPROTOCOL = "morvane.trigger.v1";
export const AUTH_SUBPROTOCOL_PREFIX = "morvane.auth.";
export const TRIGGER_RELAY_NEEDS_WSS = "Remote trigger relay URL must use WSS.";
export const REFRESH_MS = 30000;
export const MAX_ACK_ERROR_CHARS = 1000;
const MAX_RECONNECT_MS = 30000;

export interface RemoteTriggerRelayOptions {
  WebSocket?: typeof WebSocket;
  // In [0, 1), as Math.random.
  random?: () => number;
}

interface RelayConfig {
  key: string;
  relayUrl: string;
  clientId: string;
  apiToken: string;
}

interface Connection {
  key: string;
  url: string;
  apiToken: string;
  socket: WebSocket | null;
  timer: ReturnType<typeof setTimeout> | null;
  generation: number;
  attempts: number;
  // Deliveries of one socket are handled one after another.
  queue: Promise<void>;
}

/** The wait before reconnecting after `attempts` failures in a row (1 and more). */
export function reconnectDelay(attempts: number, random: () => number = Math.random): number {
  const base = Math.min(MAX_RECONNECT_MS, 1000 * 2 ** Math.min(attempts, 5));
  return Math.round(base * (0.8 + 0.4 * random()));
}

/** The socket address of a relay for a client id; only WSS is accepted. */
export function triggerSocketUrl(relayUrl: string, clientId: string): string {
  let parsed: URL;
  try {
    parsed = new URL(relayUrl);
  } catch {
    throw new Error(TRIGGER_RELAY_NEEDS_WSS);
  }
  const url = secureSocketUrl(parsed, TRIGGER_RELAY_NEEDS_WSS);
  url.searchParams.set("client_id", clientId);
  return url.toString();
}

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

/** The relay configurations of the enabled remote triggers, the first of each key kept. */
function relayConfigs(triggers: unknown): RelayConfig[] {
  const out: RelayConfig[] = [];
  const seen = new Set<string>();
  for (const trigger of Array.isArray(triggers) ? triggers : []) {
    if (!trigger || trigger.enabled !== true || trigger.kind !== "remote") continue;
    const config = trigger.config ?? {};
    const clientId = text(config.clientId);
    const apiToken = text(config.apiToken);
    if (!clientId || !apiToken) continue;
    const relayUrl = text(config.relayUrl) ?? DEFAULT_TRIGGER_RELAY_URL;
    const key = `${relayUrl}|${clientId}`;
    // Two tokens for one socket would replace it at every refresh.
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ key, relayUrl, clientId, apiToken });
  }
  return out;
}

/** The first `limit` characters (code points), never half of one. */
function firstChars(value: string, limit: number): string {
  const chars = Array.from(value);
  return chars.length <= limit ? value : chars.slice(0, limit).join("");
}

export class RemoteTriggerRelay {
  /** The last refresh's failure, or null. */
  lastError: string | null = null;

  private readonly Socket: typeof WebSocket;
  private readonly random: () => number;
  private running = false;
  private generation = 0;
  private wanted = new Set<string>();
  private readonly records = new Map<string, Connection>();
  private refreshing: Promise<void> | null = null;
  private interval: ReturnType<typeof setInterval> | null = null;

  constructor(options: RemoteTriggerRelayOptions = {}) {
    this.Socket = options.WebSocket ?? globalThis.WebSocket;
    this.random = options.random ?? Math.random;
  }

  /**
   * Connects the enabled remote triggers and refreshes them every 30 s. A
   * failed refresh is kept in `lastError` and does not fail the start: one
   * trigger's bad relay must not keep the window from starting.
   */
  async start(): Promise<void> {
    if (this.running) return this.refreshing?.catch(() => undefined);
    this.running = true;
    this.generation += 1;
    this.interval = setInterval(() => void this.refreshRemoteRelays().catch(() => undefined), REFRESH_MS);
    await this.refreshRemoteRelays().catch(() => undefined);
  }

  stop(): void {
    this.running = false;
    this.generation += 1;
    this.refreshing = null;
    if (this.interval !== null) clearInterval(this.interval);
    this.interval = null;
    this.wanted.clear();
    for (const record of [...this.records.values()]) this.closeRecord(record);
  }

  /** One refresh at a time: a call during one answers the same. */
  refreshRemoteRelays(): Promise<void> {
    if (!this.running) return Promise.resolve();
    if (!this.refreshing) {
      const refresh: Promise<void> = this.refresh().then(
        () => {
          if (this.refreshing === refresh) this.refreshing = null;
        },
        (error) => {
          if (this.refreshing === refresh) this.refreshing = null;
          this.lastError = errorText(error);
          throw error;
        },
      );
      this.refreshing = refresh;
    }
    return this.refreshing;
  }

  private async refresh(): Promise<void> {
    const generation = this.generation;
    const triggers = await api.listTriggers();
    if (!this.running || generation !== this.generation) return;
    const configs = relayConfigs(triggers);
    this.wanted = new Set(configs.map((config) => config.key));
    for (const config of configs) {
      const existing = this.records.get(config.key);
      if (existing && existing.apiToken === config.apiToken) continue;
      // Refused before anything changes, so that the next refresh tries again.
      const url = triggerSocketUrl(config.relayUrl, config.clientId);
      if (existing) this.closeRecord(existing);
      const record: Connection = {
        key: config.key,
        url,
        apiToken: config.apiToken,
        socket: null,
        timer: null,
        generation,
        attempts: 0,
        queue: Promise.resolve(),
      };
      this.records.set(config.key, record);
      this.open(record);
    }
    for (const record of [...this.records.values()]) {
      if (!this.wanted.has(record.key)) this.closeRecord(record);
    }
    this.lastError = null;
  }

  private current(record: Connection): boolean {
    return (
      this.running &&
      record.generation === this.generation &&
      this.wanted.has(record.key) &&
      this.records.get(record.key) === record
    );
  }

  private open(record: Connection): void {
    if (!this.current(record)) return;
    let socket: WebSocket;
    try {
      socket = new this.Socket(record.url, [TRIGGER_SUBPROTOCOL, AUTH_SUBPROTOCOL_PREFIX + utf8Base64Url(record.apiToken)]);
    } catch {
      this.retry(record);
      return;
    }
    record.socket = socket;
    socket.onopen = () => {
      if (record.socket === socket) record.attempts = 0;
    };
    socket.onerror = () => socket.close();
    socket.onclose = () => {
      if (record.socket !== socket || !this.current(record)) return;
      record.socket = null;
      this.retry(record);
    };
    socket.onmessage = (event) => {
      if (record.socket !== socket || typeof event.data !== "string") return;
      const frame = event.data;
      record.queue = record.queue.then(() => this.deliver(socket, frame)).catch(() => undefined);
    };
  }

  private retry(record: Connection): void {
    record.attempts += 1;
    record.timer = setTimeout(() => {
      record.timer = null;
      this.open(record);
    }, reconnectDelay(record.attempts, this.random));
  }

  private closeRecord(record: Connection): void {
    if (record.timer !== null) clearTimeout(record.timer);
    record.timer = null;
    const socket = record.socket;
    record.socket = null;
    closeDetached(socket);
    if (this.records.get(record.key) === record) this.records.delete(record.key);
  }

  private async deliver(socket: WebSocket, frame: string): Promise<void> {
    let delivery: any;
    try {
      delivery = JSON.parse(frame);
    } catch {
      return;
    }
    if (!delivery || typeof delivery !== "object" || Array.isArray(delivery)) return;
    const { id, process, key } = delivery;
    if (id == null || process == null || key == null) return;
    const payload = delivery.body != null ? delivery.body : { query: delivery.query ?? {} };
    let ack: Record<string, unknown>;
    try {
      await api.handleRemoteTrigger({ process, key, deliveryId: id, payload });
      ack = { type: "ack", event_id: id, status: "processed" };
    } catch (error) {
      ack = { type: "ack", event_id: id, status: "failed", error: firstChars(errorText(error), MAX_ACK_ERROR_CHARS) };
    }
    if (socket.readyState === this.Socket.OPEN) socket.send(JSON.stringify(ack));
  }
}
