import { describe, expect, it } from "vitest";
import { installRecordingBridge, type RecordedCall } from "./fakeBridge";
import {
  endpointRequest,
  modelSettingsRequest,
  newEndpoint,
  validateModelForm,
  type EndpointForm,
  type ModelForm,
} from "../../src/settings/modelEndpoints";
import { claudeFamily, modeOptions, readConfig, setBudgetTokens, setMode, writeConfig } from "../../src/settings/claudeThinking";
import { CAPABILITIES, cardState, filterCapabilities, toggledIds } from "../../src/settings/capabilityCatalog";
import { purgeMessage, scopeCount } from "../../src/settings/dataScopes";
import { SettingsController, grantRequests } from "../../src/settings/settingsController";
import { needsModelSetup } from "../../src/shell/modelSetup";

function endpoint(change: Partial<EndpointForm> = {}): EndpointForm {
  return {
    ...newEndpoint("openai"),
    id: "e1",
    name: "Work",
    baseUrl: "http://127.0.0.1:9/v1",
    model: "gpt-5-mini",
    apiKey: "sk-typed",
    ...change,
  };
}
const form = (endpoints: EndpointForm[], active: string | null = "e1"): ModelForm => ({
  activeModelEndpointId: active,
  modelEndpoints: endpoints,
});

describe("model settings form", () => {
  it.each([
    ["no endpoint", form([]), "At least one model endpoint is required."],
    ["an active id naming no endpoint", form([endpoint()], "gone"), "Choose an active model endpoint before saving."],
    ["the active endpoint disabled", form([endpoint({ enabled: false, model: "" })]), "The active model endpoint must be enabled."],
    [
      "base URL, model and key missing",
      form([endpoint({ baseUrl: "", model: " ", apiKey: "" })]),
      "Work requires base URL, model, and API key before model settings can be saved.",
    ],
    [
      "all four missing",
      form([endpoint({ name: "", baseUrl: "", model: "", apiKey: "" })]),
      "Model endpoint requires name, base URL, model, and API key before model settings can be saved.",
    ],
    ["only the model missing", form([endpoint({ model: "" })]), "Work requires a model before model settings can be saved."],
    ["model and key missing", form([endpoint({ model: "", apiKey: "" })]), "Work requires model and API key before model settings can be saved."],
    ["a cleared key", form([endpoint({ apiKey: "", apiKeyConfigured: true, apiKeyCleared: true })]), "Work requires a API key before model settings can be saved."],
    ["a config that is not JSON", form([endpoint({ configJson: "[1" })]), "Work has invalid config JSON."],
    ["missing items win over bad config", form([endpoint({ configJson: "[1" }), endpoint({ id: "e2", name: "Home", model: "" })]), "Home requires a model before model settings can be saved."],
    ["a saved key and blank config", form([endpoint({ apiKey: "", apiKeyConfigured: true, configJson: "  " })]), null],
  ])("%s", (_name, input, expected) => {
    expect(validateModelForm(input)).toBe(expected);
  });

  it.each([
    ["a typed key is sent", { apiKey: " sk-new " }, "sk-new"],
    ["a cleared key is sent as null", { apiKey: "", apiKeyConfigured: true, apiKeyCleared: true }, null],
    ["an untouched key is left out", { apiKey: "", apiKeyConfigured: true }, undefined],
  ])("%s", (_name, change, expected) => {
    const request = endpointRequest(endpoint(change));
    expect("apiKey" in request).toBe(expected !== undefined);
    if (expected !== undefined) expect(request.apiKey).toBe(expected);
  });

  it("sends trimmed texts, nulls for blanks, the provider's protocol and the active endpoint", () => {
    const claude = endpoint({ id: "e2", provider: "anthropic", name: " Claude ", apiVersion: " ", configJson: "", apiKey: "" , apiKeyConfigured: true });
    const request = modelSettingsRequest(form([endpoint(), claude], null), 7);
    expect(request.expectedRevision).toBe(7);
    expect(request.activeModelEndpointId).toBe("e1");
    const sent = (request.modelEndpoints as Record<string, unknown>[])[1];
    expect(sent).toEqual({
      id: "e2",
      name: "Claude",
      provider: "anthropic",
      protocol: "anthropic_messages",
      baseUrl: "http://127.0.0.1:9/v1",
      model: "gpt-5-mini",
      apiVersion: null,
      authKind: "api_key",
      configJson: "{}",
      enabled: true,
      managedBy: null,
      managedResourceId: null,
      locked: false,
    });
    expect(endpointRequest(endpoint({ provider: "gemini" })).protocol).toBe("gemini_generate_content");
    expect(endpointRequest(endpoint({ provider: "azure_openai" })).protocol).toBe("openai_responses");
  });

  it("gives new endpoints their provider's defaults and a fresh id", () => {
    const gemini = newEndpoint("gemini");
    expect(gemini).toMatchObject({ name: "Google Gemini", model: "gemini-3.5-flash", configJson: "{}", enabled: true });
    expect(gemini.baseUrl.endsWith("/v1beta")).toBe(true);
    expect(newEndpoint("anthropic").apiVersion).toBe("2023-06-01");
    expect(newEndpoint("azure_openai").baseUrl).toBe("");
    expect(newEndpoint("openai").baseUrl.endsWith("/v1")).toBe(true);
    expect(gemini.id).toMatch(/^new-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newEndpoint("gemini").id).not.toBe(gemini.id);
  });
});

