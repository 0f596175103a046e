/*
 * Decides which Google tools to offer from the stored connections. Each call reads the rows again,
 * keeps the connected Google ones and appends the tool set of each row's service, so a changed
 * connection shows in the next call. Drive's set depends on the row's write access as well. Some
 * definitions are built here and the others come from the web tool modules.
 */
#include "connections/google_tool_catalog.hpp"

#include <algorithm>

#include "connections/internal_tool_connection.hpp"
#include "tools/builtin_definitions.hpp"
#include "web/google/gmail_tools.hpp"
#include "web/google/google_docs.hpp"
#include "web/google/google_sheets.hpp"

namespace morvane::connections {
namespace {

// Marks whatever it builds as read-only, so a tool that changes data must not be defined through
// it.
tools::ToolDescriptor own_definition(std::string id, std::string description, nlohmann::json schema) {
  return tools::read_only_tool_definition(std::move(id), std::move(description), std::move(schema));
}

// The JSON library turns a braced list into an object when every element is a pair starting with a
// string, so the double braces matter.
const nlohmann::json kPagedQuery = {{"query", {{"type", "string"}}},
                                    {"maxResults", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}};

// Takes no access flag, unlike drive_tools, because "read" is the only profile a Gmail sign-in can
// ask for.
std::vector<tools::ToolDescriptor> gmail_tools() {
  return {
      web::latest_messages_tool_definition(),
      own_definition("internal.gmail.list_labels", "List Gmail labels for the connected account.",
                     tools::object_schema(nlohmann::json::object(), {})),
      own_definition("internal.gmail.search_messages", "Search Gmail messages for the connected account.",
                     tools::object_schema(kPagedQuery, {})),
      own_definition("internal.gmail.get_message",
                     "Fetch one Gmail message by id as compact metadata plus decoded plain text. Raw MIME, base64 "
                     "bodies, and transport/auth headers are omitted.",
                     tools::object_schema({{"messageId", {{"type", "string"}}}}, {"messageId"})),
      own_definition("internal.gmail.get_thread",
                     "Fetch one Gmail thread by id as compact message summaries plus decoded plain text. Raw MIME, "
                     "base64 bodies, and transport/auth headers are omitted.",
                     tools::object_schema({{"threadId", {{"type", "string"}}}}, {"threadId"})),
  };
}

std::vector<tools::ToolDescriptor> drive_tools(bool may_write) {
  std::vector<tools::ToolDescriptor> out = {
      web::get_document_tool_definition(),   web::search_document_tool_definition(),
      web::read_document_chunk_tool_definition(), web::get_spreadsheet_tool_definition(),
      web::get_sheet_values_tool_definition(),
  };
  // A connection with read access gets eight tools, one with write access ten; the two extra ones
  // sit between the document tools and the Drive account tools.
  if (may_write) {
    out.push_back(web::append_document_text_tool_definition());
    out.push_back(web::update_sheet_values_tool_definition());
  }
  out.push_back(own_definition("internal.google_drive.get_about",
                               "Get Drive account metadata for the connected account.",
                               tools::object_schema(nlohmann::json::object(), {})));
  out.push_back(own_definition(
      "internal.google_drive.search_files", "Search files in the connected Google Drive account.",
      tools::object_schema({{"query", {{"type", "string"}}},
                     {"pageSize", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}},
                    {})));
  out.push_back(own_definition("internal.google_drive.get_file", "Fetch one Google Drive file by id.",
                               tools::object_schema({{"fileId", {{"type", "string"}}}}, {"fileId"})));
  return out;
}

// Either sign is enough: the profile chosen at sign-in or a scope Google granted. A row with the
// "read" profile whose granted scopes include the Docs scope therefore counts as writable.
bool has_write_access(const InternalToolConnectionRecord& row) {
  if (row.scope_profile == "write") return true;
  return std::ranges::any_of(row.granted_scopes,
                             [](const std::string& scope) { return scope == kGoogleDocsScope || scope == kGoogleSheetsScope; });
}

}  // namespace

std::expected<std::vector<tools::ToolDescriptor>, std::string> google_tool_definitions(
    const InternalToolService& service) {
  auto rows = internal_tools_list(service.db);
  // Only a failed read is an error; a table without rows gives an empty list.
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<tools::ToolDescriptor> offered;
  for (const auto& row : *rows) {
    if (row.provider != "google" || row.status != "connected") continue;
    // Stays empty for a service that matches neither name, so such a row adds nothing and does not
    // fail the call.
    std::vector<tools::ToolDescriptor> family;
    if (row.service == "gmail") family = gmail_tools();
    if (row.service == "google_drive") family = drive_tools(has_write_access(row));
    // The family is local to this row, so its descriptors can be moved out instead of copied.
    for (auto& tool : family) offered.push_back(std::move(tool));
  }
  return offered;
}

}  // namespace morvane::connections
