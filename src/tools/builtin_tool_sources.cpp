/*
 * Fills one BuiltinToolSources with a fixed list source per family, each built from the function
 * that defines that family's tools. The catalog build later takes the sources one by one and can
 * hold a fixed list in place instead of copying it.
 */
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

// Every family here is defined once, on first use.
BuiltinToolSources builtin_tool_sources() {
  // Archives, Google, web, browser and the office availability check are not assigned here. Where
  // a source stays unset the catalog reads an empty family, and without the check it offers
  // neither Word nor Excel.
  BuiltinToolSources sources;
  sources.document_basic = fixed_tool_list<document_basic_tool_definitions>();
  sources.spreadsheet_basic = fixed_tool_list<spreadsheet_basic_tool_definitions>();
  sources.spreadsheet_create = fixed_tool_list<spreadsheet_create_tool_definition>();
  sources.presentation_basic = fixed_tool_list<presentation_basic_tool_definitions>();
  sources.word = fixed_tool_list<word_tool_definitions>();
  sources.excel = fixed_tool_list<excel_tool_definitions>();
  sources.files = fixed_tool_list<define_file_tools>();
  sources.workspace = fixed_tool_list<workspace_tool_definitions>();
  sources.pdf = fixed_tool_list<define_pdf_tools>();
  sources.images = fixed_tool_list<images_read_tool_definition>();
  sources.processes = fixed_tool_list<process_tool_definitions>();
  sources.delegation = fixed_tool_list<delegation_tool_definitions>();
  sources.triggers = fixed_tool_list<trigger_tool_definitions>();
  return sources;
}

}  // namespace morvane::tools