describe("Claude thinking controls", () => {
  const labels = (model: string) => modeOptions(claudeFamily(model)).map((o) => o.label);
  it.each([
    ["claude-opus-4-7", ["Provider default", "Adaptive", "Disabled"]],
    ["Claude-Mythos-Preview-1", ["Provider default", "Adaptive", "Manual budget"]],
    ["claude-sonnet-4-6", ["Provider default", "Adaptive", "Manual budget", "Disabled"]],
    ["claude-sonnet-4-5", ["Provider default", "Manual budget", "Disabled"]],
  ])("%s offers %j", (model, expected) => {
    expect(labels(model)).toEqual(expected);
  });

  const change = (text: string, model: string, mode: Parameters<typeof setMode>[1]) => {
    const read = readConfig(text);
    if (!read.ok) throw new Error(read.error);
    return writeConfig(setMode(read.config, mode, claudeFamily(model)));
  };
  it.each([
    ["Manual budget writes the default budget", "{}", "claude-sonnet-4-5", "enabled", { thinking: { type: "enabled", budget_tokens: 2048 } }],
    ["Manual budget keeps a positive budget and drops the effort", '{"thinking":{"budget_tokens":4000},"output_config":{"effort":"high"}}', "claude-sonnet-4-6", "enabled", { thinking: { budget_tokens: 4000, type: "enabled" } }],
    ["Provider default keeps the effort of an adaptive-default model", '{"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}}', "claude-mythos-preview", "default", { output_config: { effort: "high" } }],
    ["Provider default drops the effort elsewhere", '{"max_tokens":10,"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}}', "claude-opus-4-7", "default", { max_tokens: 10 }],
    ["Adaptive drops the budget", '{"thinking":{"type":"enabled","budget_tokens":2048,"display":"omitted"}}', "claude-opus-4-6", "adaptive", { thinking: { type: "adaptive", display: "omitted" } }],
    ["Disabled drops display, budget and effort", '{"thinking":{"type":"enabled","budget_tokens":9,"display":"summarized"},"output_config":{"effort":"low"}}', "claude-sonnet-4-5", "disabled", { thinking: { type: "disabled" } }],
  ])("%s", (_name, text, model, mode, expected) => {
    const written = change(text, model, mode as Parameters<typeof setMode>[1]);
    expect(JSON.parse(written)).toEqual(expected);
    expect(written).toBe(JSON.stringify(expected, null, 2));
  });

  it("leaves an empty config empty and reads only objects", () => {
    expect(change('{"thinking":{"type":"adaptive"}}', "claude-opus-4-7", "default")).toBe("");
    expect(readConfig("[1]")).toEqual({ ok: false, error: "Config JSON must be an object to use Claude thinking controls." });
    expect(readConfig("{")).toEqual({ ok: false, error: "Fix Config JSON to use Claude thinking controls." });
    expect(readConfig(" ")).toEqual({ ok: true, config: {} });
    expect(setBudgetTokens({ thinking: { budget_tokens: 5 } }, "-3")).toEqual({ thinking: {} });
    expect(setBudgetTokens({}, "4096")).toEqual({ thinking: { budget_tokens: 4096 } });
  });
});

