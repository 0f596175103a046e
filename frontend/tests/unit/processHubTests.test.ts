import { afterEach, describe, expect, it } from "vitest";
import { createApp, h, nextTick, type App } from "vue";
import ProcessHub from "../../src/process/ProcessHub.vue";
import { installRecordingBridge, type RecordedCall } from "./fakeBridge";

const apps: App[] = [];
afterEach(() => {
  while (apps.length) apps.pop()!.unmount();
  document.body.innerHTML = "";
});

const settle = async () => {
  for (let i = 0; i < 5; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    await nextTick();
  }
};

const published = {
  id: "P1",
  title: "Published",
  preview: "",
  publishedVersion: "2",
  managedBy: "enterprise_publisher",
  managedResourceId: "res-1",
};
const local = { id: "P2", title: "Local", preview: "", publishedVersion: "1", managedBy: null, managedResourceId: null };

async function mountHub(connection: (call: RecordedCall) => unknown) {
  const bridge = installRecordingBridge((call) => {
    if (call.cmd === "list_processes") return [published, local];
    if (call.cmd === "get_enterprise_connection") return connection(call);
    if (call.cmd === "prepare_quality_run") return { process: {}, manifest: { steps: [] }, counters: {}, suite: null };
    return null;
  });
  const host = document.createElement("div");
  document.body.appendChild(host);
  const app = createApp({ render: () => h(ProcessHub) });
  app.mount(host);
  apps.push(app);
  await settle();
  return bridge;
}

async function menuOf(title: string): Promise<string[]> {
  const card = document.querySelector(`article[aria-label="${title}"]`)!;
  (card.querySelector('button[aria-label="Open process actions"]') as HTMLButtonElement).click();
  await settle();
  const items = [...document.querySelectorAll('[role="menuitem"]')].map((item) => item.textContent!.trim());
  document.body.click();
  await settle();
  return items;
}

describe("process hub Run tests", () => {
  it("is on the enterprise process's card for an admin, never on a local one, and opens the runner", async () => {
    const bridge = await mountHub(() => ({ connected: true, status: "active", role: "admin" }));
    expect(await menuOf("Local")).not.toContain("Run tests");
    const card = document.querySelector('article[aria-label="Published"]')!;
    (card.querySelector('button[aria-label="Open process actions"]') as HTMLButtonElement).click();
    await settle();
    const runTests = [...document.querySelectorAll('[role="menuitem"]')].find((i) => i.textContent!.trim() === "Run tests");
    expect(runTests).toBeTruthy();
    (runTests as HTMLButtonElement).click();
    await settle();
    expect(document.querySelector('[role="dialog"][aria-label="Run tests"]')).toBeTruthy();
    expect(bridge.calls.find((c) => c.cmd === "prepare_quality_run")?.args).toEqual({
      input: { localProcessId: "P1", processResourceId: "res-1", processVersion: "2" },
    });
    expect(document.body.textContent).toContain("No enterprise test suite exists for this process.");
  });

  it("is hidden everywhere, with no error shown, when the connection cannot be read", async () => {
    await mountHub(() => {
      throw "Storage is busy";
    });
    expect(await menuOf("Published")).not.toContain("Run tests");
    expect(document.body.textContent).not.toContain("Storage is busy");
  });
});
