// The rule both relay clients follow for their socket address: "https:"
// becomes "wss:" and "http:" becomes "ws:"; anything but WSS is refused.

/** `url` on the WSS scheme, or the `refusal` text thrown. */
export function secureSocketUrl(url: URL, refusal: string): URL {
  if (url.protocol === "https:") url.protocol = "wss:";
  else if (url.protocol === "http:") url.protocol = "ws:";
  if (url.protocol !== "wss:") throw new Error(refusal);
  return url;
}
