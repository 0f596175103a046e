import { ASSET_URL_PREFIX, openUrl } from "../bridge";

export const UNSAFE_EXTERNAL_URL = "Refusing to open an unsafe external URL.";
const MAX_URL_LENGTH = 8192;

function isLoopbackHost(hostname: string): boolean {
  if (hostname === "localhost" || hostname === "::1" || hostname === "[::1]") return true;
  const parts = hostname.split(".");
  if (parts.length < 2 || parts[0] !== "127") return false;
  return parts.every((part) => /^[0-9]{1,3}$/.test(part) && Number(part) <= 255);
}

function hasAddress(pathname: string): boolean {
  let decoded = pathname;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return false;
  }
  return decoded.trim().length > 0;
}

/** The normalised URL when it is safe to hand to the system's opener, else null. */
export function safeExternalUrl(text: string | null | undefined): string | null {
  if (typeof text !== "string") return null;
  const trimmed = text.trim();
  if (trimmed.length === 0 || trimmed.length > MAX_URL_LENGTH) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.username !== "" || url.password !== "") return null;
  switch (url.protocol) {
    case "https:":
      return url.hostname ? url.href : null;
    case "http:":
      return isLoopbackHost(url.hostname) ? url.href : null;
    case "mailto:":
      return hasAddress(url.pathname) ? url.href : null;
    default:
      return null;
  }
}

export async function openExternalUrl(text: string): Promise<void> {
  const url = safeExternalUrl(text);
  if (url === null) throw new Error(UNSAFE_EXTERNAL_URL);
  await openUrl(url);
}

/** The address under which the window shell serves a local file the user picked. */
export function toAssetUrl(path: string): string {
  return ASSET_URL_PREFIX + encodeURIComponent(path);
}
