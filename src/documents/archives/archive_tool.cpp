/*
 * Describes the archive tools to a caller and runs a single call of them. The descriptors come
 * from specs that pair a tool id and its text with a JSON schema for the arguments. A call goes
 * through the run's database, its stored settings, its file access and then the archive operation,
 * and the first of these to fail ends it with an error text. A tool-result record is built only
 * for an operation that succeeded.
 */
#include "documents/archives/archive_tool.hpp"

#include "documents/archives/archive_operation.hpp"
#include "settings/settings_load.hpp"
#include "tools/archive_tools.hpp"

namespace morvane::documents {

std::vector<tools::ToolDescriptor> archive_tool_definitions() {
  // The double braces matter: nlohmann::json reads a list of pairs that start with a string as an
  // object, here {"type": "string"}. Single braces would make the array ["type", "string"].
  const nlohmann::json string_schema = {{"type", "string"}};
  std::vector<tools::ArchiveToolSpec> specs;
  // The limits in the description only inform the caller; nothing in this function enforces them.
  specs.push_back({std::string(kArchiveCreateTool),
                   "Create a ZIP, TAR, or TAR.GZ archive from approved local files/folders. Requires a new absolute "
                   "destinationPath, an existing parent folder, and source read/destination write access. Originals "
                   "are preserved. No passwords. Limits: 4096 entries, 64 MiB total source bytes.",
                   {{"sources", {{"type", "array"}, {"minItems", 1}, {"maxItems", 32}, {"items", string_schema}}},
                    {"destinationPath",
                     {{"type", "string"},
                      {"description", "New absolute output file, ending in .zip, .tar, or .tar.gz."}}}},
                   {"sources", "destinationPath"}});
  specs.push_back({std::string(kArchiveListTool),
                   "List a bounded page of ZIP, TAR, or TAR.GZ contents without extracting. Requires an approved "
                   "absolute local archive path. Encrypted or unsafe archives are rejected. Limits: 4096 entries, "
                   "128 MiB archive, 64 MiB expanded data.",
                   {{"path", string_schema},
                    {"offset", {{"type", "integer"}, {"minimum", 0}, {"maximum", 4096}}},
                    {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 200}, {"default", 100}}}},
                   {"path"}});
  specs.push_back({std::string(kArchiveExtractTool),
                   "Extract ZIP, TAR, or TAR.GZ into a new absolute destinationPath folder with an existing parent. "
                   "Requires archive read and destination write access. Never overwrites existing files, follows "
                   "links, or deletes originals. Encrypted archives are unsupported. Limits: 4096 entries, 128 MiB "
                   "archive, 64 MiB expanded data.",
                   {{"path", string_schema},
                    {"destinationPath", {{"type", "string"}, {"description", "New absolute extraction folder."}}}},
                   {"path", "destinationPath"}});
  return tools::assemble_archive_tool_definitions(std::move(specs));
}

tools::BuiltinHandlerResult handle_archive_tool(const ArchiveToolRun& run, std::string_view tool_id,
                                                std::string_view tool_name, const nlohmann::json& arguments) {
  if (run.database == nullptr) return std::unexpected(std::string(kArchivesNeedSettings));
  // Nothing saved yet reads as the defaults, archives on: the catalog offers
  // the tools by the same defaults.
  auto settings = settings::load_document_tool_settings(*run.database);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Tested after the settings, so a run lacking both the database and file access reports the
  // missing settings.
  if (run.file_access == nullptr) return std::unexpected(std::string(kArchivesNeedFileAccess));
  // Static, so a run without grants can refer to one shared empty list. Being const like the
  // caller's list, it lets the choice below yield a reference instead of a copy.
  static const std::vector<file_access::TemporaryFileAccessGrant> no_grants;
  auto output = run_archive_operation(*run.file_access, run.grants ? *run.grants : no_grants,
                                      settings->archives_enabled, tool_id, arguments, run.call_id);
  if (!output) return std::unexpected(std::move(output.error()));
  // Any id but the list tool's is recorded as a write, so a further read-only tool must be added
  // here.
  const std::string_view effect = tool_id == kArchiveListTool ? "read_only" : "write";
  return tools::BuiltinHandlerOutcome{
      kArchiveOperationCompleted,
      tools::internal_tool_record(tool_id, tool_name, effect, arguments, true, kArchiveOperationCompleted,
                                  std::move(*output))};
}

}  // namespace morvane::documents
