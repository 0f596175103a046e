import { afterEach, describe, expect, it } from "vitest";
import { createApp, h, nextTick } from "vue";
import { installRecordingBridge } from "./fakeBridge";
import SettingsA2aSection from "../../src/settings/SettingsA2aSection.vue";
import { SettingsController } from "../../src/settings/settingsController";
import { ServiceInventory } from "../../src/stores/serviceInventory";
import {
  A2A_AGENT_REMOVED,
  A2A_AGENT_UPDATED,
  A2A_HEADERS_UNIQUE,
  A2A_HEADER_NEEDS_NAME,
  A2A_NAME_REQUIRED,
  A2A_POLLING_RANGE,
  A2A_SECRET_PLACEHOLDER,
  A2A_TIMEOUT_RANGE,
  A2A_URL_INVALID,
  A2A_URL_NEEDS_HTTPS,
  A2A_URL_REQUIRED,
  a2aFormFromRecord,
  a2aRecord,
  newA2aForm,
  validateA2aForm,
  type A2aAgentForm,
} from "../../src/settings/a2aAgentForm";

function form(change: Partial<A2aAgentForm> = {}): A2aAgentForm {
  return { ...newA2aForm(), name: "peer", cardUrl: "https://agent.test/card", ...change };
}

describe("A2A agent form", () => {
  it.each([
    ["a blank name", form({ name: " " }), A2A_NAME_REQUIRED],
    ["a blank card URL", form({ cardUrl: " " }), A2A_URL_REQUIRED],
    ["a card URL that does not parse", form({ cardUrl: "card" }), A2A_URL_INVALID],
    ["plain HTTP on the network", form({ cardUrl: "http://192.168.1.5/card" }), A2A_URL_NEEDS_HTTPS],
    ["plain HTTP to 127.0.0.2", form({ cardUrl: "http://127.0.0.2/card" }), A2A_URL_NEEDS_HTTPS],
    ["a time-out below what is stored", form({ timeoutSeconds: 4 }), A2A_TIMEOUT_RANGE],
    ["a fractional time-out", form({ timeoutSeconds: "5.5" }), A2A_TIMEOUT_RANGE],
    ["a polling interval of 301", form({ pollingIntervalSeconds: 301 }), A2A_POLLING_RANGE],
    [
      "header names equal but for case",
      form({ headers: [{ name: "X-Key", value: "a", configured: false }, { name: "x-key ", value: "", configured: true }] }),
      A2A_HEADERS_UNIQUE,
    ],
    ["a stored header without a name", form({ headers: [{ name: " ", value: "", configured: true }] }), A2A_HEADER_NEEDS_NAME],
    ["plain HTTP to localhost", form({ cardUrl: "http://LOCALHOST:8080/card" }), null],
    ["plain HTTP to [::1]", form({ cardUrl: "http://[::1]:8080/card" }), null],
  ])("%s", (_, input, expected) => {
    expect(validateA2aForm(input)).toBe(expected);
  });

  it("sends every named header as a secret and keeps a stored value it was not given", () => {
    const edited = a2aFormFromRecord({
      id: "a2a-1",
      name: "peer",
      description: null,
      cardUrl: "http://127.0.0.1:9/card",
      timeoutSeconds: 60,
      pollingIntervalSeconds: 3,
      headers: [{ name: "X-Key", secret: true, configured: true }],
      enabled: false,
    });
    edited.headers.push({ name: " ", value: "", configured: false });
    expect(a2aRecord(edited)).toEqual({
      id: "a2a-1",
      name: "peer",
      description: null,
      cardUrl: "http://127.0.0.1:9/card",
      timeoutSeconds: 60,
      pollingIntervalSeconds: 3,
      headers: [{ name: "X-Key", value: null, secret: true, configured: true }],
      enabled: false,
    });
  });
});

