/*
 * Describes the three read-only file tools as data for the model; no folder or file is touched
 * here. The limits a model can break by its arguments stand in the schemas, while the wider
 * promises about output size and access stand in the descriptions. Where a limit appears in both,
 * the two have to be changed together.
 */
#include "tools/file_tools.hpp"

#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

std::vector<ToolDescriptor> define_file_tools() {
  using nlohmann::json;
  std::vector<ToolDescriptor> tools;
  // No required list is passed, because a call without "path" has a meaning of its own: it lists
  // the built-in folder.
  tools.push_back(read_only_tool_definition(
      "internal.files.list_folder",
      "List files and folders under an allowed local folder. Only returns metadata, not file contents. Provide the "
      "local folder path directly; if access is not already granted, the app will ask the user before running this "
      "tool.",
      object_schema(
          {{"path", typed_property("string", "Folder to list. Omit to list the built-in internal files folder.")}})));
  // "maxRows" tops out at the 100 rows the text promises, but the 800 and 1000 character limits
  // exist here as prose only. They can end a read early: with rows of 50 characters, 1000
  // characters are used up after about 20 rows. Lines and columns count from 1.
  tools.push_back(read_only_tool_definition(
      "internal.files.read_file",
      "Read a bounded UTF-8 text preview from an allowed local file or app-managed workspace file. Returns at most "
      "100 rows, breaks the first row after 800 characters, and never returns more than 1000 characters of text. If "
      "local file access is not already granted, the app will ask the user before running this tool.",
      object_schema({{"path", typed_property("string",
                                             "File to read. Relative paths and /threads/current/... target the "
                                             "current thread workspace; /skills/... targets app skills; absolute OS "
                                             "paths require local file access approval.")},
                     {"startLine", integer_property(1, std::nullopt, 1)},
                     {"startColumn", integer_property(1, std::nullopt, 1)},
                     {"maxRows", integer_property(1, 100, 100)}},
                    {"path"})));
  // There is no folder argument, so a model cannot narrow the search to one folder; it can only
  // lower the number of results.
  tools.push_back(read_only_tool_definition(
      "internal.files.search",
      "Search file and folder names under allowed local folders. Only returns metadata, not file contents.",
      object_schema(
          {{"query", typed_property("string", "Case-insensitive filename or folder-name fragment to search for.")},
           {"maxResults", integer_property(1, 200, 50)}},
          {"query"})));
  return tools;
}

}  // namespace morvane::tools
