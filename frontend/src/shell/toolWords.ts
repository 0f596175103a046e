// Tools, servers and effects in the words a person reads, never their ids.

type Json = any;

// Built-in tools whose last word alone says too little.
const BUILTIN_NAMES: Record<string, string> = {
  "internal.process.file_access": "Node permissions",
};

const sentenceCase = (words: string) => (words ? words[0].toUpperCase() + words.slice(1) : words);

/** "internal.pdf.read_text" → "Read text"; "echo-server.echo" → "Echo". */
export function toolDisplayName(id: unknown): string {
  const text = typeof id === "string" ? id.trim() : "";
  if (!text) return "Tool";
  const known = BUILTIN_NAMES[text] ?? BUILTIN_NAMES[text.replace(/^internal\.(?=internal\.)/, "")];
  if (known) return known;
  const last = text.split(/[.:/]/).filter((part) => part.length > 0).at(-1) ?? text;
  return sentenceCase(last.replace(/[_-]+/g, " ").trim()) || text;
}

export type ToolOwner = { kind: "server" | "agent"; name: string } | null;

/** The MCP server or remote agent an approval's call goes to; null for built-in tools. */
export function approvalOwner(approval: Json): ToolOwner {
  const details = approval?.approvalDetails ?? null;
  const name = typeof details?.actorName === "string" ? details.actorName.trim() : "";
  if (!name) return null;
  if (details.actorType === "server" && name !== "internal" && name !== "system") return { kind: "server", name };
  if (details.actorType === "agent") return { kind: "agent", name };
  return null;
}

/** The tool an approval is for, by its display name. */
export function approvalToolName(approval: Json): string {
  const details = approval?.approvalDetails ?? null;
  const owner = approvalOwner(approval);
  if (owner?.kind === "agent") return owner.name;
  if (owner?.kind === "server" && typeof details?.operationName === "string" && details.operationName.trim())
    return details.operationName.trim();
  return toolDisplayName(approval?.capabilityId || approval?.capabilityName);
}

const TIER_EFFECTS: Record<string, string> = { read: "Reads files", write: "Writes files", delete: "Deletes files" };
const BUILTIN_EFFECTS: Record<string, string> = {
  read_only: "Reads files",
  may_write: "Writes files",
  destructive: "Deletes files",
};

/** What the call does, in words: "Writes files", "Runs a remote tool" and so on. */
export function effectWords(approval: Json, accessTier?: unknown): string {
  const effect = String(approval?.effect ?? "");
  if (effect === "file_access") return TIER_EFFECTS[String(accessTier)] ?? "Accesses files";
  const owner = approvalOwner(approval);
  if (owner?.kind === "server") return effect === "destructive" ? "Runs a remote tool that can delete data" : "Runs a remote tool";
  if (owner?.kind === "agent") return "Hands work to a remote agent";
  return BUILTIN_EFFECTS[effect] ?? (sentenceCase(effect.replace(/[_-]+/g, " ")) || "Runs a tool");
}

/** Whether a file-access approval's path is a file the call names itself. */
export function accessIsFile(accessPath: unknown, accessKind: unknown, namedFiles: string[]): boolean {
  if (accessKind === "file") return true;
  if (typeof accessPath !== "string" || !accessPath) return false;
  const trimmed = accessPath.replace(/[/\\]+$/, "");
  return namedFiles.some((file) => file === trimmed || file.endsWith(`/${trimmed}`) || trimmed.endsWith(`/${file}`));
}