describe("Agents (A2A) section", () => {
  const apps: { unmount(): void }[] = [];
  afterEach(() => {
    while (apps.length) apps.pop()!.unmount();
    document.body.innerHTML = "";
  });

  const stored = {
    id: "a2a-1",
    name: "peer",
    description: null,
    cardUrl: "http://127.0.0.1:9/card",
    timeoutSeconds: 300,
    pollingIntervalSeconds: 1,
    headers: [{ name: "X-Key", secret: true, configured: true }],
    enabled: true,
    managed: false,
  };
  const emptyPolicy = { modelBudget: { contextTokens: 128000 }, loadFromStartIds: ["mcp-x"], autoAllowWriteIds: [], autoAllowDestructiveIds: [] };

  async function render(agents: unknown[]) {
    let policy: any = emptyPolicy;
    const bridge = installRecordingBridge(({ cmd, args }) => {
      if (cmd === "list_a2a_agents") return agents;
      if (cmd === "list_a2a_runtime_statuses" || cmd === "list_a2a_agent_cards") return [];
      if (cmd === "get_settings") return { toolPolicy: policy, sectionRevisions: { toolPolicy: 4 } };
      if (cmd === "save_tool_policy") {
        policy = (args.input as any).toolPolicy;
        return { revision: 5, toolPolicy: policy };
      }
      if (cmd === "save_a2a_agent") return { ...(args.config as object), id: (args.config as any).id ?? "a2a-new" };
      return null;
    });
    const inventory = new ServiceInventory();
    await inventory.a2aRegistry.bootstrap();
    const controller = new SettingsController(inventory);
    await controller.load();
    const host = document.createElement("div");
    document.body.appendChild(host);
    const app = createApp({ render: () => h(SettingsA2aSection, { serviceInventory: inventory, controller }) });
    app.mount(host);
    apps.push(app);
    await nextTick();
    return { host, bridge, controller };
  }

  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const button = (host: HTMLElement, text: string) =>
    [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;
  const check = (host: HTMLElement, label: string) =>
    [...host.querySelectorAll("label")].find((l) => l.textContent?.trim() === label)!.querySelector("input")!;

  it("puts the agent's id on the tool policy lists its switches name", async () => {
    const { host, bridge } = await render([stored]);
    expect(check(host, "Load agent from start").checked).toBe(false);
    check(host, "Auto-allow delegation").click();
    await settle();
    const first = bridge.calls.filter((c) => c.cmd === "save_tool_policy")[0].args.input as any;
    expect(first.expectedRevision).toBe(4);
    expect(first.toolPolicy).toMatchObject({ loadFromStartIds: ["mcp-x"], autoAllowWriteIds: ["a2a-1"], autoAllowDestructiveIds: [] });

    check(host, "Load agent from start").click();
    await settle();
    const second = bridge.calls.filter((c) => c.cmd === "save_tool_policy")[1].args.input as any;
    expect(second.expectedRevision).toBe(5);
    expect(second.toolPolicy).toMatchObject({ loadFromStartIds: ["a2a-1", "mcp-x"], autoAllowWriteIds: ["a2a-1"] });
    await nextTick();
    expect(check(host, "Load agent from start").checked).toBe(true);
    expect(check(host, "Auto-allow delegation").checked).toBe(true);
  });

  it("edits one agent at a time, keeps its stored header and deletes it after the question", async () => {
    const { host, bridge } = await render([stored, { ...stored, id: "a2a-2", name: "other", headers: [] }]);
    const headers = host.querySelectorAll<HTMLButtonElement>("button.a2a-header-button");
    headers[0].click();
    await nextTick();
    expect(host.querySelectorAll("form")).toHaveLength(1);
    expect(host.querySelector<HTMLInputElement>('input[aria-label="Header value"]')!.placeholder).toBe(A2A_SECRET_PLACEHOLDER);
    headers[1].click();
    await nextTick();
    expect(host.querySelectorAll("form")).toHaveLength(1);
    expect(host.querySelector('input[aria-label="Header value"]')).toBeNull();
    headers[0].click();
    await nextTick();

    button(host, "Save changes").click();
    await settle();
    const saved = bridge.calls.find((c) => c.cmd === "save_a2a_agent")!.args.config as any;
    expect(saved.headers).toEqual([{ name: "X-Key", value: null, secret: true, configured: true }]);
    expect(host.textContent).toContain(A2A_AGENT_UPDATED);
    expect(host.querySelector("form")).toBeNull();

    host.querySelector<HTMLButtonElement>("button.a2a-header-button")!.click();
    await nextTick();
    button(host, "Delete").click();
    await nextTick();
    expect(host.textContent).toContain("Delete this agent?");
    expect(bridge.calls.some((c) => c.cmd === "delete_a2a_agent")).toBe(false);
    button(host, "Delete").click();
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "delete_a2a_agent")?.args).toEqual({ id: "a2a-1" });
    expect(host.textContent).toContain(A2A_AGENT_REMOVED);
  });
});
