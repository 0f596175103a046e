// Items the review pane opens, and what it reads from file previews.

type Json = any;

export interface ReviewItem {
  id: string;
  title: string;
  kind: "file" | "run" | "approval";
  relativePath?: string;
  runId?: string;
  selectedStepIds?: string[];
  content?: string;
}

export const fileItem = (file: Json): ReviewItem => ({
  id: `file:${file.relativePath}`,
  title: file.displayName || file.relativePath,
  kind: "file",
  relativePath: file.relativePath,
});
export const runItem = (runId: string, title = "Run details"): ReviewItem => ({ id: `run:${runId}`, title, kind: "run", runId });
export const activityItem = (runId: string, stepIds: string[], title: string): ReviewItem => ({
  id: `activity:${runId}:${stepIds.join(",")}`,
  title,
  kind: "run",
  runId,
  selectedStepIds: stepIds,
});
export const approvalItem = (approvalId: string, content: string): ReviewItem => ({
  id: `approval:${approvalId}`,
  title: "Approval details",
  kind: "approval",
  content,
});

export const isMarkdownPath = (path: string) => /\.(md|markdown)$/i.test(path);

export function clampPage(page: number, pageCount: number): number {
  return Math.max(1, Math.min(Math.max(1, pageCount), page));
}

export function pdfPageCount(preview: Json): number {
  const count = preview?.payload?.structuredContent?.document?.pageCount;
  return typeof count === "number" && count > 0 ? count : 1;
}

export function pdfImage(preview: Json): string | null {
  const blocks = preview?.payload?.content;
  const image = Array.isArray(blocks) ? blocks.find((b: Json) => b?.type === "image" && typeof b.data === "string") : null;
  return image ? `data:${image.mimeType ?? "image/png"};base64,${image.data}` : null;
}

/** Elapsed text: "{s}s", "{m}m {s}s" or "{h}h {m}m {s}s". */
export function durationText(start: string | null | undefined, end: string | null | undefined, now = Date.now()): string {
  const from = start ? new Date(start).getTime() : NaN;
  const to = end ? new Date(end).getTime() : now;
  if (Number.isNaN(from) || Number.isNaN(to) || to < from) return "Unavailable";
  const total = Math.floor((to - from) / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (total < 60) return `${s}s`;
  if (total < 3600) return `${m}m ${s}s`;
  return `${h}h ${m}m ${s}s`;
}

/** Recorded and loaded steps of one run, one per id, by start time then id. */
export function mergeSteps(runId: string, recorded: Json[], loaded: Json[], selected?: string[]): Json[] {
  const byId = new Map<string, Json>();
  for (const step of [...loaded, ...recorded]) if (step?.runId === runId) byId.set(step.id, step);
  let steps = [...byId.values()].sort(
    (a, b) => String(a.startedAt).localeCompare(String(b.startedAt)) || String(a.id).localeCompare(String(b.id)),
  );
  if (selected) steps = steps.filter((s) => selected.includes(s.id));
  return steps;
}
