/*
 * Runs a Google tool call by looking its id up in a fixed table and handing the call to the
 * matching web function. run_google_tool finds the entry, gets an access token for the service the
 * entry names, and invokes the entry's function with that token and a read-only view of the
 * arguments. The function picks its arguments out by name, then either reports a required one as
 * absent or forwards them. The table is built once and only read afterwards, so calls share no
 * changing state here.
 */
#include "connections/detail/google_tool_routes.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connections/google_access.hpp"
#include "tools/tool_arguments.hpp"
#include "web/google/gmail_tools.hpp"
#include "web/google/google_docs.hpp"
#include "web/google/google_drive_requests.hpp"
#include "web/google/google_sheets.hpp"

namespace morvane::connections::detail {
namespace {

using Outcome = std::expected<nlohmann::json, std::string>;

// The call's arguments as the tools read them: members of an object only.
class Arguments {
 public:
  // Both branches are const lvalues, so value_ binds to the caller's JSON or to the shared empty
  // object without a copy. A call that sends an array, a string or null is read as one without
  // arguments.
  explicit Arguments(const nlohmann::json& value) : value_(value.is_object() ? value : empty()) {}

  std::optional<std::string> text(std::string_view name) const { return tools::string_argument(value_, name); }
  std::optional<std::uint64_t> count(std::string_view name) const { return tools::unsigned_argument(value_, name); }
  // Hands back a copy of the raw JSON whatever its type. A member that is present with the value
  // null still gives a filled optional; only a missing name counts as absent.
  std::optional<nlohmann::json> any(std::string_view name) const {
    const auto found = value_.find(name);
    return found == value_.end() ? std::nullopt : std::optional<nlohmann::json>(*found);
  }

