/*
 * Routes one Office tool call by its id: the basic readers, spreadsheet creation, or the Word and
 * Excel automation. The reader and creation paths end alike, with a short summary and a tool
 * record that carries the output, or with an error text. Both work from the borrowed
 * OfficeToolRun, whose optional parts are tested before use.
 */
#include "documents/office/office_tool.hpp"

#include <fmt/format.h>

#include "documents/office/basic_readers.hpp"
#include "documents/office/libreoffice/office_automation_tool.hpp"
#include "documents/office/office_texts.hpp"
#include "documents/office/spreadsheet_texts.hpp"
#include "documents/office/spreadsheet_writer.hpp"
#include "tools/document_output.hpp"
#include "workspace/generated_file.hpp"

namespace morvane::documents {

namespace {

// The closing dot of each prefix matters: it keeps ids such as "internal.spreadsheet.create" out
// of this branch.
bool is_basic_reader(std::string_view tool_id) {
  return tool_id.starts_with("internal.document_basic.") || tool_id.starts_with("internal.spreadsheet_basic.") ||
         tool_id.starts_with("internal.presentation_basic.");
}

tools::BuiltinHandlerResult basic_reader_path(const OfficeToolRun& run, std::string_view tool_id,
                                              std::string_view tool_name, const nlohmann::json& arguments) {
  if (run.file_access == nullptr) return std::unexpected(std::string(kReadersNeedFileAccess));
  // Without a resolver the arguments go on unchanged, so they must already hold a path the reader
  // can use.
  auto resolved = run.resolve_reference ? run.resolve_reference(arguments) : nlohmann::json(arguments);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The reader takes its grants by reference, so a run without any needs an empty list that
  // outlives the call.
  static const std::vector<file_access::TemporaryFileAccessGrant> no_grants;
  // Declared before the try so that it outlives it, and as an error because a default-constructed
  // expected would count as a success.
  ReaderResult output = std::unexpected(std::string());
  try {
    output = run_basic_office_reader(*run.file_access, run.grants != nullptr ? *run.grants : no_grants, tool_id,
                                     *resolved, run.document_settings);
  } catch (const std::exception&) {
    // A reader of outside input that throws must not take the run with it.
    return std::unexpected(std::string(kParserPanicked));
  }
  if (!output) return std::unexpected(std::move(output.error()));
  const std::string summary(kReadOfficeDocument);
  // The record keeps the arguments as they came in; the resolved copy serves the reader alone.
  return tools::BuiltinHandlerOutcome{
      summary, tools::internal_tool_record(tool_id, tool_name, "read_only", arguments, true, summary, std::move(*output))};
}

std::filesystem::path scratch_folder_of(const OfficeToolRun& run) {
  if (run.scratch_folder) return *run.scratch_folder;
  if (run.file_access != nullptr) return run.file_access->scratch_root;
  return std::filesystem::temp_directory_path();
}

tools::BuiltinHandlerResult spreadsheet_create_path(const OfficeToolRun& run, std::string_view tool_id,
                                                    std::string_view tool_name, const nlohmann::json& arguments) {
  // The output's place is the handler's business; the writer never sees it.
  nlohmann::json request = arguments;
  // erase by key throws on a JSON value that is not an object, hence the test; other values go to
  // the writer as they are.
  if (request.is_object()) request.erase("outputPath");
  auto created = create_spreadsheet(std::move(request), scratch_folder_of(run));
  if (!created) return std::unexpected(std::move(created.error()));
  auto name = tools::document_output_name(arguments, "filename", created->filename, "xlsx");
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string logical =
      tools::resolve_process_current_path(*name, run.workspace_ids.process_id.has_value());
  // Tested only after the workbook is built and named, so an error in the request or the name is
  // reported ahead of a missing workspace.
  if (run.workspace == nullptr) return std::unexpected(std::string(kSpreadsheetNeedsWorkspace));
  auto stored = workspace::store_generated_file(*run.workspace, run.workspace_ids, logical, created->bytes);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The draft and the result are separate members: the draft moves to the run's pending list here,
  // the result into the output below. A run without such a list drops the draft, and the file
  // stays stored.
  if (stored->draft && run.pending_attachments != nullptr) run.pending_attachments->push_back(std::move(*stored->draft));
  nlohmann::json output = {{"artifact", std::move(stored->result)},
                           {"validation", std::move(created->validation)},
                           {"warnings", created->notes}};
  const std::string summary(kSpreadsheetCreated);
  return tools::BuiltinHandlerOutcome{
      summary, tools::internal_tool_record(tool_id, tool_name, "write", arguments, true, summary, std::move(output))};
}

}  // namespace

tools::BuiltinHandlerResult handle_office_tool(const OfficeToolRun& run, std::string_view tool_id,
                                               std::string_view tool_name, const nlohmann::json& arguments) {
  if (is_basic_reader(tool_id)) return basic_reader_path(run, tool_id, tool_name, arguments);
  if (tool_id == "internal.spreadsheet.create") return spreadsheet_create_path(run, tool_id, tool_name, arguments);
  if (tool_id.starts_with("internal.word.") || tool_id.starts_with("internal.excel.")) {
    return office_automation_path(run, tool_id, tool_name, arguments);
  }
  // An id that fits no branch is an error naming both the tool and its id, never an empty success.
  return std::unexpected(fmt::format(fmt::runtime(tools::internal_tool_not_implemented), tool_name, tool_id));
}

}  // namespace morvane::documents
