import { safeExternalUrl } from "../externalUrl";

// Turns the visual editor's HTML back into Markdown, block by block.

const BLOCK_ESCAPE = /^([#>+-]) /;
const NUMBER_ESCAPE = /^(\d+)\. /;

function escapeText(text: string): string {
  return text.replace(/\\/g, "\\\\").replace(/([*_[\]])/g, "\\$1");
}

function longestBacktickRun(text: string): number {
  let longest = 0;
  for (const run of text.match(/`+/g) ?? []) longest = Math.max(longest, run.length);
  return longest;
}

function inlineCode(code: string): string {
  const fence = "`".repeat(longestBacktickRun(code) + 1);
  const pad = code.startsWith("`") || code.endsWith("`") ? " " : "";
  return `${fence}${pad}${code}${pad}${fence}`;
}

export function inlineMarkdown(node: Node): string {
  let out = "";
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) {
      // The renderer writes a line end after each <br>; it is not text.
      let text = child.textContent ?? "";
      if (child.previousSibling?.nodeName === "BR") text = text.replace(/^\n/, "");
      out += escapeText(text.replace(/\n/g, " "));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const el = child as HTMLElement;
    switch (el.tagName) {
      case "STRONG":
      case "B":
        out += `**${inlineMarkdown(el)}**`;
        break;
      case "EM":
      case "I":
        out += `*${inlineMarkdown(el)}*`;
        break;
      case "CODE":
        out += inlineCode(el.textContent ?? "");
        break;
      case "A": {
        const text = inlineMarkdown(el);
        const url = safeExternalUrl(el.getAttribute("href"));
        out += url === null ? text : `[${text}](${el.getAttribute("href")!.trim()})`;
        break;
      }
      case "BR":
        out += "  \n";
        break;
      default:
        out += inlineMarkdown(el);
    }
  }
  return out;
}

function paragraph(el: HTMLElement): string {
  return inlineMarkdown(el)
    .split("\n")
    .map((line) => line.replace(BLOCK_ESCAPE, "\\$1 ").replace(NUMBER_ESCAPE, "$1\\. "))
    .join("\n");
}

function list(el: HTMLElement, depth: number): string[] {
  const ordered = el.tagName === "OL";
  let number = ordered ? Number.parseInt(el.getAttribute("start") ?? "1", 10) || 1 : 1;
  const lines: string[] = [];
  for (const item of Array.from(el.children)) {
    if (item.tagName !== "LI") continue;
    const marker = ordered ? `${number++}. ` : "- ";
    const nested: HTMLElement[] = [];
    const inline = document.createElement("span");
    for (const child of Array.from(item.childNodes)) {
      if (child instanceof HTMLElement && (child.tagName === "UL" || child.tagName === "OL")) nested.push(child);
      else if (child instanceof HTMLElement && child.tagName === "P") {
        if (inline.childNodes.length > 0) inline.appendChild(document.createTextNode(" "));
        for (const n of Array.from(child.childNodes)) inline.appendChild(n.cloneNode(true));
      } else inline.appendChild(child.cloneNode(true));
    }
    lines.push(`${"  ".repeat(depth)}${marker}${inlineMarkdown(inline).trim()}`);
    for (const sub of nested) lines.push(...list(sub, depth + 1));
  }
  return lines;
}

function alignmentOf(cell: Element): string {
  const align = (cell.getAttribute("style") ?? "").match(/text-align:\s*(left|right|center)/)?.[1] ?? cell.getAttribute("align");
  switch (align) {
    case "left":
      return ":---";
    case "right":
      return "---:";
    case "center":
      return ":---:";
    default:
      return "---";
  }
}

function table(el: HTMLElement): string {
  const rows = Array.from(el.querySelectorAll("tr"));
  if (rows.length === 0) return "";
  const width = Math.max(...rows.map((r) => r.children.length));
  const cellsOf = (row: Element) => {
    const cells = Array.from(row.children).map((c) => inlineMarkdown(c).replace(/\|/g, "\\|").trim());
    while (cells.length < width) cells.push("");
    return `| ${cells.join(" | ")} |`;
  };
  const first = Array.from(rows[0].children);
  const separators = Array.from({ length: width }, (_, i) => (first[i] ? alignmentOf(first[i]) : "---"));
  return [cellsOf(rows[0]), `| ${separators.join(" | ")} |`, ...rows.slice(1).map(cellsOf)].join("\n");
}

function fence(el: HTMLElement): string {
  const codeEl = el.querySelector("code");
  let code = (codeEl ?? el).textContent ?? "";
  if (code.endsWith("\n")) code = code.slice(0, -1);
  const language = Array.from(codeEl?.classList ?? []).find((c) => c.startsWith("language-"))?.slice(9) ?? "";
  const ticks = "`".repeat(Math.max(3, longestBacktickRun(code) + 1));
  return `${ticks}${language}\n${code}\n${ticks}`;
}

function block(el: HTMLElement): string {
  const tag = el.tagName;
  if (/^H[1-6]$/.test(tag)) return `${"#".repeat(Number(tag[1]))} ${inlineMarkdown(el).trim()}`;
  switch (tag) {
    case "P":
      return paragraph(el);
    case "UL":
    case "OL":
      return list(el, 0).join("\n");
    case "BLOCKQUOTE": {
      const hasBlocks = Array.from(el.children).length > 0;
      const inner = hasBlocks ? blocksToMarkdown(el) : inlineMarkdown(el).trim();
      return inner
        .split("\n")
        .map((line) => (line.length > 0 ? `> ${line}` : ">"))
        .join("\n");
    }
    case "PRE":
      return fence(el);
    case "TABLE":
      return table(el);
    default:
      return inlineMarkdown(el).trim();
  }
}

function blocksToMarkdown(root: Element): string {
  const parts: string[] = [];
  for (const child of Array.from(root.childNodes)) {
    if (child instanceof HTMLElement) {
      const text = block(child);
      if (text.length > 0) parts.push(text);
    } else if (child.nodeType === Node.TEXT_NODE && (child.textContent ?? "").trim().length > 0) {
      parts.push(escapeText((child.textContent ?? "").trim()));
    }
  }
  return parts.join("\n\n");
}

/** The Markdown of an element's content (the editing surface). */
export function elementToMarkdown(root: Element): string {
  return blocksToMarkdown(root).replace(/\s+$/, "");
}

/** The Markdown of an HTML text. */
export function htmlToMarkdown(html: string): string {
  // An inert document: nothing in it loads or runs.
  const root = new DOMParser().parseFromString(html, "text/html").body;
  return elementToMarkdown(root);
}
