import { describe, expect, it } from "vitest";
import { installRecordingBridge, type RecordedCall } from "./fakeBridge";
import { EnterpriseConnectionState } from "../../src/stores/serviceInventory";
import {
  enterpriseBadge,
  enterpriseDetailLines,
  enterpriseSyncLine,
  publisherVerificationPending,
} from "../../src/settings/enterpriseSection";

const connected = { connected: true, enterpriseId: "e1", status: "active", syncStatus: "synced", role: "owner" };

function stateWith(answers: Record<string, unknown>) {
  const bridge = installRecordingBridge((call: RecordedCall) => {
    const answer = answers[call.cmd];
    return typeof answer === "function" ? (answer as (c: RecordedCall) => unknown)(call) : (answer ?? null);
  });
  return { bridge, state: new EnterpriseConnectionState() };
}

describe("enterprise connection state", () => {
  it("saves the account, connects, syncs and reads the connection again", async () => {
    const { bridge, state } = stateWith({
      connect_enterprise: { connected: true, syncStatus: "connected" },
      sync_enterprise_artifacts: { synced: true, status: "synced", artifactCount: 3 },
      get_enterprise_connection: connected,
    });
    await state.connect("e1", { email: "a@example.com", token: "acct-token" });
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      "save_enterprise_account",
      "connect_enterprise",
      "sync_enterprise_artifacts",
      "get_enterprise_connection",
    ]);
    expect(bridge.calls[0].args).toEqual({ input: { email: "a@example.com", token: "acct-token" } });
    expect(bridge.calls[1].args).toEqual({ input: { enterpriseId: "e1" } });
    expect(state.data.message).toBe("Enterprise sync completed (3 artifacts).");
    expect(state.data.connection).toEqual(connected);
    expect(state.data.busy).toBe(false);
  });

  it("reads the connection after a failed sync and reports the sync's failure", async () => {
    const { bridge, state } = stateWith({
      connect_enterprise: { connected: true },
      sync_enterprise_artifacts: () => Promise.reject("enterprise skill archive size did not match its signed manifest"),
      get_enterprise_connection: () => Promise.reject("Database is locked."),
    });
    await state.connect("e1");
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["connect_enterprise", "sync_enterprise_artifacts", "get_enterprise_connection"]);
    expect(state.data.error).toBe("enterprise skill archive size did not match its signed manifest");
    expect(state.data.message).toBeNull();
  });

  it("names the outcome of a sync, the portal and the exit", async () => {
    const opened: string[] = [];
    const cases: [unknown, string][] = [
      [{ synced: true, status: "synced", artifactCount: 2 }, "Synced 2 enterprise artifacts."],
      [{ synced: false, status: "not_connected", artifactCount: 0 }, "Enterprise sync not_connected."],
    ];
    for (const [answer, message] of cases) {
      const { state } = stateWith({ sync_enterprise_artifacts: answer, get_enterprise_connection: connected });
      await state.syncNow();
      expect(state.data.message).toBe(message);
    }
    const { state } = stateWith({
      get_enterprise_portal_link: { url: "https://portal.example.com/x", expiresAt: null },
      disconnect_enterprise: { connected: false },
    });
    window.__morvane!.openUrl = async (url: string) => void opened.push(url);
    await state.openPortal();
    expect(opened).toEqual(["https://portal.example.com/x"]);
    await state.exitEnterprise();
    expect(state.data.connection).toEqual({ connected: false });
    expect(state.data.message).toBe("Enterprise connection removed.");
  });
});

describe("enterprise section texts", () => {
  it("badges the connection", () => {
    const cases: [unknown, string, string][] = [
      [null, "Not connected", "muted"],
      [{ connected: false, lastError: "x" }, "Not connected", "muted"],
      [{ ...connected, lastError: "Sync failed" }, "Needs attention", "danger"],
      [{ ...connected, syncStatus: "stale" }, "Connected", "warning"],
      [{ ...connected, syncStatus: "connected" }, "Connected", "success"],
      [connected, "Connected", "success"],
    ];
    for (const [connection, text, variant] of cases) expect(enterpriseBadge(connection)).toEqual({ text, variant });
  });

  it("says how the sync stands and what is known of the connection", () => {
    expect(enterpriseSyncLine({ ...connected, lastError: "x", lastSyncAt: "2026-01-01T00:00:00Z" })).toBe("Sync needs attention");
    expect(enterpriseSyncLine({ ...connected, lastSyncAt: "2026-01-01T00:00:00Z" })).toMatch(/^Synced \S/);
    expect(enterpriseSyncLine(connected)).toBe("Ready to sync");
    expect(enterpriseDetailLines({ connected: true, email: "a@example.com" })).toEqual([
      "Enterprise id: unknown",
      "Status: connected",
      "Sync status: connected",
      "Role: member",
      "Email: a@example.com",
    ]);
  });

  it("marks managed local programs whose publisher is not verified", () => {
    const program = { managed: true, transport: "stdio", stdioLaunchMode: "executable" };
    expect(publisherVerificationPending([{ ...program, publisherVerificationStatus: "verified" }])).toBe(false);
    expect(publisherVerificationPending([{ ...program, publisherVerificationStatus: "untrusted" }])).toBe(true);
    expect(publisherVerificationPending([{ ...program, managed: false, publisherVerificationStatus: "untrusted" }])).toBe(false);
    expect(publisherVerificationPending([{ managed: true, transport: "url", publisherVerificationStatus: null }])).toBe(false);
  });
});
