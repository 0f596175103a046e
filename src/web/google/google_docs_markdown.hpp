#pragma once

// Renders a Google Docs document resource as Markdown for a model to read:
// paragraphs with styled runs and links, headings, nested lists and tables.
// Everything else is dropped; nothing is escaped outside table cells.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace morvane::web {

// The whole document; empty without "body"."content".
std::string google_docs_to_markdown(const nlohmann::json& document);

// One structural element's block, or nothing when it renders to nothing.
std::optional<std::string> google_docs_element_markdown(const nlohmann::json& document, const nlohmann::json& element);

// One "textRun" object.
std::string google_docs_text_run(const nlohmann::json& text_run);

// The single-line text of one table cell.
std::string google_docs_table_cell(const nlohmann::json& document, const nlohmann::json& cell);

// A block made fit for a table cell: line ends as "<br>", "|" as "\|", trimmed.
std::string escape_table_cell_text(std::string_view text);

}  // namespace morvane::web
