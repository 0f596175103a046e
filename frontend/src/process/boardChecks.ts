// What the designer points out about a board before it runs.

import { START_NODE_ID, type FlowNode } from "./processBoard";

/** The start inputs no step maps, by name: a run asks for them and nothing reads them. */
export function unmappedStartInputs(nodes: FlowNode[]): string[] {
  const start = nodes.find((node) => node.id === START_NODE_ID);
  const fields = start?.startSettings?.inputs ?? [];
  const mapped = new Set<string>();
  for (const node of nodes) {
    for (const ref of [...(node.processSettings?.inputs ?? []), ...(node.decisionSettings?.inputs ?? [])]) {
      if (ref.sourceNodeId === START_NODE_ID) mapped.add(ref.sourceOutputId);
    }
  }
  return fields.filter((field) => !mapped.has(field.id)).map((field) => field.name.trim() || field.id);
}

/** The designer's warning line for those inputs, or null when every one is mapped. */
export function unmappedStartInputsWarning(nodes: FlowNode[]): string | null {
  const names = unmappedStartInputs(nodes);
  if (names.length === 0) return null;
  const quoted = names.map((name) => `"${name}"`).join(", ");
  return names.length === 1
    ? `The start input ${quoted} is mapped by no step; map it in a step's inputs or remove it.`
    : `The start inputs ${quoted} are mapped by no step; map them in a step's inputs or remove them.`;
}
