export type Tone = "destructive" | "warning" | "success" | "muted" | "sky";

/** "waiting_capability_approval" → "Waiting Capability Approval"; empty → "Unknown". */
export function statusLabel(status: string | null | undefined): string {
  const text = (status ?? "").trim();
  if (!text) return "Unknown";
  return text
    .split("_")
    .filter((part) => part.length > 0)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(" ");
}

/** Chat and trigger statuses. */
export function runStatusTone(status: string | null | undefined): Tone {
  const s = status ?? "";
  if (s === "failed" || s === "error") return "destructive";
  if (s === "running" || s === "waiting" || s === "interrupted" || s.startsWith("waiting_")) return "warning";
  if (s === "completed" || s === "dispatched") return "success";
  return "muted";
}

/** Process run statuses. */
export function processRunTone(status: string | null | undefined): Tone {
  switch (status) {
    case "failed":
    case "cancelled":
      return "destructive";
    case "running":
      return "sky";
    case "waiting_manual_gate":
    case "waiting_capability_approval":
    case "interrupted":
      return "warning";
    case "completed":
      return "success";
    default:
      return "muted";
  }
}

/** Server and agent runtime states. */
export function runtimeBadgeVariant(state: string | null | undefined): "success" | "warning" | "secondary" {
  if (state === "running") return "success";
  if (state === "error") return "warning";
  return "secondary";
}

/** Local short month, two-digit day, hour and minute; "Never" when missing. */
export function formatRailTime(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === "") return "Never";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "Never";
  return date.toLocaleString(undefined, { month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}
