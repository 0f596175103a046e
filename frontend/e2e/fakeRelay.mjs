// A stand-in for the companion relay service on 127.0.0.1: HTTPS and WSS
// under a certificate for the release host, made by openssl for this run,
// reached by the pages of a browser context through a proxy of its own.
// It creates rooms, admits the desktop's socket after checking its role,
// room and subprotocols, records what both sides send and relays the
// desktop's frames to a scripted companion, which encrypts its requests with
// the room key as the phone would. On "/api/trigger/connect" it admits the
// remote trigger sockets of the client ids a test registers, sends them
// deliveries and records their acknowledgements.
import { execFileSync } from "node:child_process";
import { X509Certificate, createHash, randomBytes, webcrypto } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer as createPlainServer } from "node:http";
import { createServer } from "node:https";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

const SERVICE = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "src", "stores", "varrelService.json"), "utf8"),
);
export const RELAY_HOST = new URL(SERVICE.relayOrigin).hostname;
export const VARREL_AUTH_PREFIX = SERVICE.authPrefix;
export const COMPANION_ORIGIN = SERVICE.companionOrigin;
const SUBPROTOCOL = "morvane.varrel.v1";
const TRIGGER_SUBPROTOCOL = "morvane.trigger.v1";
const AUTH_PROTOCOL = "morvane.auth.";
const WAIT_MS = 30000;

let certificate = null;
/**
 * One certificate for the release host, made by openssl once for the run and
 * shared by every relay of the run; the browser trusts its key (`spki`).
 */
export function relayCertificate() {
  if (certificate) return certificate;
  const folder = mkdtempSync(join(tmpdir(), "morvane-e2e-relay-"));
  try {
    const keyFile = join(folder, "key.pem");
    const certFile = join(folder, "cert.pem");
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", keyFile, "-out", certFile, "-days", "1", "-subj", `/CN=${RELAY_HOST}`,
      "-addext", `subjectAltName=DNS:${RELAY_HOST}`,
    ], { stdio: "ignore" });
    const cert = readFileSync(certFile);
    const spkiDer = new X509Certificate(cert).publicKey.export({ type: "spki", format: "der" });
    certificate = { key: readFileSync(keyFile), cert, spki: createHash("sha256").update(spkiDer).digest("base64") };
    return certificate;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

export const base64url = (bytes) => Buffer.from(bytes).toString("base64url");
export const sha256Hex = (text) => createHash("sha256").update(text, "utf8").digest("hex");

export class FakeRelay {
  constructor() {
    this.server = null;
    this.port = 0;
    // Status the next room requests get instead of a room (null: a room).
    this.roomStatus = null;
    this.roomRequests = [];
    this.upgrades = [];
    // room id -> token
    this.rooms = new Map();
    this.desktop = null;
    this.desktopFrames = [];
    this.frameHandlers = new Set();
    // client id -> API token, sockets and acknowledgements of remote triggers
    this.triggerClients = new Map();
    this.triggerSockets = new Map();
    this.triggerFrames = [];
    this.triggerCloses = [];
  }

  async start() {
    const { key, cert } = relayCertificate();
    this.server = createServer({ key, cert }, (req, res) => this.onRequest(req, res));
    this.sockets = new WebSocketServer({
      noServer: true,
      handleProtocols: (protocols) =>
        protocols.has(SUBPROTOCOL) ? SUBPROTOCOL : protocols.has(TRIGGER_SUBPROTOCOL) ? TRIGGER_SUBPROTOCOL : false,
    });
    this.server.on("upgrade", (req, socket, head) => this.onUpgrade(req, socket, head));
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.port = this.server.address().port;
    // The page's way to the release host: a proxy of its browser context
    // that tunnels only that host's HTTPS to this relay.
    this.tunnels = new Set();
    this.proxy = createPlainServer((req, res) => res.writeHead(403).end());
    this.proxy.on("connect", (req, client, head) => {
      if (req.url !== `${RELAY_HOST}:443`) {
        client.end("HTTP/1.1 403 Forbidden\r\n\r\n");
        return;
      }
      const upstream = connect(this.port, "127.0.0.1", () => {
        client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
        upstream.write(head);
        upstream.pipe(client);
        client.pipe(upstream);
      });
      for (const socket of [client, upstream]) {
        this.tunnels.add(socket);
        socket.on("error", () => socket.destroy());
        socket.on("close", () => {
          this.tunnels.delete(socket);
          (socket === client ? upstream : client).destroy();
        });
      }
    });
    await new Promise((resolve) => this.proxy.listen(0, "127.0.0.1", resolve));
  }

