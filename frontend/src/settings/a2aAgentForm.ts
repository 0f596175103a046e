// The form of a remote A2A agent: its defaults, its checks and the record
// that `save_a2a_agent` receives. Every header is kept as a secret.

type Json = any;

export const A2A_EMPTY_LIST = "No remote agents yet. Click 'Add agent' to register one.";
export const A2A_AGENT_REGISTERED = "A2A agent registered.";
export const A2A_AGENT_UPDATED = "A2A agent updated.";
export const A2A_AGENT_REMOVED = "A2A agent removed.";
export const A2A_SECRET_PLACEHOLDER = "Configured secret — enter to replace";
export const A2A_VALUE_PLACEHOLDER = "Bearer token or API key";
export const A2A_PROTOCOL = "A2A 1.0 · JSON-RPC";

export const A2A_NAME_REQUIRED = "Agent name is required.";
export const A2A_URL_REQUIRED = "Agent Card URL is required.";
export const A2A_URL_INVALID = "Enter a valid Agent Card URL.";
export const A2A_URL_NEEDS_HTTPS = "Agent Card URL must use HTTPS, except for loopback development agents.";
// The stored bounds: a time-out below 5 seconds would be refused on save.
export const A2A_TIMEOUT_RANGE = "Timeout must be between 5 and 86400 seconds.";
export const A2A_POLLING_RANGE = "Polling interval must be between 1 and 300 seconds.";
export const A2A_HEADERS_UNIQUE = "Custom header names must be unique.";
export const A2A_HEADER_NEEDS_NAME = "Each configured header needs a name.";

export interface A2aHeaderRow {
  name: string;
  value: string;
  configured: boolean;
}

export interface A2aAgentForm {
  id: string | null;
  name: string;
  description: string;
  cardUrl: string;
  timeoutSeconds: number | string;
  pollingIntervalSeconds: number | string;
  headers: A2aHeaderRow[];
  enabled: boolean;
}

export function newA2aForm(): A2aAgentForm {
  return {
    id: null,
    name: "",
    description: "",
    cardUrl: "",
    timeoutSeconds: 300,
    pollingIntervalSeconds: 1,
    headers: [],
    enabled: true,
  };
}

/** An agent's record in the form; stored header values are never loaded. */
export function a2aFormFromRecord(agent: Json): A2aAgentForm {
  return {
    id: agent.id,
    name: agent.name ?? "",
    description: agent.description ?? "",
    cardUrl: agent.cardUrl ?? "",
    timeoutSeconds: agent.timeoutSeconds ?? 300,
    pollingIntervalSeconds: agent.pollingIntervalSeconds ?? 1,
    headers: (agent.headers ?? []).map((h: Json) => ({ name: h.name, value: "", configured: !!h.configured })),
    enabled: agent.enabled !== false,
  };
}

function wholeIn(value: number | string, low: number, high: number): boolean {
  const n = typeof value === "number" ? value : Number(String(value).trim());
  return String(value).trim() !== "" && Number.isInteger(n) && n >= low && n <= high;
}

const LOOPBACK = new Set(["localhost", "127.0.0.1", "[::1]"]);

/** The first broken rule's text, or null. */
export function validateA2aForm(form: A2aAgentForm): string | null {
  if (!form.name.trim()) return A2A_NAME_REQUIRED;
  const text = form.cardUrl.trim();
  if (!text) return A2A_URL_REQUIRED;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return A2A_URL_INVALID;
  }
  const loopbackHttp = url.protocol === "http:" && LOOPBACK.has(url.hostname.toLowerCase());
  if (url.protocol !== "https:" && !loopbackHttp) return A2A_URL_NEEDS_HTTPS;
  if (!wholeIn(form.timeoutSeconds, 5, 86400)) return A2A_TIMEOUT_RANGE;
  if (!wholeIn(form.pollingIntervalSeconds, 1, 300)) return A2A_POLLING_RANGE;
  const seen = new Set<string>();
  for (const header of form.headers) {
    const name = header.name.trim();
    if (!name) {
      if (header.value.trim() || header.configured) return A2A_HEADER_NEEDS_NAME;
      continue;
    }
    const key = name.toLowerCase();
    if (seen.has(key)) return A2A_HEADERS_UNIQUE;
    seen.add(key);
  }
  return null;
}

/** The `config` of `save_a2a_agent`. */
export function a2aRecord(form: A2aAgentForm): Json {
  const description = form.description.trim();
  return {
    id: form.id,
    name: form.name.trim(),
    description: description || null,
    cardUrl: form.cardUrl.trim(),
    timeoutSeconds: Number(form.timeoutSeconds),
    pollingIntervalSeconds: Number(form.pollingIntervalSeconds),
    headers: form.headers
      .filter((h) => h.name.trim())
      .map((h) => ({ name: h.name.trim(), value: h.value.trim() || null, secret: true, configured: h.configured })),
    enabled: form.enabled,
  };
}
