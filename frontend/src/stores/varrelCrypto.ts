// The companion room's cryptography: base64url without padding, SHA-256 in
// lower-case hexadecimal and the AES-GCM-256 payload form of the envelopes.

export const VARREL_ALGORITHM = "AES-GCM-256";
export const UNSUPPORTED_ALGORITHM = "Unsupported Varrel encryption algorithm.";
export const DECRYPT_FAILED = "Varrel request could not be decrypted.";

export interface EncryptedPayload {
  alg: string;
  iv: string;
  ciphertext: string;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

export function base64UrlEncode(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** Accepts missing padding; throws on characters outside the alphabet. */
export function base64UrlDecode(text: string): Uint8Array<ArrayBuffer> {
  const standard = text.replace(/-/g, "+").replace(/_/g, "/");
  const binary = atob(standard + "=".repeat((4 - (standard.length % 4)) % 4));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function utf8Base64Url(text: string): string {
  return base64UrlEncode(encoder.encode(text));
}

export function randomBytes(crypto: Crypto, count: number): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(count));
}

export async function sha256Hex(crypto: Crypto, text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", encoder.encode(text)));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function importRoomKey(crypto: Crypto, key: string): Promise<CryptoKey> {
  return crypto.subtle.importKey("raw", base64UrlDecode(key), "AES-GCM", false, ["encrypt", "decrypt"]);
}

export async function encryptPayload(crypto: Crypto, key: CryptoKey, payload: unknown): Promise<EncryptedPayload> {
  const iv = randomBytes(crypto, 12);
  const plain = encoder.encode(JSON.stringify(payload ?? {}));
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, plain));
  return { alg: VARREL_ALGORITHM, iv: base64UrlEncode(iv), ciphertext: base64UrlEncode(sealed) };
}

export async function decryptPayload(crypto: Crypto, key: CryptoKey, data: unknown): Promise<any> {
  const sealed = data as Partial<EncryptedPayload> | null;
  if (!sealed || typeof sealed !== "object" || sealed.alg !== VARREL_ALGORITHM) throw new Error(UNSUPPORTED_ALGORITHM);
  let plain: ArrayBuffer;
  try {
    const iv = base64UrlDecode(String(sealed.iv ?? ""));
    plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv }, key, base64UrlDecode(String(sealed.ciphertext ?? "")));
  } catch {
    throw new Error(DECRYPT_FAILED);
  }
  try {
    return JSON.parse(decoder.decode(plain));
  } catch {
    throw new Error(DECRYPT_FAILED);
  }
}