  /** The options of a browser context whose pages reach the release host here. */
  contextOptions() {
    // Loopback (the app, the program's fakes) goes straight.
    return { proxy: { server: `http://127.0.0.1:${this.proxy.address().port}`, bypass: "127.0.0.1,localhost,[::1]" } };
  }

  async stop() {
    this.desktop?.terminate();
    for (const ws of this.triggerSockets.values()) ws.terminate();
    for (const client of this.sockets?.clients ?? []) client.terminate();
    for (const socket of this.tunnels ?? []) socket.destroy();
    if (this.proxy) await new Promise((resolve) => this.proxy.close(resolve));
    if (this.server) await new Promise((resolve) => this.server.close(resolve));
  }

  cors(res) {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", "Content-Type, X-Morvane-Varrel-Room-Token");
  }

  onRequest(req, res) {
    this.cors(res);
    if (req.method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    const url = new URL(req.url ?? "/", `https://${RELAY_HOST}`);
    if (req.method !== "POST" || url.pathname !== "/api/varrel/rooms") {
      res.writeHead(404).end();
      return;
    }
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      this.roomRequests.push({ headers: { ...req.headers }, body });
      if (this.roomStatus !== null) {
        res.writeHead(this.roomStatus, { "Content-Type": "application/json" }).end('{"error":"unavailable"}');
        return;
      }
      let asked = "";
      try {
        asked = JSON.parse(body).room_id ?? "";
      } catch {
        res.writeHead(400).end();
        return;
      }
      const roomId = asked && this.rooms.has(asked) ? asked : `room_${randomBytes(8).toString("hex")}`;
      const token = base64url(randomBytes(32));
      this.rooms.set(roomId, token);
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ room_id: roomId, room_token: token }));
    });
  }

  onUpgrade(req, socket, head) {
    const url = new URL(req.url ?? "/", `https://${RELAY_HOST}`);
    const protocols = String(req.headers["sec-websocket-protocol"] ?? "").split(",").map((p) => p.trim()).filter(Boolean);
    if (url.pathname === "/api/trigger/connect") {
      this.onTriggerUpgrade(req, socket, head, url, protocols);
      return;
    }
    const token = this.rooms.get(url.searchParams.get("room_id") ?? "");
    const addressed = url.pathname === "/api/varrel/connect" && url.searchParams.get("role") === "desktop";
    if (!this.admits(req, socket, protocols, addressed, SUBPROTOCOL, token)) return;
    this.sockets.handleUpgrade(req, socket, head, (ws) => {
      this.desktop = ws;
      ws.on("message", (data) => {
        const text = data.toString("utf8");
        this.desktopFrames.push(text);
        for (const handler of this.frameHandlers) handler(text);
      });
      ws.on("close", () => {
        if (this.desktop === ws) this.desktop = null;
      });
    });
  }

  /**
   * Records an upgrade and refuses it unless it is `addressed` right and its
   * subprotocols carry `subprotocol` and the auth form of `token`.
   */
  admits(req, socket, protocols, addressed, subprotocol, token) {
    const accepted =
      addressed &&
      token !== undefined &&
      protocols.includes(subprotocol) &&
      protocols.includes(AUTH_PROTOCOL + base64url(Buffer.from(token, "utf8")));
    this.upgrades.push({ url: req.url, protocols, accepted });
    if (!accepted) socket.end("HTTP/1.1 401 Unauthorized\r\n\r\n");
    return accepted;
  }

  onTriggerUpgrade(req, socket, head, url, protocols) {
    const clientId = url.searchParams.get("client_id") ?? "";
    if (!this.admits(req, socket, protocols, true, TRIGGER_SUBPROTOCOL, this.triggerClients.get(clientId))) return;
    this.sockets.handleUpgrade(req, socket, head, (ws) => {
      this.triggerSockets.get(clientId)?.terminate();
      this.triggerSockets.set(clientId, ws);
      ws.on("message", (data) => this.triggerFrames.push({ clientId, text: data.toString("utf8") }));
      ws.on("close", () => {
        this.triggerCloses.push(clientId);
        if (this.triggerSockets.get(clientId) === ws) this.triggerSockets.delete(clientId);
      });
    });
  }

  /** Admits remote trigger sockets of `clientId` that authenticate with `token`. */
  allowTriggerClient(clientId, token) {
    this.triggerClients.set(clientId, token);
  }

  /** Sends a delivery (an object as JSON, a text as it is) to the socket of `clientId`. */
  deliver(clientId, delivery) {
    const ws = this.triggerSockets.get(clientId);
    if (!ws) throw new Error(`no remote trigger socket of ${clientId} is open`);
    ws.send(typeof delivery === "string" ? delivery : JSON.stringify(delivery));
  }

  /** The acknowledgements received so far, parsed, from `clientId`. */
  triggerAcks(clientId) {
    return this.triggerFrames.filter((f) => f.clientId === clientId).map((f) => JSON.parse(f.text));
  }

  /** Closes the desktop's socket as the service would on a restart. */
  closeDesktop() {
    this.desktop?.close(1012, "restart");
  }

  /** Relays a frame to the desktop. */
  toDesktop(text) {
    if (!this.desktop) throw new Error("no desktop socket is open");
    this.desktop.send(text);
  }
}

