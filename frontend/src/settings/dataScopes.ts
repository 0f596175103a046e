// The history scopes the "Data" section can clear.

type Json = any;

export const DATA_ROWS = [
  { scope: "conversations", title: "Chat history", description: "Removes conversations and linked chat runtime data." },
  { scope: "process_runs", title: "Process history", description: "Removes process runs and linked step history." },
  { scope: "trigger_events", title: "Trigger events", description: "Clears recorded trigger dispatch history." },
];

/** A scope's row count; a scope the statistics leave out counts 0. */
export function scopeCount(stats: Json, scope: string): number {
  const counts = Array.isArray(stats?.counts) ? stats.counts : [];
  const entry = counts.find((c: Json) => c?.scope === scope);
  return typeof entry?.rowCount === "number" ? entry.rowCount : 0;
}

export const purgeMessage = (deletedRows: number, scope: string) =>
  `Removed ${deletedRows} rows from ${scope.replaceAll("_", " ")}.`;
