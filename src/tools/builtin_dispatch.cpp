/*
 * Runs one built-in tool call, chosen by its id, and answers with a JSON record.
 * dispatch_internal_tool passes the call to route_call, which picks a route; the route checks that
 * its handler and resources are present, calls out and returns a note with a record. On success
 * the dispatcher fills in a missing summary and updates the run's last-tool state. A refused call
 * is an error text, whereas a tool that ran and reported ok false may still yield a record. The
 * same handler set also decides, in bound_builtin_sources, which definition sources are kept.
 */
#include "tools/builtin_dispatch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "file_access/local_files/list_local_folder.hpp"
#include "file_access/local_files/read_local_text_file.hpp"
#include "file_access/local_files/search_local_files.hpp"
#include "model/records/json_members.hpp"
#include "tools/process_tools.hpp"
#include "tools/system_tools.hpp"
#include "tools/tool_arguments.hpp"
#include "tools/tool_result.hpp"
#include "tools/working_task.hpp"
#include "workspace/workspace_file_content.hpp"

namespace morvane::tools {

namespace {

// These lists decide the routing by exact id, so a new tool must be added here to reach its
// handler. The count has to match: one too small does not compile, and one too large leaves an
// empty entry that would match an empty id.
constexpr std::array<std::string_view, 7> pdf_tool_ids = {
    "internal.pdf.merge",         "internal.pdf.preview",         "internal.pdf.read_pages",
    "internal.pdf.search_text",   "internal.pdf.extract_pages",   "internal.pdf.extract_details",
    "internal.pdf.transform_pages"};

// Several families share one list because they all go to the office handler, which tells them
// apart by the id it is given.
constexpr std::array<std::string_view, 24> office_tool_ids = {
    "internal.word.inspect",
    "internal.word.search",
    "internal.word.render",
    "internal.word.create",
    "internal.word.apply_operations",
    "internal.word.validate",
    "internal.excel.inspect",
    "internal.excel.read_range",
    "internal.excel.search",
    "internal.excel.trace",
    "internal.excel.render",
    "internal.excel.create",
    "internal.excel.apply_operations",
    "internal.excel.validate",
    "internal.spreadsheet.create",
    "internal.document_basic.inspect",
    "internal.document_basic.extract",
    "internal.document_basic.search",
    "internal.spreadsheet_basic.inspect",
    "internal.spreadsheet_basic.read_range",
    "internal.spreadsheet_basic.search",
    "internal.presentation_basic.inspect",
    "internal.presentation_basic.read_slides",
    "internal.presentation_basic.search"};

constexpr std::array<std::string_view, 3> archive_tool_ids = {"internal.archives.list", "internal.archives.create",
                                                              "internal.archives.extract"};

// Listed one by one instead of matched by prefix, so another id under "internal.workspace." does
// not reach the workspace handler through this list.
constexpr std::array<std::string_view, 11> workspace_editing_ids = {
    "internal.workspace.move_file",   "internal.workspace.write_file",    "internal.workspace.patch_file",
    "internal.workspace.move_folder", "internal.workspace.create_file",   "internal.workspace.rename_file",
    "internal.workspace.delete_file", "internal.workspace.apply_patch",   "internal.workspace.create_folder",
    "internal.workspace.rename_folder", "internal.workspace.delete_folder"};

constexpr std::array<std::string_view, 4> trigger_tool_ids = {"internal.triggers.search", "internal.triggers.create",
                                                              "internal.triggers.update", "internal.triggers.run"};

template <std::size_t N>
bool id_listed(const std::array<std::string_view, N>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The trailing dot belongs to each prefix: "internal.web.search" matches, "internal.website" does
// not. A new id in one of these families is routed without a change here, unlike the listed ones.
bool connected_tool_id(std::string_view id) {
  return id.starts_with("internal.gmail.") || id.starts_with("internal.google_drive.") ||
         id.starts_with("internal.web.");
}

// What one route produced, before the common tail.
struct RouteResult {
  std::string note;  // the run's transition note
  // May come without "summary"; dispatch_internal_tool then fills it from the note.
  nlohmann::json record;
};
using RouteOutcome = std::expected<RouteResult, std::string>;

std::unexpected<std::string> refuse_call(std::string_view text) { return std::unexpected(std::string(text)); }

// The name fills the first hole of the text and the id the second, the reverse of the parameter
// order.
std::unexpected<std::string> not_implemented(std::string_view tool_id, std::string_view tool_name) {
  return std::unexpected(fmt::format(fmt::runtime(internal_tool_not_implemented), tool_name, tool_id));
}

// A route whose output is never a failure of its own and whose summary is
// also the transition note.
RouteOutcome plain_output_route(std::string_view tool_id, std::string_view tool_name, const nlohmann::json& arguments,
                                std::string_view effect, std::string_view summary, BuiltinToolOutput output) {
  // An error from the call itself still refuses it. What this route does not look at is an "ok"
  // member inside a successful output, so the record says ok true.
  if (!output) return std::unexpected(std::move(output.error()));
  return RouteResult{std::string(summary),
                     internal_tool_record(tool_id, tool_name, effect, arguments, true, std::string(summary),
                                          tool_result_from_output(std::move(*output), false))};
}

// Counts an explicit boolean false alone. An output of {"ok": false} reports failure; {"ok": 0},
// {"ok": "false"}, an object without "ok" and an array do not.
bool output_reports_failure(const nlohmann::json& output) {
  if (!output.is_object()) return false;
  const auto ok = output.find("ok");
  return ok != output.end() && ok->is_boolean() && !ok->get<bool>();
}

// For families whose handler builds the finished record itself: summary becomes the note and the
// record passes through untouched. Because nothing is added here, such a handler is responsible
// for the effect, ok and output members.
RouteOutcome handler_route(const BuiltinFamilyHandler& handler, std::string_view tool_id, std::string_view tool_name,
                           const nlohmann::json& arguments) {
  if (!handler) return not_implemented(tool_id, tool_name);
  auto outcome = handler(tool_id, tool_name, arguments);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return RouteResult{std::move(outcome->summary), std::move(outcome->record)};
}

// Takes the run as mutable because it replaces the active task; the other routes read the run and
// leave state changes to dispatch_internal_tool.
RouteOutcome working_task_route(BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                                const nlohmann::json& arguments) {
  std::vector<std::string> sources;
  // The sources of the present task are carried into the new one, since the update replaces the
  // task as a whole. They are copied, not moved, so a rejected update leaves the active task as it
  // was.
  if (run.state.active_task) sources = run.state.active_task->request_sources;
  auto task = parse_working_task_update(arguments, std::move(sources));
  if (!task) return std::unexpected(std::move(task.error()));
  // Has to be rendered before the task is moved into the run's state on the next line.
  nlohmann::json output = {{"activeTask", records::active_task_to_value(*task)}};
  run.state.active_task = std::move(*task);
  // Has no summary of its own, so the final record receives "Updated working task." from the note.
  return RouteResult{"Updated working task.",
                     {{"type", "tool_result"},
                      {"toolId", tool_id},
                      {"toolName", tool_name},
                      {"ok", true},
                      {"output", std::move(output)}}};
}

// The engine's own executors answer in their envelope, which names the tool
// under "tool".
nlohmann::json executor_record(std::string_view tool_id, std::string_view summary, nlohmann::json output) {
  // ok is fixed at true because the routes that use this have already returned on an error. Effect
  // and arguments are not part of this envelope.
  return {{"type", "tool_result"},       {"tool", tool_id},           {"ok", true},
          {"summary", summary},          {"output", std::move(output)}, {"requiresFollowUp", false}};
}

RouteOutcome read_skill_route(const BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                              const nlohmann::json& arguments) {
  // The handler is tested before the arguments, so with no handler bound a call without an id is
  // answered as not implemented and not as missing its id.
  if (!run.handlers.read_skill) return not_implemented(tool_id, tool_name);
  const auto id = string_argument(arguments, "id");
  if (!id) return refuse_call(read_skill_requires_id);
  auto skill = run.handlers.read_skill(*id);
  if (!skill) return std::unexpected(std::move(skill.error()));
  constexpr std::string_view summary = "Read selected skill.";
  return RouteResult{std::string(summary), executor_record(tool_id, summary, std::move(*skill))};
}

// Wraps one page of search results in the executor envelope. Paging state lives in the cursor
// alone: the caller sends back the value it was given, and nothing about the search is stored in
// the run here.
RouteOutcome capability_search_route(const BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                                     const nlohmann::json& arguments) {
  if (!run.handlers.search_capabilities) return not_implemented(tool_id, tool_name);
  auto terms = check_capabilities_search_query(arguments);
  if (!terms) return std::unexpected(std::move(terms.error()));
  auto page = run.handlers.search_capabilities(*terms, string_argument(arguments, "cursor"));
  if (!page) return std::unexpected(std::move(page.error()));
  // The query echoed back is the checked one, not the raw argument. An empty next_cursor is
  // written as an explicit null, so the member is present in either case.
  nlohmann::json output = {
      {"query", *terms},
      {"skills", std::move(page->skills)},
      {"capabilities", std::move(page->capabilities)},
      {"agents", std::move(page->agents)},
      {"nextCursor", page->next_cursor ? nlohmann::json(*page->next_cursor) : nlohmann::json(nullptr)},
      {"nextAction", capability_search_next_action}};
  constexpr std::string_view summary = "Searched visible capabilities.";
  return RouteResult{std::string(summary), executor_record(tool_id, summary, std::move(output))};
}

RouteOutcome files_search_route(const BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                                const nlohmann::json& arguments) {
  // Navigation needs the run's file access, which is a pointer and may be null; testing it first
  // keeps the dereference below valid.
  if (run.file_access == nullptr) return refuse_call(file_navigation_unavailable);
  const auto query = string_argument(arguments, "query");
  if (!query) return refuse_call(files_search_requires_query);
  // Grants given for this run are passed along with the standing access, and the cancel handle
  // lets the search be told to stop. A missing maxResults is forwarded as missing instead of being
  // given a default here.
  auto output = file_access::search_local_files(*run.file_access, *query,
                                                model::json_count_member(arguments, "maxResults"),
                                                run.state.temporary_file_access_grants, run.cancel);
  return plain_output_route(tool_id, tool_name, arguments, "read_only", "Searched local file names.",
                            std::move(output));
}

// Serves two kinds of path with one window. Workspace paths are read through the workspace and the
// rest through local file access, and each branch requires its own resource alone, so a run
// without local access can still read workspace files.
RouteOutcome read_file_route(const BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                             const nlohmann::json& arguments) {
  auto path = required_string_argument(arguments, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  file_access::TextWindowRequest window;
  window.start_line = model::json_count_member(arguments, "startLine").value_or(1);
  window.start_column = model::json_count_member(arguments, "startColumn").value_or(1);
  window.max_rows = model::json_count_member(arguments, "maxRows").value_or(file_access::kWindowMaxRows);
  constexpr std::string_view summary = "Read bounded file content.";
  // The kind of path settles the branch for good: a workspace path that cannot be read is not
  // tried again as a local one.
  if (workspace::is_workspace_logical_path(*path)) {
    if (run.workspace == nullptr) return refuse_call(workspace_files_unavailable);
    auto output = workspace::read_workspace_text_file(*run.workspace, run.workspace_ids, *path, window);
    return plain_output_route(tool_id, tool_name, arguments, "read_only", summary, std::move(output));
  }
  if (run.file_access == nullptr) return refuse_call(file_navigation_unavailable);
  auto output =
      file_access::read_local_text_file(*run.file_access, *path, run.state.temporary_file_access_grants, window);
  return plain_output_route(tool_id, tool_name, arguments, "read_only", summary, std::move(output));
}

RouteOutcome list_folder_route(const BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                               const nlohmann::json& arguments) {
  if (run.file_access == nullptr) return refuse_call(file_navigation_unavailable);
  // The path is optional here, unlike in read_file_route; its absence is passed on for
  // list_local_folder to deal with.
  auto output = file_access::list_local_folder(*run.file_access, string_argument(arguments, "path"),
                                               run.state.temporary_file_access_grants);
  return plain_output_route(tool_id, tool_name, arguments, "read_only", "Listed local folder metadata.",
                            std::move(output));
}

RouteOutcome images_route(const BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                          const nlohmann::json& arguments) {
  if (!run.handlers.images) return not_implemented(tool_id, tool_name);
  if (run.file_access == nullptr) return refuse_call(image_tools_unavailable);
  auto output = run.handlers.images(*run.file_access, run.state.temporary_file_access_grants, arguments);
  // Two sorts of failure part here. An error refuses the call without a record, while an output
  // with ok false goes on to become a record marked as failed.
  if (!output) return std::unexpected(std::move(output.error()));
  // Must be worked out before the output is moved into the record; the same holds for the summary
  // read from it below.
  const bool failed = output_reports_failure(*output);
  std::string summary = "Read image content.";
  // The tool's own summary replaces the default in the record, but the transition note keeps the
  // fixed wording.
  if (const auto own = string_argument(*output, "summary")) summary = *own;
  return RouteResult{"Read image content.",
                     internal_tool_record(tool_id, tool_name, "read_only", arguments, !failed, std::move(summary),
                                          tool_result_from_output(std::move(*output), failed))};
}

// Names the effect to record, looking into the arguments where the id is not enough. A patch that
// adds one file and deletes another is "destructive"; one that deletes nothing is "write". A patch
// that is missing or does not parse also falls back to "write".
std::string_view workspace_effect(std::string_view tool_id, const nlohmann::json& arguments) {
  if (tool_id == "internal.workspace.delete_file" || tool_id == "internal.workspace.delete_folder") {
    return "destructive";
  }
  if (tool_id == "internal.workspace.apply_patch") {
    if (const auto patch = string_argument(arguments, "patch")) {
      const auto parsed = file_access::parse_workspace_patch(*patch);
      if (parsed && patch_deletes_files(*parsed)) return "destructive";
    }
  }
  return "write";
}

RouteOutcome workspace_route(const BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                             const nlohmann::json& arguments) {
  if (!run.handlers.workspace) return not_implemented(tool_id, tool_name);
  if (run.file_access == nullptr) return refuse_call(code_workspace_unavailable);
  // The handler runs before workspace_effect is consulted, so the effect labels the record and
  // does not hold the call back.
  auto output = run.handlers.workspace(*run.file_access, tool_id, arguments, run.state.temporary_file_access_grants);
  if (!output) return std::unexpected(std::move(output.error()));
  const bool failed = output_reports_failure(*output);
  // An operation of "moved_file" is shown as "moved file". Without one, the default goes through
  // the same replacement and reads "executed code workspace tool".
  std::string summary = string_argument(*output, "operation").value_or("executed_code_workspace_tool");
  std::ranges::replace(summary, '_', ' ');
  return RouteResult{"Executed workspace tool.",
                     internal_tool_record(tool_id, tool_name, workspace_effect(tool_id, arguments), arguments, !failed,
                                          std::move(summary), tool_result_from_output(std::move(*output), failed))};
}

RouteOutcome triggers_route(const BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                            const nlohmann::json& arguments) {
  if (!run.handlers.triggers) return not_implemented(tool_id, tool_name);
  // The handler receives the id and arguments but no database, so the run says through this flag
  // whether one is there. The refusal comes before the handler is called.
  if (!run.has_database) return refuse_call(trigger_tools_unavailable);
  // Searching is the one trigger operation recorded as a read; creating, updating and running are
  // recorded as writes.
  const std::string_view effect = tool_id == "internal.triggers.search" ? "read_only" : "write";
  return plain_output_route(tool_id, tool_name, arguments, effect, "Executed internal trigger tool.",
                            run.handlers.triggers(tool_id, arguments));
}

RouteOutcome connected_route(const BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                             const nlohmann::json& arguments) {
  if (!run.handlers.connected) return not_implemented(tool_id, tool_name);
  if (!run.has_database) return refuse_call(connected_tools_unavailable);
  // Writing ids are named one by one and the rest are recorded as read_only, so a new connected
  // tool that writes has to be added here.
  const bool writes = tool_id == "internal.google_drive.update_sheet_values" ||
                      tool_id == "internal.google_drive.append_document_text";
  const std::string_view summary =
      tool_id.starts_with("internal.web.") ? "Executed internal Web tool." : "Executed internal Google tool.";
  return plain_output_route(tool_id, tool_name, arguments, writes ? "write" : "read_only", summary,
                            run.handlers.connected(tool_id, arguments));
}

RouteOutcome browser_route(const BuiltinToolRun& run, std::string_view tool_id, std::string_view tool_name,
                           const nlohmann::json& arguments) {
  if (!run.handlers.browser) return not_implemented(tool_id, tool_name);
  auto output = run.handlers.browser(arguments);
  // This is the handler failing to answer at all, which refuses the call; a page problem reported
  // inside the output is handled below.
  if (!output) return std::unexpected(std::move(output.error()));
  // A page the browser could not reach is the model's to read, not a failed call.
  const bool ok = !output_reports_failure(*output);
  constexpr std::string_view summary = "Executed internal browser tool.";
  // The record's ok may be false while tool_result_from_output is told there was no failure. The
  // image and workspace routes pass their failure flag to both.
  return RouteResult{std::string(summary),
                     internal_tool_record(tool_id, tool_name, "state", arguments, ok, std::string(summary),
                                          tool_result_from_output(std::move(*output), false))};
}

// The first match wins, with exact ids and lists mixed with prefix tests, so a new prefix must not
// cover an id that a later line expects. Arguments are lent by const reference because
// dispatch_internal_tool still needs them after the route returns.
RouteOutcome route_call(BuiltinToolRun& run, std::string_view id, std::string_view name,
                        const nlohmann::json& arguments) {
  const auto& h = run.handlers;
  if (id == update_task_tool_id) return working_task_route(run, id, name, arguments);
  if (id == read_skill_tool_id) return read_skill_route(run, id, name, arguments);
  if (id_listed(archive_tool_ids, id)) return handler_route(h.archives, id, name, arguments);
  if (id == capabilities_search_tool_id) return capability_search_route(run, id, name, arguments);
  if (is_office_tool(id)) return handler_route(h.office, id, name, arguments);
  if (is_pdf_tool(id)) return handler_route(h.pdf, id, name, arguments);
  if (id == "internal.files.search") return files_search_route(run, id, name, arguments);
  if (id == "internal.files.read_file") return read_file_route(run, id, name, arguments);
  if (id == "internal.files.list_folder") return list_folder_route(run, id, name, arguments);
  if (id == "internal.images.read") return images_route(run, id, name, arguments);
  if (id_listed(workspace_editing_ids, id)) return workspace_route(run, id, name, arguments);
  if (is_process_tool_id(id)) return handler_route(h.processes, id, name, arguments);
  if (id_listed(trigger_tool_ids, id)) return triggers_route(run, id, name, arguments);
  if (connected_tool_id(id)) return connected_route(run, id, name, arguments);
  if (id == "internal.browser") return browser_route(run, id, name, arguments);
  // Any id under this prefix goes to the delegation handler, which has to answer for ids it does
  // not know.
  if (id.starts_with("internal.delegation.")) return handler_route(h.delegation, id, name, arguments);
  // Reached by an id that no route claims; the answer has the same form as that of a route whose
  // handler is not bound.
  return not_implemented(id, name);
}

}  // namespace

// The common record of routes that do not bring their own. Unlike executor_record it names the
// tool under "toolId" and "toolName" and keeps the arguments. These are taken by value, so a
// route's call copies them and the originals remain for the run's state.
nlohmann::json internal_tool_record(std::string_view tool_id, std::string_view tool_name, std::string_view effect,
                                    nlohmann::json arguments, bool ok, std::string summary, nlohmann::json output) {
  return {{"type", "tool_result"}, {"toolId", tool_id},      {"toolName", tool_name},
          {"toolKind", "internal"}, {"toolEffect", effect},  {"arguments", std::move(arguments)},
          {"ok", ok},               {"summary", std::move(summary)},
          {"output", std::move(output)},                     {"requiresFollowUp", false}};
}

bool is_pdf_tool(std::string_view tool_id) { return id_listed(pdf_tool_ids, tool_id); }

// Works on a copy of the sources and clears those whose handler is not bound, so that definitions
// are not built for calls that could only be answered as not implemented. Sources not mentioned
// here come back as they were given. A new handler family needs its line here as well as its
// route.
BuiltinToolSources bound_builtin_sources(BuiltinToolSources sources, const BuiltinToolHandlers& handlers) {
  // The auto parameter lets one helper serve sources of different types, provided that they can be
  // assigned nullptr.
  const auto keep_if = [](auto& source, bool bound) {
    if (!bound) source = nullptr;
  };
  // The cast is needed because a handler's conversion to bool is explicit and does not apply when
  // passing an argument.
  keep_if(sources.archives, static_cast<bool>(handlers.archives));
  // Every Office family id routes to the office handler.
  keep_if(sources.document_basic, static_cast<bool>(handlers.office));
  // The spreadsheet, presentation, Word and Excel sources stand or fall together with the one
  // office handler.
  keep_if(sources.spreadsheet_basic, static_cast<bool>(handlers.office));
  keep_if(sources.presentation_basic, static_cast<bool>(handlers.office));
  keep_if(sources.spreadsheet_create, static_cast<bool>(handlers.office));
  keep_if(sources.word, static_cast<bool>(handlers.office));
  keep_if(sources.excel, static_cast<bool>(handlers.office));
  keep_if(sources.pdf, static_cast<bool>(handlers.pdf));
  keep_if(sources.images, static_cast<bool>(handlers.images));
  keep_if(sources.processes, static_cast<bool>(handlers.processes));
  keep_if(sources.triggers, static_cast<bool>(handlers.triggers));
  keep_if(sources.delegation, static_cast<bool>(handlers.delegation));
  keep_if(sources.browser, static_cast<bool>(handlers.browser));
  return sources;
}

bool is_office_tool(std::string_view tool_id) { return id_listed(office_tool_ids, tool_id); }

// One deletion anywhere in the patch is enough, and an empty list gives false. workspace_effect
// uses this to tell "destructive" from "write".
bool patch_deletes_files(const std::vector<file_access::PatchOperation>& operations) {
  return std::ranges::any_of(operations, [](const file_access::PatchOperation& operation) {
    return std::holds_alternative<file_access::DeleteFile>(operation);
  });
}

// The entry point for a built-in call. On success it returns the record and remembers the call in
// the run's state. On a refusal it returns early, so the last id, arguments and note still
// describe the previous successful call.
std::expected<nlohmann::json, std::string> dispatch_internal_tool(BuiltinToolRun& run, std::string_view tool_id,
                                                                  std::string_view tool_name,
                                                                  nlohmann::json arguments) {
  auto routed = route_call(run, tool_id, tool_name, arguments);
  if (!routed) return std::unexpected(std::move(routed.error()));
  nlohmann::json record = std::move(routed->record);
  // Must come before the note is moved away below. The object test matters because setting a
  // member by key on a JSON array or string throws; a summary already in the record is kept.
  if (record.is_object() && !record.contains("summary")) record["summary"] = routed->note;
  run.state.last_transition_note = std::move(routed->note);
  run.state.last_tool_id = std::string(tool_id);
  // The arguments can be moved only now, since the route has finished reading them.
  run.state.last_tool_arguments = std::move(arguments);
  return record;
}

}  // namespace morvane::tools
