import { afterEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick } from "vue";
import AppTitleBar from "../../src/shell/AppTitleBar.vue";
import { desktopUpdateMonitor } from "../../src/shell/updates/DesktopUpdateMonitor";
import { setLeaveGuard } from "../../src/shell/leaveGuard";
import { installRecordingBridge } from "./fakeBridge";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function windowOps(maximized: { value: boolean }) {
  return {
    minimize: vi.fn(async () => undefined),
    toggleMaximize: vi.fn(async () => {
      maximized.value = !maximized.value;
    }),
    isMaximized: vi.fn(async () => maximized.value),
    startDragging: vi.fn(async () => undefined),
    close: vi.fn(async () => undefined),
    destroy: vi.fn(async () => undefined),
  };
}

async function mountTitleBar(answer: (cmd: string) => unknown = () => ({ phase: "idle" })) {
  const bridge = installRecordingBridge((call) => answer(call.cmd));
  const maximized = { value: false };
  const ops = windowOps(maximized);
  window.__morvane!.window = ops;
  const host = document.createElement("div");
  document.body.appendChild(host);
  const app = createApp(AppTitleBar);
  app.mount(host);
  await settle();
  await nextTick();
  return { app, host, ops, bridge };
}

afterEach(() => {
  setLeaveGuard(null);
  desktopUpdateMonitor.stopPoller();
  desktopUpdateMonitor.data.state = null;
  desktopUpdateMonitor.data.error = null;
  desktopUpdateMonitor.data.restarting = false;
  document.body.innerHTML = "";
  delete window.__morvane;
});

const button = (host: HTMLElement, label: string) => host.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);

describe("title bar", () => {
  it("closes only when no unsaved Markdown stands in the way", async () => {
    const { app, ops, bridge } = await mountTitleBar();
    let allow = false;
    setLeaveGuard({ hasUnsavedChanges: () => true, confirmLeave: async () => allow });
    bridge.emit("window-close-requested", null);
    await settle();
    expect(ops.destroy).not.toHaveBeenCalled();
    allow = true;
    bridge.emit("window-close-requested", null);
    await settle();
    expect(ops.destroy).toHaveBeenCalledTimes(1);
    app.unmount();
    expect(bridge.listenerCount("window-close-requested")).toBe(0);
  });

  it("toggles Maximize and Restore from the window's state", async () => {
    const { app, host, ops } = await mountTitleBar();
    button(host, "Close")!.click();
    expect(ops.close).toHaveBeenCalledTimes(1);
    button(host, "Maximize")!.click();
    await settle();
    await nextTick();
    expect(button(host, "Restore")).not.toBeNull();
    expect(ops.toggleMaximize).toHaveBeenCalledTimes(1);
    app.unmount();
  });

  it("names the updates button after the phase and vetoes an update over unsaved Markdown", async () => {
    const { app, host, bridge } = await mountTitleBar(() => ({ phase: "ready", version: "2.0.0" }));
    expect(host.querySelector(".updates-button")!.textContent!.trim()).toBe("Update ready");
    bridge.emit("desktop-update", { phase: "available" });
    await nextTick();
    expect(host.querySelector(".updates-button")!.textContent!.trim()).toBe("Update available");
    bridge.emit("desktop-update", { phase: "idle" });
    await nextTick();
    expect(host.querySelector(".updates-button")!.textContent!.trim()).toBe("Updates");

    setLeaveGuard({ hasUnsavedChanges: () => true, confirmLeave: async () => false });
    await desktopUpdateMonitor.restart();
    expect(desktopUpdateMonitor.data.error).toBe("Save or discard Markdown edits before updating.");
    expect(bridge.calls.map((c) => c.cmd)).not.toContain("apply_desktop_update");
    app.unmount();
  });

  it("logs a failed window operation and changes nothing else", async () => {
    const { app, host, ops } = await mountTitleBar();
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    ops.minimize.mockRejectedValueOnce(new Error("no display"));
    button(host, "Minimize")!.click();
    await settle();
    expect(logged).toHaveBeenCalledWith("Unable to minimize the application window.", expect.any(Error));
    logged.mockRestore();
    app.unmount();
  });
});
