// Gives the page `invoke` / `listen` over a WebSocket on 127.0.0.1, carried
// to the headless back end.
import { WebSocketServer } from "ws";

export function startBridgeServer(backend) {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  wss.on("connection", (socket) => {
    const stopEvents = backend.onEvent((event, payload) => {
      if (socket.readyState === socket.OPEN) socket.send(JSON.stringify({ event, payload }));
    });
    socket.on("close", stopEvents);
    socket.on("message", async (data) => {
      let request;
      try {
        request = JSON.parse(String(data));
      } catch {
        return;
      }
      const answer = await backend.call(request.cmd, request.args);
      if (socket.readyState === socket.OPEN) socket.send(JSON.stringify({ id: request.id, ...answer }));
    });
  });
  return new Promise((resolve) => wss.on("listening", () => resolve(wss)));
}

/** The script injected into the page before its own scripts run. */
export function pageBridgeScript(port) {
  return `(() => {
  const socket = new WebSocket("ws://127.0.0.1:${port}");
  const opened = new Promise((resolve, reject) => {
    socket.addEventListener("open", resolve, { once: true });
    socket.addEventListener("error", () => reject(new Error("bridge connection failed")), { once: true });
  });
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  socket.addEventListener("message", (message) => {
    const data = JSON.parse(message.data);
    if (typeof data.event === "string") {
      for (const handler of handlers.get(data.event) ?? []) handler(data.payload);
      return;
    }
    const entry = pending.get(data.id);
    if (!entry) return;
    pending.delete(data.id);
    if (data.ok) entry.resolve(data.value);
    else entry.reject(data.error);
  });
  const window_ = {
    minimize: async () => {},
    toggleMaximize: async () => {},
    isMaximized: async () => false,
    startDragging: async () => {},
    close: async () => {},
    destroy: async () => {},
  };
  window.__morvane = {
    async invoke(cmd, args) {
      await opened;
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        socket.send(JSON.stringify({ id, cmd, args }));
      });
    },
    async listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event)?.delete(handler);
    },
    window: window_,
    openUrl: async () => {},
  };
})();`;
}
