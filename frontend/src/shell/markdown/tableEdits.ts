// Row and column edits of a table in the visual editor, at the cell that
// holds the caret.

function cellAt(node: Node | null): HTMLTableCellElement | null {
  const el = node instanceof Element ? node : node?.parentElement ?? null;
  return (el?.closest("td, th") as HTMLTableCellElement | null) ?? null;
}

export function caretCell(): HTMLTableCellElement | null {
  return cellAt(window.getSelection()?.anchorNode ?? null);
}

function rowsOf(table: HTMLTableElement): HTMLTableRowElement[] {
  return Array.from(table.rows);
}

function newCell(tag: "td" | "th", text: string): HTMLTableCellElement {
  const cell = document.createElement(tag);
  cell.textContent = text;
  return cell;
}

/** A body row of "Value" cells after the caret's row (the first body row when the caret is in the header). */
export function addRow(cell: HTMLTableCellElement): void {
  const row = cell.parentElement as HTMLTableRowElement;
  const table = row.closest("table") as HTMLTableElement;
  const width = row.cells.length;
  const fresh = document.createElement("tr");
  for (let i = 0; i < width; i += 1) fresh.appendChild(newCell("td", "Value"));
  if (row.parentElement?.tagName === "THEAD") {
    let body = table.tBodies[0];
    if (!body) body = table.createTBody();
    body.insertBefore(fresh, body.firstChild);
  } else {
    row.after(fresh);
  }
}

/** Removes the caret's row unless it is a header row or the only body row. */
export function deleteRow(cell: HTMLTableCellElement): void {
  const row = cell.parentElement as HTMLTableRowElement;
  if (row.parentElement?.tagName === "THEAD" || cell.tagName === "TH") return;
  const bodyRows = rowsOf(row.closest("table") as HTMLTableElement).filter((r) => r.parentElement?.tagName !== "THEAD");
  if (bodyRows.length <= 1) return;
  row.remove();
}

/** A column after the caret's: "Column" in the first row, "Value" below. */
export function addColumn(cell: HTMLTableCellElement): void {
  const index = cell.cellIndex;
  rowsOf(cell.closest("table") as HTMLTableElement).forEach((row, r) => {
    const fresh = newCell(r === 0 ? "th" : "td", r === 0 ? "Column" : "Value");
    const after = row.cells[index];
    if (after) after.after(fresh);
    else row.appendChild(fresh);
  });
}

/** Removes the caret's column while rows keep more than one cell. */
export function deleteColumn(cell: HTMLTableCellElement): void {
  const row = cell.parentElement as HTMLTableRowElement;
  if (row.cells.length <= 1) return;
  const index = cell.cellIndex;
  for (const r of rowsOf(cell.closest("table") as HTMLTableElement)) r.cells[index]?.remove();
}
