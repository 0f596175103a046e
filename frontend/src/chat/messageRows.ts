import { FILE_LINK_PREFIX } from "../shell/markdown/renderMarkdown";

// Which transcript messages are shown, and how their parts read.

type Json = any;

const HIDDEN_KINDS = new Set(["tool_call", "tool_result", "tool_feedback"]);
const HIDDEN_AGENTS = new Set(["orchestrator_tool_call", "orchestrator_tool_result", "orchestrator_tool_feedback"]);

export function isShownMessage(message: Json): boolean {
  return !HIDDEN_KINDS.has(message?.kind) && !HIDDEN_AGENTS.has(message?.agentName);
}

export const PROGRAM_FEEDBACK = "Approval feedback";

export function authorOf(message: Json): string {
  // A user-role message the program wrote (feedback after an approval
  // decision) carries the agent that wrote it; only the person's own has none.
  if (message?.role === "user") return message?.agentName ? PROGRAM_FEEDBACK : "You";
  if (message?.kind === "status") return "Status";
  return "Agent";
}

// The program's instruction around the person's own words when they ask for
// a change to a pending request; the model reads it, the person does not.
const REVISION_WRAPPER = /^Do not execute the pending write request for [^\n]* yet\. Revise the plan using this feedback:\n\n([\s\S]*)$/;

/** The text a message shows: for a requested change, only the person's feedback. */
export function shownContent(message: Json): string {
  const content = typeof message?.content === "string" ? message.content : "";
  if (message?.role !== "user" || message?.agentName) return content;
  const revision = REVISION_WRAPPER.exec(content);
  return revision ? revision[1] : content;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The conversation and attachment ids of an in-app file link, else null. */
export function fileLinkOf(href: string): { conversationId: string; attachmentId: string } | null {
  if (!href.toLowerCase().startsWith(FILE_LINK_PREFIX)) return null;
  const parts = href.slice(FILE_LINK_PREFIX.length).split("/");
  if (parts.length !== 2 || parts[1].length === 0) return null;
  return { conversationId: parts[0], attachmentId: parts[1] };
}

/** The workspace file an attachment stands for, when the conversation has it. */
export function workspaceFileOfAttachment(attachment: Json, conversationId: string, files: Json[]): Json | null {
  const prefix = `workspace/${conversationId}/`;
  const relative = typeof attachment?.relativePath === "string" && attachment.relativePath.startsWith(prefix)
    ? attachment.relativePath.slice(prefix.length)
    : null;
  return (
    files.find((f) => (relative !== null && f.relativePath === relative) || (attachment?.sourceId && f.logicalPath === attachment.sourceId)) ??
    null
  );
}