describe("capability catalog", () => {
  const byId = (id: string) => CAPABILITIES.find((c) => c.id === id)!;
  const inputs = (officeStates: Record<string, unknown> = {}, officeFailed = false, tools: Record<string, boolean> = {}) => ({
    grantCount: 2,
    documentTools: { detailedWordEnabled: true, detailedExcelEnabled: false, archivesEnabled: true, ...tools },
    officeState: (app: string) => (officeStates[app] ? { application: app, availability: officeStates[app] } : null),
    officeFailed,
  });
  const connected = (connections: Record<string, unknown>) => ({ ...inputs(), connections });
  const gmail = (status: string) => connected({ connections: [{ id: "g", provider: "google", service: "gmail", status }] });
  it.each([
    ["files", inputs(), "2 grants", "muted", true],
    ["archives", inputs(), "Added", "success", true],
    ["archives", inputs({}, false, { archivesEnabled: false }), "Available", "muted", false],
    ["word", inputs(), "Checking", "muted", true],
    ["word", inputs({}, true), "Unavailable", "warning", true],
    ["word", inputs({ word: "unavailable" }), "Unavailable", "warning", true],
    ["word", inputs({ word: "busy" }), "Added", "success", true],
    ["excel", inputs({ excel: "available" }), "Available", "muted", false],
    ["web-search", inputs(), "Available", "muted", false],
    ["web-search", connected({ webState: { searchEnabled: true, apiKeyConfigured: false } }), "Needs setup", "warning", false],
    ["web-search", connected({ webState: { searchEnabled: true, apiKeyConfigured: true } }), "Added", "success", true],
    ["web-search", connected({ webState: { searchEnabled: false, apiKeyConfigured: true } }), "Available", "muted", false],
    ["web-fetch", connected({ webState: { fetchEnabled: true } }), "Added", "success", true],
    ["browser", connected({ browserState: { enabled: true } }), "Added", "success", true],
    ["gmail", inputs(), "Not connected", "muted", false],
    ["gmail", gmail("connected"), "Connected", "success", true],
    ["gmail", gmail("pending"), "Connecting", "muted", false],
    ["gmail", gmail("expired"), "Needs attention", "danger", false],
    ["google-drive", gmail("connected"), "Not connected", "muted", false],
  ])("%s", (id, given, status, tone, active) => {
    expect(cardState(byId(id), given)).toMatchObject({ status, tone, active });
  });

  it("filters by category and by search over every text, case-insensitively", () => {
    expect(filterCapabilities("google", "").map((c) => c.id)).toEqual(["gmail", "google-drive"]);
    expect(filterCapabilities("all", "tar.gz").map((c) => c.id)).toEqual(["archives"]);
    expect(filterCapabilities("all", "BRAVE").map((c) => c.id)).toEqual(["web-search"]);
    expect(filterCapabilities("web", "csv")).toEqual([]);
  });

  it("keeps tool-policy lists sorted without repeats", () => {
    expect(toggledIds(["internal:word", "mcp:b"], "internal:archives", true)).toEqual(["internal:archives", "internal:word", "mcp:b"]);
    expect(toggledIds(["internal:archives", "internal:archives"], "internal:archives", false)).toEqual([]);
    expect(toggledIds(null, "internal:word", true)).toEqual(["internal:word"]);
  });
});

