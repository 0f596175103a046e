import { afterEach, describe, expect, it, vi } from "vitest";
import { installRecordingBridge, type RecordedCall } from "./fakeBridge";
import { ServiceInventory } from "../../src/stores/serviceInventory";

function inventoryWith(answers: Record<string, unknown>) {
  const bridge = installRecordingBridge((call: RecordedCall) => {
    const answer = answers[call.cmd];
    return typeof answer === "function" ? (answer as (c: RecordedCall) => unknown)(call) : (answer ?? null);
  });
  return { bridge, inventory: new ServiceInventory() };
}

describe("service inventory", () => {
  it("lists running servers with the internal capabilities the switches allow, sorted by label", async () => {
    const { inventory } = inventoryWith({
      list_mcp_servers: [
        { id: "s1", name: "zeta files", transport: "url", url: "http://127.0.0.1:9/mcp" },
        { id: "s2", name: "Ärchiver", transport: "stdio", command: "arch" },
        { id: "s3", name: "stopped", transport: "stdio", command: "x" },
      ],
      list_mcp_runtime_statuses: [
        { serverId: "s1", state: "running", detail: "3 tools" },
        { serverId: "s2", state: "running", detail: null },
        { serverId: "s3", state: "stopped" },
      ],
      get_settings: {
        modelEndpoints: [{ id: "e2", name: "beta", enabled: true }, { id: "e1", name: "Alpha", enabled: true }, { id: "e3", name: "off", enabled: false }],
        activeModelEndpointId: "e2",
        documentTools: { archivesEnabled: true, detailedWordEnabled: true, detailedExcelEnabled: true },
      },
      get_office_tool_state: [
        { application: "word", availability: "unavailable" },
        { application: "excel", availability: "busy" },
      ],
      list_internal_tool_connections: [
        { id: "g1", provider: "google", service: "gmail", status: "connected", accountEmail: "a@example.com" },
        { id: "g2", provider: "google", service: "google_drive", status: "error", accountEmail: null },
      ],
      get_web_connection_state: { fetchEnabled: false, searchEnabled: true, searchProvider: "tavily" },
      get_browser_connection_state: { enabled: false },
    });
    await inventory.bootstrap();
    const services = inventory.runningMcpServices;
    const ids = services.map((s) => s.id);
    expect(ids).toContain("internal:archives");
    expect(ids).toContain("internal:excel");
    expect(ids).not.toContain("internal:word");
    expect(ids).not.toContain("internal:web_fetch");
    expect(ids).not.toContain("internal:google_drive");
    expect(ids).not.toContain("s3");
    expect(services.find((s) => s.id === "internal:web_search")?.runtimeDetail).toBe("tavily");
    expect(services.find((s) => s.id === "internal:gmail")).toMatchObject({ label: "Gmail", runtimeDetail: "a@example.com" });
    expect(services.find((s) => s.id === "s1")).toMatchObject({ detail: "http://127.0.0.1:9/mcp", runtimeDetail: "3 tools" });
    const labels = services.map((s) => s.label);
    expect(labels.indexOf("Ärchiver")).toBeLessThan(labels.indexOf("Archives") + 2);
    expect(labels.indexOf("Ärchiver")).toBeLessThan(labels.indexOf("Files"));
    expect(labels.at(-1)).toBe("zeta files");
    expect(inventory.enabledModelEndpoints.map((e) => e.id)).toEqual(["e1", "e2"]);
  });

  it("keeps loading the rest when one list fails", async () => {
    const { inventory } = inventoryWith({
      list_mcp_servers: () => Promise.reject("Command list_mcp_servers not found"),
      list_skills: [{ id: "k1", name: "Reports", description: "d", enabled: true, resourceCount: 2 }, { id: "k2", name: "off", enabled: false }],
    });
    await inventory.bootstrap();
    expect(inventory.registry.data.error).toBe("Not available in this version.");
    expect(inventory.enabledSkills).toEqual([{ id: "skill:k1", label: "Reports", detail: "d", runtimeDetail: "2 resources" }]);
  });

  it("lists a built-in family only while this build has its subsystem", async () => {
    // [answer of list_processes, Processes listed]
    const CASES: [() => unknown, boolean][] = [
      [() => Promise.reject("Command list_processes not found"), false],
      [() => [], true],
      [() => Promise.reject("Database is locked."), true],
    ];
    for (const [answer, listed] of CASES) {
      const { inventory } = inventoryWith({ list_processes: answer });
      await inventory.bootstrap();
      expect(inventory.runningMcpServices.some((s) => s.id === "internal:processes")).toBe(listed);
      expect(inventory.runningMcpServices.some((s) => s.id === "internal:files")).toBe(true);
    }
  });

  it("coalesces refreshes by kind", async () => {
    const { bridge, inventory } = inventoryWith({});
    const first = inventory.refresh(["skills"]);
    const second = inventory.refresh(["skills"]);
    const third = inventory.refresh(["mcp"]);
    await Promise.all([first, second, third]);
    const count = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).length;
    expect(count("list_skills")).toBe(1);
    expect(count("list_mcp_servers")).toBe(1);
    expect(count("get_settings")).toBe(0);
  });
});

