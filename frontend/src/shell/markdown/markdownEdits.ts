import { reactive } from "vue";
import * as api from "../api";
import { errorText } from "../errorText";
import { setLeaveGuard } from "../leaveGuard";

// Edits of workspace Markdown files, one per conversation and path, kept
// while the application runs, and the guard that asks before losing them.

export interface MarkdownFileEdit {
  conversationId: string;
  path: string;
  content: string;
  original: string;
  version: unknown;
  editing: boolean;
  loading: boolean;
  saving: boolean;
  error: string | null;
  request: number;
}

const edits = reactive(new Map<string, MarkdownFileEdit>());

const keyOf = (conversationId: string, path: string) => `${conversationId}\u0000${path}`;

export function editFor(conversationId: string, path: string): MarkdownFileEdit {
  const key = keyOf(conversationId, path);
  let edit = edits.get(key);
  if (!edit) {
    edits.set(key, {
      conversationId,
      path,
      content: "",
      original: "",
      version: null,
      editing: false,
      loading: false,
      saving: false,
      error: null,
      request: 0,
    });
    edit = edits.get(key)!;
  }
  return edit;
}

export function isDirty(edit: MarkdownFileEdit): boolean {
  return edit.content !== edit.original;
}

export async function beginEdit(edit: MarkdownFileEdit): Promise<void> {
  if (edit.editing || edit.loading || edit.saving) return;
  const request = ++edit.request;
  edit.loading = true;
  edit.error = null;
  try {
    const answer = await api.readWorkspaceMarkdown(edit.conversationId, edit.path);
    if (request !== edit.request) return;
    edit.content = answer?.content ?? "";
    edit.original = edit.content;
    edit.version = answer?.version ?? null;
    edit.editing = true;
  } catch (error) {
    if (request === edit.request) edit.error = errorText(error);
  } finally {
    if (request === edit.request) edit.loading = false;
  }
}

export async function saveEdit(edit: MarkdownFileEdit): Promise<boolean> {
  if (edit.loading || edit.saving) return false;
  edit.saving = true;
  edit.error = null;
  try {
    const answer = await api.saveWorkspaceMarkdown(edit.conversationId, edit.path, edit.content, edit.version);
    edit.original = answer?.content ?? edit.content;
    edit.version = answer?.version ?? edit.version;
    return true;
  } catch (error) {
    edit.error = errorText(error);
    return false;
  } finally {
    edit.saving = false;
  }
}

export function revertEdit(edit: MarkdownFileEdit): void {
  edit.request += 1;
  edit.loading = false;
  edit.content = edit.original;
  edit.editing = false;
  edit.error = null;
}

/** Every known edit, or those of one conversation. */
export function editsOf(conversationId?: string): MarkdownFileEdit[] {
  return [...edits.values()].filter((e) => conversationId === undefined || e.conversationId === conversationId);
}

// The unsaved-changes dialog, shown by MarkdownUnsavedDialog.
export const unsavedDialog = reactive({
  files: null as MarkdownFileEdit[] | null,
  working: false,
  error: null as string | null,
});
let answerDialog: ((allowed: boolean) => void) | null = null;

function closeDialog(allowed: boolean): void {
  const answer = answerDialog;
  answerDialog = null;
  unsavedDialog.files = null;
  unsavedDialog.working = false;
  unsavedDialog.error = null;
  answer?.(allowed);
}

/** Answers whether leaving is allowed; asks when some of the files have unsaved edits. */
export async function confirmLeaveFiles(files: MarkdownFileEdit[] = editsOf()): Promise<boolean> {
  if (unsavedDialog.files !== null || files.some((f) => f.saving)) return false;
  const dirty = files.filter(isDirty);
  if (dirty.length === 0) return true;
  unsavedDialog.files = dirty;
  unsavedDialog.error = null;
  return new Promise<boolean>((resolve) => (answerDialog = resolve));
}

export async function saveAndContinue(): Promise<void> {
  const files = unsavedDialog.files;
  if (!files || unsavedDialog.working) return;
  unsavedDialog.working = true;
  for (const file of files) {
    if (!(await saveEdit(file))) {
      unsavedDialog.error = `${file.path}: ${file.error}`;
      unsavedDialog.working = false;
      return;
    }
  }
  closeDialog(true);
}

export function discardChanges(): void {
  for (const file of unsavedDialog.files ?? []) revertEdit(file);
  closeDialog(true);
}

export function keepEditing(): void {
  if (!unsavedDialog.working) closeDialog(false);
}

setLeaveGuard({
  hasUnsavedChanges: () => editsOf().some(isDirty),
  confirmLeave: () => confirmLeaveFiles(),
});
