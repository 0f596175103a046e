/*
 * Walks the JSON tree of a document and builds Markdown block by block. google_docs_to_markdown
 * hands the body elements to google_docs_element_markdown, which renders a paragraph or a table;
 * table cells call back into it, so tables may nest. The document itself is passed down because a
 * bullet holds just a list id, whose glyph type is looked up under the document's "lists". Lookups
 * go through kind-checked helpers, so a missing or mistyped member makes a piece drop out or lose
 * its styling instead of raising a JSON type error.
 */
#include "web/google/google_docs_markdown.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace morvane::web {
namespace {

// The member when it exists with the given kind, else null.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key, nlohmann::json::value_t kind) {
  // The result points into value, so it stays usable while that tree lives and is not changed.
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  if (found == value.end() || found->type() != kind) return nullptr;
  return &*found;
}
const nlohmann::json* array_member(const nlohmann::json& value, std::string_view key) {
  return member(value, key, nlohmann::json::value_t::array);
}
const nlohmann::json* object_member(const nlohmann::json& value, std::string_view key) {
  return member(value, key, nlohmann::json::value_t::object);
}
const nlohmann::json* string_member(const nlohmann::json& value, std::string_view key) {
  return member(value, key, nlohmann::json::value_t::string);
}
bool style_flag(const nlohmann::json& style, std::string_view key) {
  const nlohmann::json* value = member(style, key, nlohmann::json::value_t::boolean);
  return value != nullptr && value->get<bool>();
}

