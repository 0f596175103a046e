import { afterEach, describe, expect, it } from "vitest";
import { createApp, nextTick } from "vue";
import UpdatePanel from "../../src/shell/updates/UpdatePanel.vue";
import {
  DesktopUpdateMonitor,
  pollDelayMs,
  type MonitorTimers,
  type UpdateClient,
} from "../../src/shell/updates/DesktopUpdateMonitor";
import type { DesktopUpdateState } from "../../src/shell/updates/updateStatus";

const HOUR = 60 * 60 * 1000;

function fakeClient(overrides: Partial<UpdateClient> = {}) {
  const calls: string[] = [];
  let handler: ((state: DesktopUpdateState) => void) | null = null;
  const client: UpdateClient = {
    getDesktopUpdate: async () => {
      calls.push("get");
      return { phase: "idle", channel: "stable", currentVersion: "1.2.0" };
    },
    checkDesktopUpdate: async (download, automatic) => {
      calls.push(`check download=${download} automatic=${automatic}`);
      return { phase: "idle", channel: "stable", currentVersion: "1.2.0" };
    },
    cancelDesktopUpdate: async () => {
      calls.push("cancel");
    },
    applyDesktopUpdate: async () => {
      calls.push("apply");
    },
    onDesktopUpdate: async (h) => {
      calls.push("listen");
      handler = h;
      return () => {
        calls.push("unlisten");
        handler = null;
      };
    },
    ...overrides,
  };
  return { client, calls, emit: (state: DesktopUpdateState) => handler?.(state) };
}

function manualTimers() {
  const scheduled: { fn: () => void; ms: number }[] = [];
  const timers: MonitorTimers = {
    setTimeout: (fn, ms) => {
      scheduled.push({ fn, ms });
      return scheduled.length;
    },
    clearTimeout: () => undefined,
    random: () => 0.5,
  };
  return { timers, scheduled };
}

const mounted: { unmount(): void }[] = [];
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  document.body.innerHTML = "";
});

async function renderPanel(monitor: DesktopUpdateMonitor) {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const app = createApp(UpdatePanel, { monitor });
  app.mount(host);
  mounted.push(app);
  await nextTick();
  return host;
}

const buttons = (host: HTMLElement) => Array.from(host.querySelectorAll("button")).map((b) => b.textContent!.trim());

describe("update panel", () => {
  // [state, error, status line, buttons, spinner shown]
  const PHASES: [DesktopUpdateState | null, string | null, string, string[], boolean][] = [
    [null, null, "Checking for updates…", [], true],
    [null, "Network is unreachable.", "Update couldn't complete", ["Check for updates"], false],
    [{ phase: "idle" }, null, "You're up to date", ["Check for updates"], false],
    [{ phase: "checking" }, null, "Checking for updates…", [], true],
    [{ phase: "available", version: "1.3.0" }, null, "An update is available · 1.3.0", ["Download update"], false],
    [{ phase: "downloading", version: "1.3.0" }, null, "Downloading update… · 1.3.0", ["Cancel"], true],
    [{ phase: "downloading", downloaded: 333, total: 1000 }, null, "Downloading update (33%)", ["Cancel"], true],
    [{ phase: "downloading", downloaded: 2000, total: 1000 }, null, "Downloading update (100%)", ["Cancel"], true],
    [{ phase: "verifying" }, null, "Verifying update…", [], true],
    [{ phase: "ready", version: "1.3.0" }, null, "Ready to restart · 1.3.0", ["Install and restart"], false],
    [{ phase: "installing" }, null, "Installing update…", [], true],
    [{ phase: "managed" }, null, "Managed by your organization", [], false],
    [{ phase: "source" }, null, "Local development build", [], false],
    [{ phase: "error", message: "Signature mismatch." }, null, "Update couldn't complete", ["Check for updates"], false],
    [{ phase: "paused" }, null, "Morvane updates", ["Check for updates"], false],
  ];

  it.each(PHASES)("state %j with error %s", async (state, error, status, expectedButtons, spinner) => {
    const monitor = new DesktopUpdateMonitor(fakeClient().client, manualTimers().timers);
    monitor.data.state = state;
    monitor.data.error = error;
    const host = await renderPanel(monitor);
    expect(host.querySelector(".status-line")!.textContent!.trim()).toBe(status);
    expect(buttons(host)).toEqual(expectedButtons);
    expect(host.querySelector(".spin") !== null).toBe(spinner);
    expect(host.querySelector('progress[aria-label="Update download"]') !== null).toBe(state?.phase === "downloading");
  });

  it("shows the heading, version, notes and the alert", async () => {
    const monitor = new DesktopUpdateMonitor(fakeClient().client, manualTimers().timers);
    monitor.data.state = { phase: "error", channel: "dev", currentVersion: "1.2.0", notes: "Faster", message: "Disk full." };
    const host = await renderPanel(monitor);
    expect(host.querySelector("h2")!.textContent).toBe("Morvane Dev");
    expect(host.querySelector(".version")!.textContent).toBe("Version 1.2.0");
    expect(host.querySelector("details summary")!.textContent).toBe("What's new");
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("Disk full.");
    monitor.data.error = "Network is unreachable.";
    await nextTick();
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("Network is unreachable.");
    expect(host.querySelector('section[aria-label="Application updates"]')).not.toBeNull();
  });

  it("says plainly that updates are not available when this build has no update commands", async () => {
    const { client } = fakeClient({
      getDesktopUpdate: () => Promise.reject("Command get_desktop_update not found"),
    });
    const monitor = new DesktopUpdateMonitor(client, manualTimers().timers);
    await monitor.startPoller();
    const host = await renderPanel(monitor);
    expect(host.querySelector(".status-line")!.textContent!.trim()).toBe("Not available in this version.");
    expect(buttons(host)).toEqual([]);
    expect(host.querySelector('[role="alert"]')).toBeNull();
    monitor.stopPoller();
  });

  it("notes managed and source builds", async () => {
    const monitor = new DesktopUpdateMonitor(fakeClient().client, manualTimers().timers);
    monitor.data.state = { phase: "managed" };
    const host = await renderPanel(monitor);
    expect(host.textContent).toContain("Your IT team delivers updates through Company Portal.");
    monitor.data.state = { phase: "source" };
    await nextTick();
    expect(host.textContent).toContain("Source builds never install updates.");
  });

  it("buttons run download, restart and cancel", async () => {
    const { client, calls } = fakeClient();
    const monitor = new DesktopUpdateMonitor(client, manualTimers().timers);
    monitor.data.state = { phase: "available" };
    const host = await renderPanel(monitor);
    host.querySelector("button")!.click();
    await nextTick();
    monitor.data.state = { phase: "downloading" };
    await nextTick();
    (Array.from(host.querySelectorAll("button")).find((b) => b.textContent!.trim() === "Cancel") as HTMLElement).click();
    monitor.data.state = { phase: "ready" };
    await nextTick();
    host.querySelector("button")!.click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls).toEqual(["check download=true automatic=false", "cancel", "apply"]);
  });
});

