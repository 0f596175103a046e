// Unsaved Markdown edits may veto leaving a view or closing the window. The
// Markdown editor installs the guard; without one, leaving is always allowed.

export interface LeaveGuard {
  hasUnsavedChanges(): boolean;
  confirmLeave(): Promise<boolean>;
}

let guard: LeaveGuard | null = null;

export function setLeaveGuard(next: LeaveGuard | null): void {
  guard = next;
}

export function hasUnsavedChanges(): boolean {
  return guard?.hasUnsavedChanges() ?? false;
}

export async function confirmLeave(): Promise<boolean> {
  if (!guard || !guard.hasUnsavedChanges()) return true;
  return guard.confirmLeave();
}
