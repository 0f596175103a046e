import { newField, normalizeField, type IoField } from "./processBoard";

// Edits of a field tree (start inputs, process outputs); each answers a new list.

export interface FlatField {
  field: IoField;
  depth: number;
}

/** Fields and their children, depth first. */
export function flattenFields(fields: IoField[], depth = 0): FlatField[] {
  return fields.flatMap((field) => [{ field, depth }, ...flattenFields(field.children, depth + 1)]);
}

function mapTree(fields: IoField[], id: string, change: (field: IoField) => IoField | null): IoField[] {
  const out: IoField[] = [];
  for (const field of fields) {
    if (field.id === id) {
      const next = change(field);
      if (next) out.push(next);
    } else {
      out.push({ ...field, children: mapTree(field.children, id, change) });
    }
  }
  return out;
}

/** A changed field, normalised again: a field no longer "object" loses its children. */
export const updateField = (fields: IoField[], id: string, patch: Partial<IoField>) =>
  mapTree(fields, id, (field) => normalizeField({ ...field, ...patch }));

export const removeField = (fields: IoField[], id: string) => mapTree(fields, id, () => null);

/** Adds a child; its parent becomes an "object". */
export const addChildField = (fields: IoField[], id: string) =>
  mapTree(fields, id, (field) => ({ ...field, dataType: "object", children: [...field.children, newField()] }));

export const addField = (fields: IoField[]) => [...fields, newField()];
