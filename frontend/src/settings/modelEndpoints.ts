// The "AI Model" form: providers, new endpoints, the save rules and the
// request the back end receives. Pure functions, so the rules are tested
// without a page.

type Json = any;

export type ProviderId = "anthropic" | "azure_openai" | "gemini" | "openai";

export interface ProviderInfo {
  id: ProviderId;
  label: string;
  description: string;
  protocol: string;
  defaultBaseUrl: string;
  baseUrlPlaceholder: string;
  modelPlaceholder: string;
  defaultModel: string;
  defaultApiVersion: string;
  note: string;
  configExample: string;
}

export const PROVIDERS: ProviderInfo[] = [
  {
    id: "anthropic",
    label: "Anthropic Claude",
    description: "Use Claude via Anthropic's Messages API.",
    protocol: "anthropic_messages",
    defaultBaseUrl: "https://api.anthropic.com",
    baseUrlPlaceholder: "https://api.anthropic.com",
    modelPlaceholder: "claude-sonnet-4-5",
    defaultModel: "",
    defaultApiVersion: "2023-06-01",
    note: "API version below maps to the anthropic-version header. Use Config JSON for options like max_tokens, thinking, and output_config.effort.",
    configExample: '{"max_tokens": 8192, "thinking": {"type": "adaptive"}}',
  },
  {
    id: "azure_openai",
    label: "Azure OpenAI",
    description: "Use an Azure OpenAI endpoint and deployment name.",
    protocol: "openai_responses",
    defaultBaseUrl: "",
    baseUrlPlaceholder: "https://your-resource.openai.azure.com/openai/v1",
    modelPlaceholder: "gpt-5-mini",
    defaultModel: "",
    defaultApiVersion: "",
    note: "For Azure OpenAI, this is your resource-specific endpoint.",
    configExample: '{"reasoning": {"effort": "medium"}}',
  },
  {
    id: "gemini",
    label: "Google Gemini",
    description: "Use Gemini via the Google AI generateContent API.",
    protocol: "gemini_generate_content",
    defaultBaseUrl: "https://generativelanguage.googleapis.com/v1beta",
    baseUrlPlaceholder: "https://generativelanguage.googleapis.com/v1beta",
    modelPlaceholder: "gemini-3.5-flash",
    defaultModel: "gemini-3.5-flash",
    defaultApiVersion: "",
    note: "Gemini requests use this base URL with /models/{model}:generateContent.",
    configExample: '{"generationConfig": {"temperature": 0.2}}',
  },
  {
    id: "openai",
    label: "OpenAI",
    description: "Use the OpenAI Responses API directly with a model name.",
    protocol: "openai_responses",
    defaultBaseUrl: "https://api.openai.com/v1",
    baseUrlPlaceholder: "https://api.openai.com/v1",
    modelPlaceholder: "gpt-5-mini",
    defaultModel: "",
    defaultApiVersion: "",
    note: "For Azure OpenAI, this is your resource-specific endpoint.",
    configExample: '{"reasoning": {"effort": "medium"}}',
  },
];

export function providerInfo(id: string): ProviderInfo {
  return PROVIDERS.find((p) => p.id === id) ?? PROVIDERS[PROVIDERS.length - 1];
}

export const KEY_SAVED_PLACEHOLDER = "•••••••••••• (saved — type a new key to replace)";
export const KEY_EMPTY_PLACEHOLDER = "Paste your API key";

export interface EndpointForm {
  id: string;
  name: string;
  provider: string;
  baseUrl: string;
  model: string;
  apiVersion: string;
  configJson: string;
  enabled: boolean;
  managedBy: string | null;
  managedResourceId: string | null;
  locked: boolean;
  apiKey: string;
  apiKeyConfigured: boolean;
  apiKeyCleared: boolean;
}

export interface ModelForm {
  activeModelEndpointId: string | null;
  modelEndpoints: EndpointForm[];
}

