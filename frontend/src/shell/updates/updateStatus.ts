import { notAvailableText } from "../notAvailable";

export interface DesktopUpdateState {
  phase: string;
  channel?: string | null;
  currentVersion?: string | null;
  version?: string | null;
  downloaded?: number | null;
  total?: number | null;
  notes?: string | null;
  message?: string | null;
}

export const BUSY_PHASES = new Set(["checking", "downloading", "verifying", "installing"]);

/**
 * The phase the panel shows: the state's, else "unavailable" when this build
 * has no update commands, else "error" after a failure, else "checking".
 */
export function shownPhase(state: DesktopUpdateState | null, error: string | null, unavailable = false): string {
  if (state) return state.phase;
  if (unavailable) return "unavailable";
  return error ? "error" : "checking";
}

export function downloadPercent(state: DesktopUpdateState | null): number | null {
  if (!state || typeof state.total !== "number" || state.total <= 0) return null;
  const downloaded = typeof state.downloaded === "number" ? state.downloaded : 0;
  return Math.min(100, Math.round((downloaded / state.total) * 100));
}

export function statusLine(phase: string, state: DesktopUpdateState | null): string {
  switch (phase) {
    case "idle":
      return "You're up to date";
    case "checking":
      return "Checking for updates…";
    case "available":
      return "An update is available";
    case "downloading": {
      const percent = downloadPercent(state);
      return percent === null ? "Downloading update…" : `Downloading update (${percent}%)`;
    }
    case "verifying":
      return "Verifying update…";
    case "ready":
      return "Ready to restart";
    case "installing":
      return "Installing update…";
    case "managed":
      return "Managed by your organization";
    case "source":
      return "Local development build";
    case "error":
      return "Update couldn't complete";
    case "unavailable":
      return notAvailableText;
    default:
      return "Morvane updates";
  }
}

export function updatesButtonLabel(phase: string | undefined): string {
  if (phase === "ready") return "Update ready";
  if (phase === "available") return "Update available";
  return "Updates";
}