describe("settings controller", () => {
  const grants = [
    { id: "b", path: "/data/files", displayPath: "/data/files", kind: "folder", recursive: true, builtIn: true, tier: "write", owner: "built_in" },
    { id: "c", path: "/corp", displayPath: "/corp", kind: "folder", recursive: true, builtIn: false, tier: "read", owner: "enterprise" },
    { id: "u1", path: "/home/u/a.txt", displayPath: "/home/u/a.txt", kind: "file", recursive: true, builtIn: false, tier: "read", owner: "user", effectiveTier: "read" },
    { id: "u2", path: "/home/u/docs", displayPath: "/home/u/docs", kind: "folder", recursive: false, builtIn: false, tier: "delete", owner: "user" },
  ];

  it("sends only the user's grants, files never recursive", () => {
    expect(grantRequests(grants)).toEqual([
      { id: "u1", path: "/home/u/a.txt", displayPath: "/home/u/a.txt", kind: "file", recursive: false, tier: "read" },
      { id: "u2", path: "/home/u/docs", displayPath: "/home/u/docs", kind: "folder", recursive: false, tier: "delete" },
    ]);
  });

  function controllerOn(answers: Record<string, (call: RecordedCall) => unknown>) {
    const bridge = installRecordingBridge((call) => {
      const answer = answers[call.cmd];
      if (!answer) throw `Command ${call.cmd} not found`;
      return answer(call);
    });
    return { bridge, controller: new SettingsController() };
  }
  const budget = { contextTokens: 200000, outputTokens: 8000, safetyPercent: 10, memoryTokens: 4000 };
  const settings = (models: number, name: string) => ({
    activeModelEndpointId: "e1",
    modelEndpoints: [{ id: "e1", name, provider: "openai", baseUrl: "http://x/v1", model: "m", apiVersion: null, configJson: "{}", enabled: true, managedBy: null, managedResourceId: null, locked: false, apiKeyConfigured: true }],
    fileAccessGrants: grants,
    fileAccessPolicyStatus: null,
    toolPolicy: { modelBudget: budget, loadFromStartIds: ["internal:word"], autoAllowWriteIds: [], autoAllowDestructiveIds: [] },
    documentTools: { archivesEnabled: false },
    sectionRevisions: { models, fileAccess: 3, toolPolicy: 4, documentTools: 5 },
  });

  it("keeps unsaved model edits and their revision across a preserving reload, and a stale save shows the conflict", async () => {
    let revision = 1;
    const conflict = "revision.conflict|Settings section 'models' revision conflict: expected 1, actual 2.";
    const { bridge, controller } = controllerOn({
      get_settings: () => settings(revision, "Stored"),
      get_workspace_data_stats: () => ({ counts: [] }),
      save_model_settings: () => {
        throw conflict;
      },
    });
    await controller.load();
    controller.data.modelForm.modelEndpoints[0].name = "Edited";
    revision = 2;
    await controller.load(true);
    expect(controller.data.modelForm.modelEndpoints[0].name).toBe("Edited");
    expect(controller.data.revisions.models).toBe(1);
    expect(controller.data.revisions.fileAccess).toBe(3);

    await controller.saveModels();
    const sent = bridge.calls.find((c) => c.cmd === "save_model_settings")!.args.input as Record<string, any>;
    expect(sent.expectedRevision).toBe(1);
    expect("apiKey" in sent.modelEndpoints[0]).toBe(false);
    expect(controller.data.error).toBe(conflict);
    expect(controller.data.saveStatus).toBe("error");
    expect(controller.data.modelForm.modelEndpoints[0].name).toBe("Edited");

    await controller.load();
    expect(controller.data.modelForm.modelEndpoints[0].name).toBe("Stored");
    expect(controller.data.revisions.models).toBe(2);
  });

  it("always sends the fixed formats and visual QA, and a policy switch keeps the budget's revision in step", async () => {
    const { bridge, controller } = controllerOn({
      get_settings: () => settings(1, "A"),
      get_workspace_data_stats: () => ({ counts: [] }),
      save_document_tools: (call) => ({ revision: 6, documentTools: (call.args.input as any).documentTools }),
      save_tool_policy: (call) => ({ revision: 9, toolPolicy: (call.args.input as any).toolPolicy }),
    });
    await controller.load();
    expect(controller.data.documentTools.enabledSpreadsheetFormats).toEqual(["xls", "xlsx", "xlsb", "ods", "csv", "tsv"]);
    await controller.setDocumentTools({ archivesEnabled: true });
    const tools = (bridge.calls.at(-1)!.args.input as any);
    expect(tools.expectedRevision).toBe(5);
    expect(tools.documentTools).toMatchObject({ archivesEnabled: true, requireVisualQa: true, enabledWordFormats: ["doc", "docx"], enabledPresentationFormats: ["ppt", "pptx"] });
    expect(controller.data.message).toBe("Office and document tools saved.");

    await controller.setPolicy("loadFromStartIds", "internal:archives", true);
    const policy = (bridge.calls.at(-1)!.args.input as any);
    expect(policy.expectedRevision).toBe(4);
    expect(policy.toolPolicy.loadFromStartIds).toEqual(["internal:archives", "internal:word"]);
    expect(policy.toolPolicy.modelBudget).toEqual(budget);
    expect(controller.data.revisions.budget).toBe(9);
    expect(controller.data.message).toBe("Tool policy saved.");
  });
});

describe("data section and model setup", () => {
  it("words purge results and counts missing scopes as 0", () => {
    expect(purgeMessage(7, "process_runs")).toBe("Removed 7 rows from process runs.");
    expect(scopeCount({ counts: [{ scope: "conversations", rowCount: 3 }] }, "conversations")).toBe(3);
    expect(scopeCount({ counts: [] }, "trigger_events")).toBe(0);
  });

  it.each([
    ["No enabled model endpoint is configured.", true],
    ["No enabled model endpoint is configured for this run", true],
    ["No active model endpoint is configured.", true],
    ["The selected model endpoint 'Work' is missing or disabled.", true],
    ["Model endpoint 'Work' has no base URL", true],
    ["Model endpoint 'Work' has no model", true],
    ["Model endpoint 'Work' has no API key", true],
    ["Conversation not found", false],
    [null, false],
  ])("%s offers the model settings: %s", (text, expected) => {
    expect(needsModelSetup(text)).toBe(expected);
  });
});
