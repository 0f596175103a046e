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

namespace {

// The definitions are fixed: each is built once, on first use, and every run
// takes a copy of it instead of building it again.
template <ToolList (*Define)()>
ToolList defined_once() {
  static const ToolList tools = Define();
  return tools;
}

}  // namespace

BuiltinToolSources builtin_tool_sources() {
  BuiltinToolSources sources;
  sources.document_basic = defined_once<document_basic_tool_definitions>;
  sources.spreadsheet_basic = defined_once<spreadsheet_basic_tool_definitions>;
  sources.spreadsheet_create = defined_once<spreadsheet_create_tool_definition>;
  sources.presentation_basic = defined_once<presentation_basic_tool_definitions>;
  sources.word = defined_once<word_tool_definitions>;
  sources.excel = defined_once<excel_tool_definitions>;
  sources.files = defined_once<define_file_tools>;
  sources.workspace = defined_once<workspace_tool_definitions>;
  sources.pdf = defined_once<define_pdf_tools>;
  sources.images = defined_once<images_read_tool_definition>;
  sources.processes = defined_once<process_tool_definitions>;
  sources.delegation = defined_once<delegation_tool_definitions>;
  sources.triggers = defined_once<trigger_tool_definitions>;
  return sources;
}

}  // namespace morvane::tools