describe("tool connections", () => {
  afterEach(() => vi.useRealTimers());

  // A sign-in whose polls answer `status`; records the opened URL.
  function signIn(status: () => unknown) {
    const { bridge, inventory } = inventoryWith({
      begin_internal_tool_connection: { authSessionId: "s1", authorizationUrl: "https://accounts.example.test/auth?x=1", expiresAt: null },
      poll_internal_tool_connection: status,
    });
    const opened: string[] = [];
    window.__morvane!.openUrl = async (url: string) => void opened.push(url);
    return { bridge, tc: inventory.internalToolConnections, opened };
  }

  it("polls a pending sign-in every 1500 ms and cancels it after 300 s", async () => {
    vi.useFakeTimers();
    const { bridge, tc, opened } = signIn(() => ({ status: "pending", error: null }));
    const done = tc.connect("gmail");
    await vi.advanceTimersByTimeAsync(0);
    expect(tc.data.busyService).toBe("gmail");
    expect(opened).toEqual(["https://accounts.example.test/auth?x=1"]);
    expect(bridge.calls.find((c) => c.cmd === "begin_internal_tool_connection")?.args).toEqual({
      input: { provider: "google", service: "gmail", scopeProfile: "read" },
    });
    const polls = () => bridge.calls.filter((c) => c.cmd === "poll_internal_tool_connection").length;
    await vi.advanceTimersByTimeAsync(1499);
    expect(polls()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(15000);
    expect(polls()).toBe(11);
    expect(bridge.calls.some((c) => c.cmd === "cancel_internal_tool_connection")).toBe(false);
    await vi.advanceTimersByTimeAsync(300_000);
    await done;
    expect(polls()).toBe(199);
    expect(bridge.calls.filter((c) => c.cmd === "cancel_internal_tool_connection").map((c) => c.args)).toEqual([{ authSessionId: "s1" }]);
    expect(tc.data.error).toBe("Gmail connection timed out.");
    expect(tc.data.busyService).toBeNull();
  });

  it("ends a sign-in on the poll's answer", async () => {
    // [poll answer, error, message]
    const CASES: [unknown, string | null, string | null][] = [
      [{ status: "cancelled", error: null }, "Gmail connection was cancelled.", null],
      [{ status: "error", error: "Authorization failed: access_denied" }, "Authorization failed: access_denied", null],
      [{ status: "error", error: null }, "Gmail connection failed.", null],
      [{ status: "connected", error: null }, null, "Gmail connected."],
    ];
    for (const [answer, error, message] of CASES) {
      vi.useFakeTimers();
      const { bridge, tc } = signIn(() => answer);
      const done = tc.connect("gmail");
      await vi.advanceTimersByTimeAsync(1500);
      await done;
      expect([tc.data.error, tc.data.message, tc.data.busyService]).toEqual([error, message, null]);
      expect(bridge.calls.some((c) => c.cmd === "cancel_internal_tool_connection")).toBe(false);
      vi.useRealTimers();
    }
  });

  it("cancels a begun sign-in whose URL cannot be opened", async () => {
    const { bridge, inventory } = inventoryWith({
      begin_internal_tool_connection: { authSessionId: "s2", authorizationUrl: "file:///etc/passwd" },
    });
    const tc = inventory.internalToolConnections;
    await tc.connect("google_drive");
    expect(bridge.calls.find((c) => c.cmd === "begin_internal_tool_connection")?.args).toMatchObject({ input: { scopeProfile: "write" } });
    expect(bridge.calls.filter((c) => c.cmd === "cancel_internal_tool_connection").map((c) => c.args)).toEqual([{ authSessionId: "s2" }]);
    expect(tc.data.error).toBe("Refusing to open an unsafe external URL.");
    expect(tc.data.busyService).toBeNull();
  });

  it("sends the typed key, null after clearing, and no key otherwise; a state from the back end resets the form", async () => {
    const state = { enabled: true, fetchEnabled: false, searchEnabled: true, searchProvider: "other", apiKeyConfigured: true, cacheTtlMinutes: 0 };
    const { bridge, inventory } = inventoryWith({ save_web_connection: state, get_web_connection_state: state });
    const tc = inventory.internalToolConnections;
    const sent = () => bridge.calls.filter((c) => c.cmd === "save_web_connection").at(-1)!.args.input as Record<string, unknown>;

    tc.data.webForm.apiKey = "  key-123  ";
    await tc.saveWeb({ searchEnabled: true });
    expect(sent()).toEqual({ fetchEnabled: false, searchEnabled: true, searchProvider: "brave", apiKey: "key-123", cacheTtlMinutes: 15 });
    expect(tc.data.message).toBe("Web tools saved.");
    expect(tc.data.webForm).toEqual({ fetchEnabled: false, searchEnabled: true, searchProvider: "brave", apiKey: "", apiKeyConfigured: true, apiKeyCleared: false, cacheTtlMinutes: 15 });

    await tc.saveWeb();
    expect("apiKey" in sent()).toBe(false);

    tc.data.webForm.apiKey = "typed";
    tc.clearWebApiKey();
    expect(tc.data.webForm).toMatchObject({ apiKey: "", apiKeyConfigured: false, apiKeyCleared: true });
    await tc.saveWeb({ fetchEnabled: true, searchEnabled: false });
    expect(sent()).toMatchObject({ fetchEnabled: true, searchEnabled: false, apiKey: null });
  });

  it("lists only connected Google accounts beside the web and browser switches", async () => {
    const { inventory } = inventoryWith({
      list_internal_tool_connections: [
        { id: "b", provider: "browser", service: "browser", status: "connected" },
        { id: "w", provider: "web", service: "web", status: "connected" },
        { id: "g", provider: "google", service: "google_drive", status: "connected", accountEmail: "d@example.test" },
      ],
      get_browser_connection_state: { enabled: true, status: "connected" },
    });
    await inventory.internalToolConnections.refresh();
    const internal = inventory.runningMcpServices.filter((s) => ["Browser", "Web", "Google Drive"].includes(s.label));
    expect(internal).toEqual([
      { id: "internal:browser", label: "Browser", detail: "Experimental headless browser control", runtimeDetail: "test / unstable" },
      { id: "internal:google_drive", label: "Google Drive", detail: "Internal tool", runtimeDetail: "d@example.test" },
    ]);
  });
});
