#include "tools/builtin_tool_sources.hpp"

#include "tools/delegation_tools.hpp"
#include "tools/document_reader_tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/office_tools.hpp"
#include "tools/pdf_tools.hpp"
#include "tools/process_tools.hpp"
#include "tools/spreadsheet_tools.hpp"
#include "tools/trigger_tools.hpp"
#include "tools/workspace_tools.hpp"

namespace morvane::tools {

BuiltinToolSources builtin_tool_sources() {
  BuiltinToolSources sources;
  sources.document_basic = document_basic_tool_definitions;
  sources.spreadsheet_basic = spreadsheet_basic_tool_definitions;
  sources.spreadsheet_create = spreadsheet_create_tool_definition;
  sources.presentation_basic = presentation_basic_tool_definitions;
  sources.word = word_tool_definitions;
  sources.excel = excel_tool_definitions;
  sources.files = define_file_tools;
  sources.workspace = workspace_tool_definitions;
  sources.pdf = define_pdf_tools;
  sources.images = images_read_tool_definition;
  sources.processes = process_tool_definitions;
  sources.delegation = delegation_tool_definitions;
  sources.triggers = trigger_tool_definitions;
  return sources;
}

}  // namespace morvane::tools
