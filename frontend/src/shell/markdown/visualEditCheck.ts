import MarkdownIt from "markdown-it";
import { renderMarkdown } from "./renderMarkdown";
import { htmlToMarkdown } from "./htmlToMarkdown";

// The visual editor edits only what it can write back unchanged. The check
// parses with raw HTML recognised, so that such a document is refused rather
// than silently turned into text.

export const UNSUPPORTED_FORMATTING =
  "Preview only: this document uses formatting the visual editor cannot safely preserve.";
export const CONVERSION_CHANGES_CONTENT =
  "Preview only: this document cannot be converted to visual editing without changing its content.";
export const TRUNCATED_PREVIEW =
  "Preview only: this file is truncated. Open it externally to edit the complete document.";

const checker = new MarkdownIt("default", { html: true, breaks: true, linkify: true });

const BLOCK_TYPES = new Set([
  "blockquote_open",
  "blockquote_close",
  "bullet_list_open",
  "bullet_list_close",
  "code_block",
  "fence",
  "heading_open",
  "heading_close",
  "inline",
  "list_item_open",
  "list_item_close",
  "ordered_list_open",
  "ordered_list_close",
  "paragraph_open",
  "paragraph_close",
  ...["table", "thead", "tbody", "tr", "th", "td"].flatMap((t) => [`${t}_open`, `${t}_close`]),
]);

const INLINE_TYPES = new Set([
  "code_inline",
  "em_open",
  "em_close",
  "hardbreak",
  "link_open",
  "link_close",
  "softbreak",
  "strong_open",
  "strong_close",
  "text",
]);

/** Null when the document may be edited visually, else the text that says why not. */
export function visualEditRefusal(markdown: string): string | null {
  const tokens = checker.parse(markdown, {});
  for (const token of tokens) {
    if (!BLOCK_TYPES.has(token.type)) return UNSUPPORTED_FORMATTING;
    for (const child of token.children ?? []) {
      if (!INLINE_TYPES.has(child.type)) return UNSUPPORTED_FORMATTING;
    }
  }
  const rendered = renderMarkdown(markdown);
  if (renderMarkdown(htmlToMarkdown(rendered)) !== rendered) return CONVERSION_CHANGES_CONTENT;
  return null;
}
