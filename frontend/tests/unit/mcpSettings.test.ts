import { afterEach, describe, expect, it } from "vitest";
import { createApp, h, nextTick } from "vue";
import { installRecordingBridge } from "./fakeBridge";
import SettingsMcpSection from "../../src/settings/SettingsMcpSection.vue";
import { ServiceInventory } from "../../src/stores/serviceInventory";
import {
  MCP_COMMAND_FROM_PATH,
  MCP_EMPTY_LIST,
  MCP_GRANT_KIND,
  MCP_HEADER_INCOMPLETE,
  MCP_SECRET_CONFIGURED,
  formFromRecord,
  mcpArgs,
  mcpRecord,
  newMcpForm,
  validateMcpForm,
  type McpServerForm,
} from "../../src/settings/mcpServerForm";

function form(change: Partial<McpServerForm> = {}): McpServerForm {
  return { ...newMcpForm(), name: "fs", command: "npx", ...change };
}

describe("MCP server form", () => {
  it.each([
    ["a PATH command holding a drive letter", form({ command: "C:\\tools\\npx.exe" }), MCP_COMMAND_FROM_PATH],
    ["a blank command", form({ command: " " }), "A command-based MCP server requires a command name."],
    ["a blank executable", form({ stdioLaunchMode: "executable", command: "" }), "A local MCP server requires an executable path."],
    [
      "a variable starting with a digit",
      form({ variables: [{ name: "1X", value: "", secret: false, configured: false, cleared: false }] }),
      "MCP variable '1X' must start with a letter or underscore and only contain letters, numbers, and underscores.",
    ],
    [
      "a repeated variable",
      form({
        variables: [
          { name: "A", value: "", secret: false, configured: false, cleared: false },
          { name: " A ", value: "", secret: true, configured: false, cleared: false },
        ],
      }),
      "MCP variable 'A' is duplicated.",
    ],
    ["a header without value", form({ transport: "url", url: "https://h/", headers: [{ name: "X", valueTemplate: " " }] }), MCP_HEADER_INCOMPLETE],
    [
      "headers differing in case",
      form({ transport: "url", url: "https://h/", headers: [{ name: "X-A", valueTemplate: "1" }, { name: "x-a", valueTemplate: "2" }] }),
      "MCP custom header 'x-a' is duplicated.",
    ],
    ["a grant of another kind", form({ stdioLaunchMode: "executable", command: "/opt/s", sandbox: { ...newMcpForm().sandbox, filesystem: [{ path: "/a", kind: "dir", mode: "read" }] } }), MCP_GRANT_KIND],
    ["a valid command server", form(), null],
    ["an executable path", form({ stdioLaunchMode: "executable", command: "C:\\tools\\npx.exe" }), null],
  ])("%s", (_name, value, expected) => {
    expect(validateMcpForm(value)).toBe(expected);
  });

  it("splits executable arguments at blanks outside quotes and command arguments by line", () => {
    expect(mcpArgs(form({ stdioLaunchMode: "executable", argsText: `--root "/srv/my data" -v 'a b'` }))).toEqual([
      "--root",
      "/srv/my data",
      "-v",
      "a b",
    ]);
    expect(mcpArgs(form({ stdioLaunchMode: "executable", argsText: "--root /srv\n-v" }))).toEqual(["--root /srv", "-v"]);
    expect(mcpArgs(form({ argsText: " -y \n\n @scope/server a " }))).toEqual(["-y", "@scope/server a"]);
  });

  it("sends a stored secret's value only when typed, null when cleared", () => {
    const stored = formFromRecord({
      id: "mcp-1",
      name: "fs",
      transport: "stdio",
      stdioLaunchMode: "command",
      command: "npx",
      args: ["-y", "pkg"],
      variables: [
        { name: "API_KEY", secret: true, configured: true },
        { name: "OTHER", secret: true, configured: true },
        { name: "MODE", value: "fast", secret: false, configured: true },
      ],
      headers: [],
      sandbox: { enabled: false },
      enabled: true,
    });
    stored.variables[1].cleared = true;
    const record = mcpRecord(stored);
    expect(record.args).toEqual(["-y", "pkg"]);
    expect(record.sandbox).toBeNull();
    expect(record.variables).toEqual([
      { name: "API_KEY", value: null, secret: true },
      { name: "OTHER", value: null, secret: true, secretValue: null },
      { name: "MODE", value: "fast", secret: false },
    ]);
    stored.variables[0].value = " new ";
    expect(mcpRecord(stored).variables[0].secretValue).toBe(" new ");
  });

  it("sends the sandbox of an executable with both network switches together", () => {
    const value = form({ stdioLaunchMode: "executable", command: "/opt/s" });
    value.sandbox.network.allowPrivateNetwork = true;
    value.sandbox.process.maxMemoryMb = 4096;
    const record = mcpRecord(value);
    expect(record.sandbox.network).toEqual({ allowInternet: true, allowPrivateNetwork: true });
    expect(record.sandbox.enabled).toBe(true);
    expect(record.sandbox.process).toMatchObject({ allowChildren: false, maxProcesses: 1, maxMemoryMb: 512 });
    expect(mcpRecord(form({ transport: "url", url: " https://h/ " }))).toMatchObject({
      stdioLaunchMode: null,
      command: null,
      url: "https://h/",
      args: [],
      sandbox: null,
    });
  });
});

