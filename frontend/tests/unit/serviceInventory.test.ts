import { describe, expect, it } from "vitest";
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
