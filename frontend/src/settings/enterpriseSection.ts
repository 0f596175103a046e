// The texts of the Enterprise settings section, from the connection record.

type Json = any;

export type BadgeVariant = "muted" | "danger" | "warning" | "success";

export function enterpriseBadge(connection: Json): { text: string; variant: BadgeVariant } {
  if (!connection?.connected) return { text: "Not connected", variant: "muted" };
  if (connection.lastError) return { text: "Needs attention", variant: "danger" };
  const sync = connection.syncStatus;
  if (sync && sync !== "synced" && sync !== "connected") return { text: "Connected", variant: "warning" };
  return { text: "Connected", variant: "success" };
}

export function formatSyncTime(text: string): string {
  const time = new Date(text);
  return Number.isNaN(time.getTime()) ? text : time.toLocaleString();
}

export function enterpriseSyncLine(connection: Json): string {
  if (connection?.lastError) return "Sync needs attention";
  if (connection?.lastSyncAt) return "Synced " + formatSyncTime(String(connection.lastSyncAt));
  return "Ready to sync";
}

export function enterpriseDetailLines(connection: Json): string[] {
  const lines = [
    "Enterprise id: " + (connection?.enterpriseId || "unknown"),
    "Status: " + (connection?.status || "connected"),
    "Sync status: " + (connection?.syncStatus || "connected"),
    "Role: " + (connection?.role || "member"),
  ];
  const known: [string, unknown][] = [
    ["Enterprise user id: ", connection?.enterpriseUserId],
    ["Email: ", connection?.email],
    ["Connected at: ", connection?.connectedAt],
    ["Last sync: ", connection?.lastSyncAt],
    ["Last error: ", connection?.lastError],
  ];
  for (const [label, value] of known) if (value) lines.push(label + String(value));
  return lines;
}

/** Whether an enterprise-managed server launched as a local program is not publisher-verified. */
export function publisherVerificationPending(servers: Json[]): boolean {
  return servers.some(
    (server) =>
      server?.managed &&
      server.transport === "stdio" &&
      server.stdioLaunchMode === "executable" &&
      server.publisherVerificationStatus !== "verified",
  );
}
