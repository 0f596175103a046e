import { afterEach, describe, expect, it } from "vitest";
import { createApp, h, nextTick, reactive } from "vue";
import ProcessBoardInspector from "../../src/process/ProcessBoardInspector.vue";
import ProcessFileAccessEditor from "../../src/process/ProcessFileAccessEditor.vue";
import { defaultProcessSettings, type FlowNode } from "../../src/process/processBoard";
import { installRecordingBridge } from "./fakeBridge";

const mounted: { unmount(): void }[] = [];
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  document.body.innerHTML = "";
});

function mount(render: () => ReturnType<typeof h>) {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const app = createApp({ render });
  app.mount(host);
  mounted.push(app);
  return host;
}

const item = (id: string) => ({ id, label: id, detail: "" });
const buttonNamed = (host: HTMLElement, text: string) =>
  [...host.querySelectorAll("button")].find((b) => b.textContent?.includes(text)) as HTMLButtonElement;

describe("process node inspector", () => {
  function renderProcessNode(settings: Partial<ReturnType<typeof defaultProcessSettings>>) {
    const node: FlowNode = { id: "n", type: "process", label: "P", x: 0, y: 0, processSettings: { ...defaultProcessSettings(), ...settings } };
    const sent: any[] = [];
    const host = mount(() =>
      h(ProcessBoardInspector, {
        node,
        availableOutputs: [],
        mcpItems: [item("mcp-a")],
        a2aItems: [],
        skillItems: [item("skill:x"), item("skill:y"), item("skill:z")],
        endpoints: [],
        processes: [],
        editable: true,
        enterpriseLocalOnly: false,
        onProcessSettings: (next: any) => sent.push(next),
      }),
    );
    return { host, sent };
  }

  it.each([
    ["removing the last preloaded MCP item leaves an empty blacklist", { mcpConfig: { mode: "whitelist", items: ["mcp-a"] } }, "mcp-a", "mcpConfig", { mode: "blacklist", items: [] }],
    ["adding a skill to a blacklist of two makes a whitelist of that one", { skillConfig: { mode: "blacklist", items: ["skill:x", "skill:y"] } }, "skill:z", "skillConfig", { mode: "whitelist", items: ["skill:z"] }],
    ["adding to a whitelist keeps the others", { skillConfig: { mode: "whitelist", items: ["skill:x"] } }, "skill:y", "skillConfig", { mode: "whitelist", items: ["skill:x", "skill:y"] }],
  ] as const)("%s", (_name, settings, clicked, key, expected) => {
    const { host, sent } = renderProcessNode(settings as any);
    buttonNamed(host, clicked).click();
    expect(sent.at(-1)[key]).toEqual(expected);
  });

  it("lists saved ids no service matches under Unavailable Entries", () => {
    const { host } = renderProcessNode({ a2aConfig: { mode: "whitelist", items: ["gone-agent"] } });
    expect(host.textContent).toContain("Unavailable Entries");
    expect(host.textContent).toContain("These saved A2A filters do not match a current configured agent ID.");
    expect(host.textContent).toContain("No available A2A agents. Saved IDs remain listed below.");
  });
});

describe("process file access editor", () => {
  it("refuses a path already selected up to case and a trailing slash, and offers no 65th path", async () => {
    let picked = "/Home/User/Docs/";
    installRecordingBridge(() => picked);
    const state = reactive({ entries: [{ id: "1", path: "/home/user/docs", kind: "folder", access: "read_only" }] as any[] });
    const changes: any[] = [];
    const host = mount(() =>
      h(ProcessFileAccessEditor, {
        fileAccess: { version: 1, entries: state.entries },
        editable: true,
        onChange: (next: any) => {
          changes.push(next);
          state.entries = next.entries;
        },
      }),
    );
    buttonNamed(host, "Add folder").click();
    await new Promise((r) => setTimeout(r, 0));
    await nextTick();
    expect(host.textContent).toContain("This path is already selected.");
    expect(changes).toHaveLength(0);
    picked = "/home/user/other";
    buttonNamed(host, "Add file").click();
    await new Promise((r) => setTimeout(r, 0));
    expect(changes.at(-1).entries.at(-1)).toMatchObject({ path: "/home/user/other", kind: "file", access: "read_only" });
    state.entries = Array.from({ length: 64 }, (_, i) => ({ id: String(i), path: `/p/${i}`, kind: "file", access: "read_only" }));
    await nextTick();
    expect(buttonNamed(host, "Add file").disabled).toBe(true);
    expect(buttonNamed(host, "Add folder").disabled).toBe(true);
  });
});
