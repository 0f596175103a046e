// What both relay clients do alike with their sockets.

/**
 * `url` on the WSS scheme: "https:" becomes "wss:" and "http:" becomes
 * "ws:"; anything but WSS is refused with the `refusal` text.
 */
export function secureSocketUrl(url: URL, refusal: string): URL {
  if (url.protocol === "https:") url.protocol = "wss:";
  else if (url.protocol === "http:") url.protocol = "ws:";
  if (url.protocol !== "wss:") throw new Error(refusal);
  return url;
}

/** Closes a socket after detaching its handlers, so that its close reconnects nothing. */
export function closeDetached(socket: WebSocket | null): void {
  if (!socket) return;
  socket.onopen = socket.onclose = socket.onerror = socket.onmessage = null;
  socket.close();
}