/** The phone's side: encrypts requests with the room key and reads the desktop's answers. */
export class FakeCompanion {
  constructor(relay, room, clientId = "phone-1") {
    this.relay = relay;
    this.room = room;
    this.clientId = clientId;
    this.frames = [];
    this.cursor = 0;
    this.keyPromise = webcrypto.subtle.importKey("raw", Buffer.from(room.key, "base64url"), "AES-GCM", false, [
      "encrypt",
      "decrypt",
    ]);
    this.handler = (text) => void this.receive(text);
    this.pending = Promise.resolve();
    relay.frameHandlers.add(this.handler);
  }

  detach() {
    this.relay.frameHandlers.delete(this.handler);
  }

  receive(text) {
    this.pending = this.pending.then(async () => {
      const envelope = JSON.parse(text);
      const payload = await this.decrypt(envelope.data);
      this.frames.push({ envelope, type: envelope.type, payload });
    });
  }

  async encrypt(payload) {
    const iv = webcrypto.getRandomValues(new Uint8Array(12));
    const sealed = await webcrypto.subtle.encrypt({ name: "AES-GCM", iv }, await this.keyPromise, Buffer.from(JSON.stringify(payload)));
    return { alg: "AES-GCM-256", iv: base64url(iv), ciphertext: base64url(new Uint8Array(sealed)) };
  }

  async decrypt(data) {
    const plain = await webcrypto.subtle.decrypt(
      { name: "AES-GCM", iv: Buffer.from(data.iv, "base64url") },
      await this.keyPromise,
      Buffer.from(data.ciphertext, "base64url"),
    );
    return JSON.parse(Buffer.from(plain).toString("utf8"));
  }

  /** Sends one request; `over` replaces envelope members (id, created_at, client_id, data). */
  async send(payload, over = {}) {
    const envelope = {
      id: `req_${randomBytes(9).toString("base64url")}`,
      room_id: this.room.roomId,
      from: "varrel",
      to: "desktop",
      type: "request",
      client_id: this.clientId,
      created_at: new Date().toISOString(),
      data: await this.encrypt(payload),
      ...over,
    };
    this.relay.toDesktop(JSON.stringify(envelope));
    return envelope;
  }

  /** The next answer not yet read; fails after the wait. */
  async next(what = "the next answer") {
    const deadline = Date.now() + WAIT_MS;
    while (Date.now() < deadline) {
      await this.pending;
      if (this.cursor < this.frames.length) return this.frames[this.cursor++];
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  /** Reads answers up to and including the first of `type`. */
  async until(type) {
    const seen = [];
    for (;;) {
      const frame = await this.next(`"${type}"`);
      seen.push(frame);
      if (frame.type === type) return { frame, seen };
      if (frame.type === "error") throw new Error(`"error" ${frame.payload.message} while waiting for "${type}"`);
    }
  }

  /** Skips what arrived so far. */
  async drain(ms = 300) {
    await new Promise((r) => setTimeout(r, ms));
    await this.pending;
    this.cursor = this.frames.length;
  }
}
