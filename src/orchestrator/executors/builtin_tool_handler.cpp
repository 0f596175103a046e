/*
 * Connects the built-in tool families to the state and services of one run. For each call a fresh
 * set of handlers is bound to the run and passed, with the run's context, to the dispatcher, which
 * gets the tool's id and name. The same binding, done on an empty run, serves to work out which
 * families are offered, so the offer and the handlers come from one place. The handlers hold a
 * reference to the run and must not outlive it.
 */
#include "orchestrator/executors/builtin_tool_handler.hpp"

#include <fmt/format.h>

#include "documents/archives/archive_tool.hpp"
#include "documents/images/image_reader.hpp"
#include "documents/office/office_tool.hpp"
#include "documents/office/libreoffice/office_availability.hpp"
#include "orchestrator/executors/capability_search.hpp"
#include "orchestrator/executors/office_source_checksum.hpp"
#include "orchestrator/executors/pdf_attachment_references.hpp"
#include "orchestrator/executors/pdf_tool_handler.hpp"
#include "orchestrator/executors/process_tool_handler.hpp"
#include "orchestrator/executors/skill_reader.hpp"
#include "orchestrator/executors/workspace_tool_executor.hpp"
#include "tools/builtin_dispatch.hpp"
#include "tools/document_reader_tools.hpp"
#include "tools/pdf_tools.hpp"
#include "web/browser_commands.hpp"

