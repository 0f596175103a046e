#pragma once

// The tool framework: what a run may see (the capability catalog, built anew
// for every turn), how the model is offered those tools and how its calls are
// checked, how MCP and agent calls run (alone or in parallel batches within a
// process-wide limit). The typed content of stored results is a shared record
// (records/tool_content.hpp).
//
// The MCP and agent runtimes, the stored server and agent lists and the
// built-in families of other areas are reached through the interfaces
// declared here; their areas implement them.

#include "tools/action_normalization.hpp"     // normalize_model_action, at most 8 calls
#include "tools/archive_tools.hpp"            // assemble_archive_tool_definitions
#include "tools/builtin_definitions.hpp"      // read_only/write/destructive_tool_definition
#include "tools/builtin_dispatch.hpp"         // dispatch_internal_tool
#include "tools/builtin_tool_sources.hpp"     // builtin_tool_sources
#include "tools/capability_catalog.hpp"       // build_capability_catalog
#include "tools/capability_filters.hpp"       // run filters and capability keys
#include "tools/connection_records.hpp"       // MCP server/tool and agent records
#include "tools/document_output.hpp"          // document_output_name, resolve_process_current_path
#include "tools/document_reader_tools.hpp"    // basic readers, images_read_tool_definition
#include "tools/file_tools.hpp"               // define_file_tools
#include "tools/model_tool_call.hpp"          // resolve_model_tool_call
#include "tools/model_tool_definition.hpp"    // model_tool_definition(s)
#include "tools/model_tool_name.hpp"          // model_tool_name
#include "tools/native_preload.hpp"           // preload_native_capabilities
#include "tools/oauth_provider.hpp"           // parse_oauth_provider
#include "tools/office_tools.hpp"             // word/excel_tool_definitions
#include "tools/parallel_tool_batch.hpp"      // spawn_parallel_tool_batch
#include "tools/pdf_tools.hpp"                // define_pdf_tools
#include "tools/process_tools.hpp"            // process_tool_definitions
#include "tools/shared_tool_executor.hpp"     // execute_shared_tool_call
#include "tools/spreadsheet_tools.hpp"        // spreadsheet_create_tool_definition
#include "tools/system_tools.hpp"             // define_capabilities_search_tool, update_task
#include "tools/tool_arguments.hpp"           // validate_tool_arguments
#include "tools/tool_descriptor.hpp"          // ToolDescriptor, resolve_visible_tool
#include "tools/tool_result.hpp"              // tool_result_from_output
#include "tools/tool_runtimes.hpp"            // McpRuntime, A2aRuntime
#include "tools/tool_schema.hpp"              // normalize_tool_schema
#include "tools/working_task.hpp"             // parse_working_task_update
#include "tools/workspace_tools.hpp"          // workspace_tool_definitions