describe("Tools (MCP) section", () => {
  const apps: { unmount(): void }[] = [];
  afterEach(() => {
    while (apps.length) apps.pop()!.unmount();
    document.body.innerHTML = "";
  });

  async function render(servers: unknown[]) {
    const bridge = installRecordingBridge(({ cmd, args }) => {
      if (cmd === "list_mcp_servers") return servers;
      if (cmd === "list_mcp_runtime_statuses") return [];
      if (cmd === "save_mcp_server") return { ...(args.config as object), id: "mcp-new", variables: [] };
      return null;
    });
    const inventory = new ServiceInventory();
    await inventory.registry.bootstrap();
    const host = document.createElement("div");
    document.body.appendChild(host);
    const app = createApp({ render: () => h(SettingsMcpSection, { serviceInventory: inventory }) });
    app.mount(host);
    apps.push(app);
    await nextTick();
    return { host, bridge, inventory };
  }

  const button = (host: HTMLElement, text: string) =>
    [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;
  const input = (host: HTMLElement, placeholder: string) =>
    host.querySelector<HTMLInputElement>(`input[placeholder="${placeholder}"]`)!;
  const type = async (field: HTMLInputElement, value: string) => {
    field.value = value;
    field.dispatchEvent(new Event("input"));
    await nextTick();
  };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("lists nothing yet and refuses a path as a command without sending", async () => {
    const { host, bridge } = await render([]);
    expect(host.textContent).toContain(MCP_EMPTY_LIST);
    button(host, "Add server").click();
    await nextTick();
    expect(host.textContent).toContain("New MCP server");
    await type(input(host, "my-mcp-server"), "fs");
    await type(input(host, "npx"), "C:\\tools\\npx.exe");
    button(host, "Register server").click();
    await settle();
    expect(host.querySelector('[role="alert"]')?.textContent).toBe(MCP_COMMAND_FROM_PATH);
    expect(bridge.calls.some((c) => c.cmd === "save_mcp_server")).toBe(false);
  });

  it("shows a stored secret as configured and saves without its value", async () => {
    const stored = {
      id: "mcp-1",
      name: "files",
      description: null,
      transport: "stdio",
      stdioLaunchMode: "command",
      command: "npx",
      url: null,
      args: [],
      variables: [{ name: "API_KEY", secret: true, configured: true }],
      headers: [],
      sandbox: { enabled: false },
      enabled: true,
      managed: false,
    };
    const { host, bridge } = await render([stored]);
    expect(host.textContent).toContain("External tool server");
    host.querySelector<HTMLButtonElement>("button.mcp-header")!.click();
    await nextTick();
    expect(host.textContent).toContain(MCP_SECRET_CONFIGURED);
    button(host, "Save changes").click();
    await settle();
    const save = bridge.calls.find((c) => c.cmd === "save_mcp_server");
    expect(save?.args.config).toMatchObject({ id: "mcp-1", variables: [{ name: "API_KEY", value: null, secret: true }] });
    expect((save?.args.config as any).variables[0]).not.toHaveProperty("secretValue");
    expect(host.textContent).toContain("MCP server updated.");
  });

  it("expands a managed server to its details without a form", async () => {
    const { host } = await render([
      { id: "mcp-m", name: "org", transport: "url", url: "https://h/", managed: true, revision: "r7", syncStatus: "installed",
        enterpriseVerificationStatus: "verified", publisherVerificationStatus: null, enabled: true, variables: [] },
    ]);
    expect(host.textContent).toContain("Enterprise managed");
    host.querySelector<HTMLButtonElement>("button.mcp-header")!.click();
    await nextTick();
    expect(host.querySelector("form")).toBeNull();
    expect(host.textContent).toContain("Revision: r7");
    expect(host.textContent).toContain("Enterprise content: verified");
  });
});