namespace morvane::orchestrator {

namespace {

// A run whose owner bound no delegation cannot start plan runners.
std::string_view delegation_unbound_text(const OrchestratorRun& run) {
  // Storage is checked first, so a run lacking both storage and a delegation service is told about
  // the database.
  if (!run.tool_services.storage) return "Delegation capabilities are unavailable without durable database access.";
  return "Delegation workers require the application task supervisor.";
}

// The families this program can run, bound to the run. A family whose
// handler is left unbound here is not offered to the model.
tools::BuiltinToolHandlers bind_handlers(OrchestratorRun& run) {
  // The lambdas capture the run by reference and read its fields when called, so a grant added
  // after binding is still seen.
  tools::BuiltinToolHandlers handlers;
  handlers.workspace = [&run](file_access::FileAccessContext context, std::string_view tool_id,
                              nlohmann::json call_arguments,
                              std::vector<file_access::TemporaryFileAccessGrant> grants) {
    return run_workspace_tool(run, context, tool_id, call_arguments, grants);
  };
  handlers.search_capabilities = [&run](const std::vector<std::string>& terms,
                                        const std::optional<std::string>& cursor) {
    return search_capabilities(run, terms, cursor);
  };
  handlers.read_skill = [&run](const std::string& skill_id) { return read_visible_skill(run, skill_id); };
  handlers.pdf = [&run](std::string_view tool_id, std::string_view tool_name, nlohmann::json call_arguments) {
    return handle_pdf_tool(run, tool_id, tool_name, std::move(call_arguments));
  };
  handlers.processes = [&run](std::string_view tool_id, std::string_view tool_name, nlohmann::json call_arguments) {
    return handle_process_tool(run, tool_id, tool_name, std::move(call_arguments));
  };
  handlers.triggers = [&run](std::string_view tool_id, nlohmann::json call_arguments) -> tools::BuiltinToolOutput {
    // The dispatcher has checked the database; the work lives above this area.
    if (!run.tool_services.triggers || !run.tool_services.storage)
      return std::unexpected(fmt::format(fmt::runtime(tools::internal_tool_not_implemented), tool_id, tool_id));
    return run.tool_services.triggers(*run.tool_services.storage, run.stream_senders.emit_frontend, tool_id,
                                      std::move(call_arguments));
  };
  handlers.delegation = [&run](std::string_view tool_id, std::string_view tool_name,
                               nlohmann::json call_arguments) -> tools::BuiltinHandlerResult {
    // Like triggers, delegation stays bound without its service and answers with an explanatory
    // error instead of calling an empty function.
    if (!run.tool_services.delegation) return std::unexpected(std::string(delegation_unbound_text(run)));
    return run.tool_services.delegation(run, tool_id, tool_name, std::move(call_arguments));
  };
  // Reading images takes nothing from the run, so the function is bound directly.
  handlers.images = documents::read_images;
  handlers.browser = [&run](nlohmann::json call_arguments) {
    // The command gets a pointer to the run's own cancellation object, not a copy, so cancelling
    // the run can reach a command in progress.
    return web::run_browser_command(call_arguments, &run.cancellation);
  };
  // Unlike triggers and delegation, this family is bound only when the run carries its service;
  // without one the handler stays empty.
  if (run.tool_services.connected) {
    handlers.connected = [&run](std::string_view tool_id, nlohmann::json call_arguments) {
      return run.tool_services.connected(tool_id, call_arguments, run.cancellation);
    };
  }
  handlers.archives = [&run](std::string_view tool_id, std::string_view tool_name, nlohmann::json call_arguments) {
    // Built anew for each call, because it holds pointers into the run and the id of the current
    // call. A null database or file access stands for a run that has none, so the optional is
    // tested before its address is taken.
    const documents::ArchiveToolRun archive_run{
        .database = run.tool_services.storage ? &*run.tool_services.storage : nullptr,
        .file_access = run.file_access_context ? &*run.file_access_context : nullptr,
        .grants = &run.session_state.temporary_file_access_grants,
        .call_id = run.builtin_call_id,
    };
    return documents::handle_archive_tool(archive_run, tool_id, tool_name, call_arguments);
  };
  handlers.office = [&run](std::string_view tool_id, std::string_view tool_name, nlohmann::json call_arguments) {
    // Gathers the run's parts for a single office call. The grants and pending attachments are
    // pointers into the session state, so changes made through them land in the run itself.
    // Settings, file access and workspace are null when the run lacks them.
    const documents::OfficeToolRun office_run{
        .file_access = run.file_access_context ? &*run.file_access_context : nullptr,
        .grants = &run.session_state.temporary_file_access_grants,
        .document_settings = run.settings_snapshot ? &run.settings_snapshot->document_tools : nullptr,
        .resolve_reference = [&run](const nlohmann::json& arguments) { return parse_pdf_tool_arguments(run, arguments); },
        .verify_source_checksum = verify_office_source_checksum,
        .workspace = run.workspace_access ? &*run.workspace_access : nullptr,
        .workspace_ids = {.conversation_id = run.conversation_id, .process_id = run.process_run_id},
        .pending_attachments = &run.session_state.pending_workspace_attachments,
        .cancel = &run.cancellation,
    };
    return documents::handle_office_tool(office_run, tool_id, tool_name, call_arguments);
  };
  return handlers;
}

}  // namespace

// The returned function captures nothing, so one instance can serve many runs; what belongs to a
// run is assembled inside the call.
BuiltinToolHandler builtin_tool_handler() {
  return [](OrchestratorRun& run, const tools::ToolDescriptor& descriptor,
            const nlohmann::json& arguments) -> std::expected<nlohmann::json, std::string> {
    tools::BuiltinToolRun builtin{
        .state = run.session_state,
        .workspace_ids = {.conversation_id = run.conversation_id, .process_id = run.process_run_id},
        .file_access = run.file_access_context ? &*run.file_access_context : nullptr,
        .workspace = run.workspace_access ? &*run.workspace_access : nullptr,
        .has_database = run.tool_services.storage.has_value(),
        .handlers = bind_handlers(run),
        .cancel = &run.cancellation,
    };
    return tools::dispatch_internal_tool(builtin, descriptor.id, descriptor.name, arguments);
  };
}

tools::BuiltinToolSources offered_builtin_sources(tools::BuiltinToolSources sources) {
  // The definitions of a family whose tools live in their own area come here,
  // beside its handler.
  sources.archives = tools::fixed_tool_list<documents::archive_tool_definitions>();
  sources.office_application_available = documents::office_application_available;
  OrchestratorRun unbound;  // the handlers are looked at, never called
  // These handlers refer to the local run above, so they must not be kept once this function
  // returns.
  return tools::bound_builtin_sources(std::move(sources), bind_handlers(unbound));
}

}  // namespace morvane::orchestrator