describe("update monitor", () => {
  it("runs one check at a time and records failures as text", async () => {
    let release!: (state: DesktopUpdateState) => void;
    const { client, calls } = fakeClient({
      checkDesktopUpdate: (download, automatic) => {
        calls.push(`check download=${download} automatic=${automatic}`);
        return new Promise((resolve) => (release = resolve));
      },
    });
    const monitor = new DesktopUpdateMonitor(client, manualTimers().timers);
    const first = monitor.check();
    await monitor.check(true);
    release({ phase: "available" });
    await first;
    expect(calls).toEqual(["check download=false automatic=false"]);
    expect(monitor.data.state).toEqual({ phase: "available" });

    client.checkDesktopUpdate = async () => {
      throw "Update server unreachable.";
    };
    await monitor.check();
    expect(monitor.data.error).toBe("Update server unreachable.");
  });

  it("a vetoing pre-restart check stops the restart until it is removed", async () => {
    const { client, calls } = fakeClient();
    const monitor = new DesktopUpdateMonitor(client, manualTimers().timers);
    monitor.data.state = { phase: "ready" };
    let unsent = true;
    monitor.registerPreRestartCheck(async () => {
      if (unsent) throw new Error("Send or clear your unsent message before restarting to update.");
    });
    await monitor.restart();
    expect(monitor.data.error).toBe("Send or clear your unsent message before restarting to update.");
    expect(monitor.data.restarting).toBe(false);
    expect(calls).not.toContain("apply");
    unsent = false;
    await monitor.restart();
    expect(monitor.data.error).toBeNull();
    expect(monitor.data.restarting).toBe(true);
    expect(calls).toContain("apply");
  });

  it("removing a check lets the restart through", async () => {
    const { client, calls } = fakeClient();
    const monitor = new DesktopUpdateMonitor(client, manualTimers().timers);
    const remove = monitor.registerPreRestartCheck(async () => {
      throw new Error("Save or discard Markdown edits before updating.");
    });
    remove();
    await monitor.restart();
    expect(calls).toEqual(["apply"]);
  });

  it("with phase managed the poller never checks", async () => {
    const { client, calls } = fakeClient({
      getDesktopUpdate: async () => ({ phase: "managed", channel: "stable" }),
    });
    const { timers, scheduled } = manualTimers();
    const monitor = new DesktopUpdateMonitor(client, timers);
    await monitor.startPoller();
    scheduled[0].fn();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls.filter((c) => c.startsWith("check"))).toEqual([]);
    expect(scheduled).toHaveLength(2);
    monitor.stopPoller();
    expect(calls).toContain("unlisten");
  });

  it("backs off after failed automatic checks and returns to the base interval after a success", async () => {
    let fail = true;
    const { client } = fakeClient({
      checkDesktopUpdate: async () => {
        if (fail) throw new Error("offline");
        return { phase: "idle", channel: "stable" };
      },
    });
    const { timers, scheduled } = manualTimers();
    const monitor = new DesktopUpdateMonitor(client, timers);
    await monitor.startPoller();
    for (let round = 0; round < 4; round += 1) await monitor.round();
    fail = false;
    await monitor.round();
    monitor.stopPoller();
    expect(scheduled.map((s) => s.ms / HOUR)).toEqual([1, 2, 4, 6, 6, 6]);
    expect(monitor.data.failures).toBe(0);
  });

  it("takes the event's payload as its state", async () => {
    const { client, emit } = fakeClient();
    const monitor = new DesktopUpdateMonitor(client, manualTimers().timers);
    await monitor.startPoller();
    emit({ phase: "ready", version: "2.0.0" });
    expect(monitor.data.state).toEqual({ phase: "ready", version: "2.0.0" });
    monitor.stopPoller();
  });

  // [channel, failures, random, hours]
  const DELAYS: [string, number, number, number][] = [
    ["stable", 0, 0.5, 6],
    ["dev", 0, 0.5, 1],
    ["dev", 3, 0.5, 1],
    ["stable", 5, 0.5, 6],
    ["stable", 1, 0, 0.9],
    ["stable", 0, 1, 6.6],
  ];
  it.each(DELAYS)("delay on %s after %i failures (random %f) is %f h", (channel, failures, random, hours) => {
    expect(pollDelayMs(channel, failures, random) / HOUR).toBeCloseTo(hours, 6);
  });
});