/** A random version 4 UUID; getRandomValues works outside secure contexts too. */
export function randomUuid(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function newEndpoint(provider: ProviderId): EndpointForm {
  const info = providerInfo(provider);
  return {
    id: `new-${randomUuid()}`,
    name: info.label,
    provider,
    baseUrl: info.defaultBaseUrl,
    model: info.defaultModel,
    apiVersion: info.defaultApiVersion,
    configJson: "{}",
    enabled: true,
    managedBy: null,
    managedResourceId: null,
    locked: false,
    apiKey: "",
    apiKeyConfigured: false,
    apiKeyCleared: false,
  };
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** The form of a stored endpoint; the key itself never comes from the back end. */
export function endpointFormOf(endpoint: Json): EndpointForm {
  return {
    id: text(endpoint?.id),
    name: text(endpoint?.name),
    provider: text(endpoint?.provider) || "openai",
    baseUrl: text(endpoint?.baseUrl),
    model: text(endpoint?.model),
    apiVersion: text(endpoint?.apiVersion),
    configJson: text(endpoint?.configJson),
    enabled: endpoint?.enabled !== false,
    managedBy: endpoint?.managedBy ?? null,
    managedResourceId: endpoint?.managedResourceId ?? null,
    locked: endpoint?.locked === true,
    apiKey: "",
    apiKeyConfigured: endpoint?.apiKeyConfigured === true,
    apiKeyCleared: false,
  };
}

export function modelFormOf(answer: Json): ModelForm {
  const list = Array.isArray(answer?.modelEndpoints) ? answer.modelEndpoints : [];
  return { activeModelEndpointId: answer?.activeModelEndpointId ?? null, modelEndpoints: list.map(endpointFormOf) };
}

export const isManaged = (e: EndpointForm) => e.locked || e.managedBy === "enterprise";
export const hasKey = (e: EndpointForm) => e.apiKey.trim() !== "" || (e.apiKeyConfigured && !e.apiKeyCleared);
export const endpointTitle = (e: EndpointForm) => e.name.trim() || e.model.trim() || "New endpoint";

export function activeEndpoint(form: ModelForm): EndpointForm | null {
  const id = form.activeModelEndpointId ?? form.modelEndpoints[0]?.id ?? null;
  return form.modelEndpoints.find((e) => e.id === id) ?? null;
}

/** The active endpoint cannot answer yet. */
export function needsSetup(e: EndpointForm): boolean {
  return !e.baseUrl.trim() || !e.model.trim() || !hasKey(e);
}

export const NO_ENDPOINT = "At least one model endpoint is required.";
export const NO_ACTIVE_ENDPOINT = "Choose an active model endpoint before saving.";
export const ACTIVE_DISABLED = "The active model endpoint must be enabled.";

function joinItems(items: string[]): string {
  if (items.length === 1) return `a ${items[0]}`;
  if (items.length === 2) return `${items[0]} and ${items[1]}`;
  return `${items.slice(0, -1).join(", ")}, and ${items[items.length - 1]}`;
}

function configIsJson(config: string): boolean {
  try {
    JSON.parse(config.trim() || "{}");
    return true;
  } catch {
    return false;
  }
}

/** The first rule the form breaks, or null when it may be saved. */
export function validateModelForm(form: ModelForm): string | null {
  if (form.modelEndpoints.length === 0) return NO_ENDPOINT;
  const active = activeEndpoint(form);
  if (!active) return NO_ACTIVE_ENDPOINT;
  if (!active.enabled) return ACTIVE_DISABLED;
  for (const e of form.modelEndpoints) {
    const missing: string[] = [];
    if (!e.name.trim()) missing.push("name");
    if (!e.baseUrl.trim()) missing.push("base URL");
    if (!e.model.trim()) missing.push("model");
    if (!hasKey(e)) missing.push("API key");
    if (missing.length > 0) {
      return `${e.name.trim() || "Model endpoint"} requires ${joinItems(missing)} before model settings can be saved.`;
    }
  }
  for (const e of form.modelEndpoints) {
    if (!configIsJson(e.configJson)) return `${e.name.trim() || "Model endpoint"} has invalid config JSON.`;
  }
  return null;
}

const trimmedOrNull = (value: string) => (value.trim() === "" ? null : value.trim());

/** One endpoint as save_model_settings reads it. */
export function endpointRequest(e: EndpointForm): Record<string, unknown> {
  const request: Record<string, unknown> = {
    id: e.id,
    name: trimmedOrNull(e.name),
    provider: e.provider,
    protocol: providerInfo(e.provider).protocol,
    baseUrl: trimmedOrNull(e.baseUrl),
    model: trimmedOrNull(e.model),
    apiVersion: trimmedOrNull(e.apiVersion),
    authKind: "api_key",
    configJson: e.configJson.trim() || "{}",
    enabled: e.enabled,
    managedBy: e.managedBy,
    managedResourceId: e.managedResourceId,
    locked: e.locked,
  };
  // A typed key replaces the stored one, null deletes it, absent keeps it.
  if (e.apiKey.trim() !== "") request.apiKey = e.apiKey.trim();
  else if (e.apiKeyCleared) request.apiKey = null;
  return request;
}

export function modelSettingsRequest(form: ModelForm, expectedRevision: number): Record<string, unknown> {
  const active = activeEndpoint(form);
  return {
    expectedRevision,
    activeModelEndpointId: active?.id ?? null,
    modelEndpoints: form.modelEndpoints.map(endpointRequest),
  };
}

/** The form as compared for unsaved edits. */
export const modelFormKey = (form: ModelForm) => JSON.stringify(form);