// The JSON library keeps unsigned and signed integers as separate kinds and member compares kinds
// exactly, so both are tried. A signed 3 is accepted; -1, 1.5 and "3" give nothing.
std::optional<std::uint64_t> non_negative(const nlohmann::json& value, std::string_view key) {
  if (const nlohmann::json* n = member(value, key, nlohmann::json::value_t::number_unsigned))
    return n->get<std::uint64_t>();
  if (const nlohmann::json* n = member(value, key, nlohmann::json::value_t::number_integer))
    if (n->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(n->get<std::int64_t>());
  return std::nullopt;
}

bool is_all_whitespace(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

constexpr std::array<std::string_view, 8> ordered_glyphs = {"DECIMAL",     "ZERO_DECIMAL", "UPPER_ALPHA", "LOWER_ALPHA",
                                                            "UPPER_ROMAN", "LOWER_ROMAN",  "ALPHA",       "ROMAN"};

// Follows the bullet's listId to lists, listProperties and nestingLevels, then reads the glyph
// type at the bullet's depth. A break in that chain means a plain "-" item.
bool numbered(const nlohmann::json& document, const nlohmann::json& bullet, std::uint64_t level) {
  const nlohmann::json* list_id = string_member(bullet, "listId");
  const nlohmann::json* lists = object_member(document, "lists");
  if (list_id == nullptr || lists == nullptr) return false;
  const nlohmann::json* list = object_member(*lists, list_id->get_ref<const std::string&>());
  const nlohmann::json* properties = list ? object_member(*list, "listProperties") : nullptr;
  const nlohmann::json* levels = properties ? array_member(*properties, "nestingLevels") : nullptr;
  // Must come before the index below: operator[] on a const array does not check its range. With
  // three levels, level 2 is the last one accepted.
  if (levels == nullptr || levels->size() <= level) return false;
  const nlohmann::json* glyph = string_member((*levels)[level], "glyphType");
  return glyph != nullptr && std::ranges::find(ordered_glyphs, glyph->get_ref<const std::string&>()) !=
                                 ordered_glyphs.end();
}

std::optional<int> heading_level(const nlohmann::json& paragraph) {
  const nlohmann::json* style = object_member(paragraph, "paragraphStyle");
  const nlohmann::json* name = style ? string_member(*style, "namedStyleType") : nullptr;
  if (name == nullptr) return std::nullopt;
  const std::string& type = name->get_ref<const std::string&>();
  if (type == "TITLE") return 1;
  if (type == "SUBTITLE") return 2;
  // "HEADING_3" has nine characters and gives '3' - '0' = 3; "HEADING_10" has ten and "HEADING_7"
  // is out of range, so both stay plain paragraphs.
  if (type.size() == 9 && type.starts_with("HEADING_") && type[8] >= '1' && type[8] <= '6') return type[8] - '0';
  return std::nullopt;
}

std::optional<std::string> paragraph_markdown(const nlohmann::json& document, const nlohmann::json& paragraph) {
  std::string text;
  if (const nlohmann::json* elements = array_member(paragraph, "elements"))
    for (const auto& element : *elements)
      if (const nlohmann::json* run = object_member(element, "textRun")) text += google_docs_text_run(*run);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // A view into text, which must not change from here on.
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;

  // Tested before the heading style, so a list item that also has a heading style stays a list
  // item. A bullet that is not an object still makes an item, at level 0 with "-".
  if (paragraph.is_object() && paragraph.contains("bullet")) {
    const nlohmann::json& bullet = paragraph["bullet"];
    const std::uint64_t level = non_negative(bullet, "nestingLevel").value_or(0);
    std::string indent;
    for (std::uint64_t i = 0; i < level; ++i) indent += "  ";
    // Level 2 in a numbered list gives "    1. text". Numbered items all get "1.", because
    // Markdown renderers do the counting themselves.
    return fmt::format("{}{} {}", indent, numbered(document, bullet, level) ? "1." : "-", trimmed);
  }
  if (const auto level = heading_level(paragraph)) return fmt::format("{} {}", std::string(*level, '#'), trimmed);
  return std::string(trimmed);
}

// Collects the cell texts of all rows first, since the widest row sets the column count for the
// whole table. Rows without a "tableCells" array are skipped, and a table with no cells gives
// nothing.
std::optional<std::string> table_markdown(const nlohmann::json& document, const nlohmann::json& rows_json) {
  std::vector<std::vector<std::string>> rows;
  std::size_t width = 0;
  for (const auto& row : rows_json) {
    const nlohmann::json* cells = array_member(row, "tableCells");
    if (cells == nullptr) continue;
    auto& texts = rows.emplace_back();
    for (const auto& cell : *cells) texts.push_back(google_docs_table_cell(document, cell));
    width = std::max(width, texts.size());
  }
  if (rows.empty() || width == 0) return std::nullopt;
  // Takes the cells by value so that padding touches a copy. In a table three columns wide, a row
  // of "a" and "b" gets an empty third cell and keeps its columns in line.
  const auto line = [&](std::vector<std::string> cells) {
    cells.resize(width);
    return fmt::format("| {} |", fmt::join(cells, " | "));
  };
  std::vector<std::string> lines;
  // Markdown tables need a header and a "---" row under it, so the first row serves as the header.
  lines.push_back(line(rows.front()));
  lines.push_back(line(std::vector<std::string>(width, "---")));
  for (std::size_t i = 1; i < rows.size(); ++i) lines.push_back(line(rows[i]));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Goes through text once and never searches what it has just inserted, so "|" can become "\|"
// without matching again. The string in from must not be empty, or pos would stop advancing.
void replace_all_in_markdown(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size())
    out.append(text, pos, hit - pos).append(to);
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

std::string google_docs_to_markdown(const nlohmann::json& document) {
  const nlohmann::json* body = object_member(document, "body");
  const nlohmann::json* content = body ? array_member(*body, "content") : nullptr;
  if (content == nullptr) return {};
  std::string joined;
  for (const auto& element : *content) {
    auto block = google_docs_element_markdown(document, element);
    // Skipped before the separator is added, so an element that renders to nothing leaves no extra
    // blank lines.
    if (!block) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += *block;
  }
  return std::string(trim_unicode_whitespace(joined));
}

std::optional<std::string> google_docs_element_markdown(const nlohmann::json& document, const nlohmann::json& element) {
  if (const nlohmann::json* paragraph = object_member(element, "paragraph"))
    return paragraph_markdown(document, *paragraph);
  const nlohmann::json* table = object_member(element, "table");
  if (const nlohmann::json* rows = table ? array_member(*table, "tableRows") : nullptr)
    return table_markdown(document, *rows);
  return std::nullopt;
}

std::string google_docs_text_run(const nlohmann::json& text_run) {
  const nlohmann::json* content = string_member(text_run, "content");
  std::string text = content ? content->get<std::string>() : std::string();
  const nlohmann::json* style =
      text_run.is_object() && text_run.contains("textStyle") ? &text_run["textStyle"] : nullptr;
  // Whitespace goes out bare, even when it is styled or linked, because Markdown does not read
  // markers around blanks as emphasis.
  if (style == nullptr || is_all_whitespace(text)) return text;
  // Each style wraps the result of the ones before it, with the link outermost: bold and italic
  // "x" linked to "u" becomes "[***x***](u)".
  if (style_flag(*style, "bold")) text = fmt::format("**{}**", text);
  if (style_flag(*style, "italic")) text = fmt::format("*{}*", text);
  if (style_flag(*style, "strikethrough")) text = fmt::format("~~{}~~", text);
  if (style_flag(*style, "underline")) text = fmt::format("<u>{}</u>", text);
  const nlohmann::json* link = object_member(*style, "link");
  if (const nlohmann::json* url = link ? string_member(*link, "url") : nullptr)
    text = fmt::format("[{}]({})", text, url->get_ref<const std::string&>());
  return text;
}

// A cell without content still returns an empty string, so it keeps its place in the row and later
// cells do not shift left.
std::string google_docs_table_cell(const nlohmann::json& document, const nlohmann::json& cell) {
  const nlohmann::json* content = array_member(cell, "content");
  if (content == nullptr) return {};
  std::vector<std::string> blocks;
  for (const auto& element : *content)
    if (auto block = google_docs_element_markdown(document, element)) blocks.push_back(escape_table_cell_text(*block));
  return fmt::format("{}", fmt::join(blocks, "<br>"));
}

// A table row has to stay on one line, and a bare "|" would start a new cell: "a|b\nc" becomes
// "a\|b<br>c". A nested table passes through here too, so its own bars are escaped in the outer
// cell.
std::string escape_table_cell_text(std::string_view text) {
  std::string out(text);
  replace_all_in_markdown(out, "\n", "<br>");
  replace_all_in_markdown(out, "|", "\\|");
  return std::string(trim_unicode_whitespace(out));
}

}  // namespace morvane::web
