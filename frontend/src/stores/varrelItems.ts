// What the companion is sent: pages of lists and approval items, and the
// pairing code rules shared by the client and the Varrel page.

const CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
const FINISHED = new Set(["completed", "failed", "cancelled", "canceled", "done"]);

export const SNAPSHOT_PAGE_LIMIT = 20;
const MAX_PAGE_LIMIT = 50;

/** Upper-case, only A-Z and 0-9, at most 4 characters. */
export function normalizeVarrelCode(code: string): string {
  return code.trim().toUpperCase().replace(/[^A-Z0-9]/g, "").slice(0, 4);
}

export function freshVarrelCode(random: Uint8Array): string {
  return Array.from(random.slice(0, 4), (byte) => CODE_ALPHABET[byte % 32]).join("");
}

export interface VarrelPage {
  offset: number;
  limit: number;
  total: number;
  hasMore: boolean;
  nextOffset: number | null;
}

export function pageOffset(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? Math.max(0, Math.trunc(value)) : 0;
}

export function pageLimit(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return SNAPSHOT_PAGE_LIMIT;
  return Math.min(MAX_PAGE_LIMIT, Math.max(1, Math.trunc(value)));
}

export function pageOf(offset: number, limit: number, total: number): VarrelPage {
  const hasMore = offset + limit < total;
  return { offset, limit, total, hasMore, nextOffset: hasMore ? offset + limit : null };
}

/** One page of `items` for the requested offset and limit. */
export function pageItems<T>(items: T[], offset: unknown, limit: unknown): { items: T[]; page: VarrelPage } {
  const start = pageOffset(offset);
  const size = pageLimit(limit);
  return { items: items.slice(start, start + size), page: pageOf(start, size, items.length) };
}

export function isUnfinishedRun(status: unknown): boolean {
  return !FINISHED.has(String(status ?? "").toLowerCase());
}

export function chatApprovalItem(state: any): any | null {
  const approval = state?.pendingCapabilityApproval;
  if (!approval) return null;
  const kind = approval.capabilityKind;
  // A file access request is stored under its tool's kind with the effect "file_access".
  const file = kind === "file_access" || kind === "file" || approval.effect === "file_access";
  return {
    id: approval.id,
    kind: file ? "chat_file" : "chat_capability",
    title: state?.conversation?.title || "Chat approval",
    summary: approval.summary,
    effect: approval.effect,
    warnings: approval.warnings ?? [],
    conversationId: state?.conversation?.id,
    createdAt: approval.createdAt,
  };
}

export function manualGateItemId(runId: string, gateNodeId: string): string {
  return `${runId}:${gateNodeId}`;
}

/** The items of one unfinished process run's state. */
export function processApprovalItems(state: any): any[] {
  const run = state?.run ?? {};
  const items: any[] = [];
  const approval = state?.pendingCapabilityApproval;
  if (approval) {
    items.push({
      id: approval.id,
      kind: "process_capability",
      title: run.processTitle || approval.nodeLabel || "Process approval",
      summary: approval.summary,
      effect: approval.effect,
      warnings: approval.warnings ?? [],
      runId: run.id,
      createdAt: approval.createdAt,
    });
  }
  const gate = state?.waitingManualGate;
  if (gate) {
    items.push({
      id: manualGateItemId(run.id, gate.nodeId),
      kind: "process_manual_gate",
      title: run.processTitle || gate.nodeLabel || "Manual gate",
      summary: gate.note || `Choose the next branch for ${gate.nodeLabel}.`,
      effect: "manual_gate",
      warnings: [],
      runId: run.id,
      gateNodeId: gate.nodeId,
      branches: gate.branches ?? [],
      createdAt: run.updatedAt,
    });
  }
  return items;
}

/** Newest first by `createdAt` compared as text; a missing value counts as empty. */
export function sortApprovals(items: any[]): any[] {
  const key = (item: any) => (typeof item.createdAt === "string" ? item.createdAt : "");
  return [...items].sort((a, b) => (key(a) < key(b) ? 1 : key(a) > key(b) ? -1 : 0));
}