 private:
  // The static object lives until the program ends, which the reference in value_ relies on; a
  // temporary here would leave it dangling.
  static const nlohmann::json& empty() {
    static const nlohmann::json object = nlohmann::json::object();
    return object;
  }
  // Not owned: the JSON passed in must outlive this object. run_google_tool meets this by building
  // the object as a temporary inside the call that uses it.
  const nlohmann::json& value_;
};

// required("fileId") gives the error "fileId is required." Routes that use it spell out ->
// Outcome, because their return statements have different types and a deduced return type could
// not cover both.
std::unexpected<std::string> required(std::string_view name) {
  return std::unexpected(fmt::format("{} is required.", name));
}

using Route = std::function<Outcome(const std::string& token, const Arguments& args)>;

// The service selects whose token is fetched, so the Docs and Sheets tools carry "google_drive"
// too. Both views must point at text that outlives the table, as literals do.
struct GoogleRoute {
  std::string_view id;
  std::string_view service;
  Route run;
};

// Each route reads its arguments in order; the first absent required one ends the call.
const std::array<GoogleRoute, 15>& routes() {
  // The count is part of the type here and in the return type. An extra entry does not compile
  // until both are raised, while a removed one leaves a blank entry at the end, whose empty run
  // throws std::bad_function_call if it is invoked.
  static const std::array<GoogleRoute, 15> table = {{
      {"internal.google_drive.get_about", "google_drive",
       [](const std::string& token, const Arguments&) { return web::drive_get_about(token); }},
      {"internal.google_drive.search_files", "google_drive",
       [](const std::string& token, const Arguments& args) {
         return web::drive_search_files(token, args.text("query").value_or(""), args.count("pageSize").value_or(10));
       }},
      {"internal.google_drive.get_file", "google_drive",
       [](const std::string& token, const Arguments& args) -> Outcome {
         const auto file_id = args.text("fileId");
         if (!file_id) return required("fileId");
         return web::drive_get_file(token, *file_id);
       }},
      {"internal.google_drive.get_document", "google_drive",
       [](const std::string& token, const Arguments& args) -> Outcome {
         const auto document_id = args.text("documentId");
         if (!document_id) return required("documentId");
         return web::google_docs_get_document(token, *document_id);
       }},
      {"internal.google_drive.search_document", "google_drive",
       [](const std::string& token, const Arguments& args) -> Outcome {
         const auto document_id = args.text("documentId");
         if (!document_id) return required("documentId");
         const auto query = args.text("query");
         if (!query) return required("query");
         return web::google_docs_search_document(token, *document_id, *query, args.count("maxResults"));
       }},
      {"internal.google_drive.read_document_chunk", "google_drive",
       [](const std::string& token, const Arguments& args) -> Outcome {
         const auto document_id = args.text("documentId");
         if (!document_id) return required("documentId");
         const auto chunk_index = args.count("chunkIndex");
         // Tests presence, not value, so an index of 0 goes through.
         if (!chunk_index) return required("chunkIndex");
         return web::google_docs_read_chunk(token, *document_id, *chunk_index);
       }},
      {"internal.google_drive.append_document_text", "google_drive",
       [](const std::string& token, const Arguments& args) -> Outcome {
         const auto document_id = args.text("documentId");
         if (!document_id) return required("documentId");
         auto text = args.text("text");
         if (!text) return required("text");
         return web::google_docs_append_text(token, *document_id, std::move(*text));
       }},
      {"internal.google_drive.get_spreadsheet", "google_drive",
       [](const std::string& token, const Arguments& args) -> Outcome {
         const auto spreadsheet_id = args.text("spreadsheetId");
         if (!spreadsheet_id) return required("spreadsheetId");
         return web::google_sheets_get_spreadsheet(token, *spreadsheet_id);
       }},
      {"internal.google_drive.get_sheet_values", "google_drive",
       [](const std::string& token, const Arguments& args) -> Outcome {
         const auto spreadsheet_id = args.text("spreadsheetId");
         if (!spreadsheet_id) return required("spreadsheetId");
         const auto sheet_name = args.text("sheetName");
         if (!sheet_name) return required("sheetName");
         // The four limits stay optional on the way through; unlike the search routes, no default
         // is filled in here.
         return web::google_sheets_get_values(token, *spreadsheet_id, *sheet_name, args.count("startRow"),
                                              args.count("rowLimit"), args.text("startColumn"),
                                              args.text("endColumn"));
       }},
      {"internal.google_drive.update_sheet_values", "google_drive",
       [](const std::string& token, const Arguments& args) -> Outcome {
         const auto spreadsheet_id = args.text("spreadsheetId");
         if (!spreadsheet_id) return required("spreadsheetId");
         const auto range = args.text("range");
         if (!range) return required("range");
         // Not const, so that the copy made by any() can be moved into the call below.
         auto values = args.any("values");
         if (!values) return required("values");
         return web::google_sheets_update_values(token, *spreadsheet_id, *range, std::move(*values),
                                                 args.text("valueInputOption"));
       }},
      {"internal.gmail.list_labels", "gmail",
       [](const std::string& token, const Arguments&) { return web::gmail_list_labels(token); }},
      {"internal.gmail.search_messages", "gmail",
       [](const std::string& token, const Arguments& args) {
         return web::gmail_search_messages(token, args.text("query").value_or(""),
                                           args.count("maxResults").value_or(10));
       }},
      {"internal.gmail.get_message", "gmail",
       [](const std::string& token, const Arguments& args) -> Outcome {
         const auto message_id = args.text("messageId");
         if (!message_id) return required("messageId");
         return web::gmail_get_message(token, *message_id);
       }},
      {"internal.gmail.get_thread", "gmail",
       [](const std::string& token, const Arguments& args) -> Outcome {
         const auto thread_id = args.text("threadId");
         if (!thread_id) return required("threadId");
         return web::gmail_get_thread(token, *thread_id);
       }},
      {"internal.gmail.latest_messages", "gmail",
       [](const std::string& token, const Arguments&) { return web::gmail_latest_messages(token); }},
  }};
  return table;
}

}  // namespace

// The outer optional says whether the id belongs to this table, the inner expected how the call
// went. An empty optional therefore means "not a Google tool" and must not be treated as a failed
// call.
std::optional<Outcome> run_google_tool(const InternalToolService& service, std::string_view tool_id,
                                       const nlohmann::json& arguments) {
  for (const auto& route : routes()) {
    if (route.id != tool_id) continue;
    // The token comes before any argument is read, so a call that lacks both a usable connection
    // and a required argument reports the connection's error.
    auto token = google_access_token(service, route.service);
    if (!token) return Outcome(std::unexpected(std::move(token.error())));
    return route.run(*token, Arguments(arguments));
  }
  return std::nullopt;
}

}  // namespace morvane::connections::detail
