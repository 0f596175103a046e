/*
 * Chooses the tools a run offers natively from the start. System tools are loaded first and so
 * claim their API names; the selected capabilities follow, sorted by id. One PreloadState carries
 * the taken ids and names through both passes. A name clash among system tools is logged and
 * skipped, while a clash caused by a selected capability fails the whole preload.
 */
#include "tools/native_preload.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "tools/model_tool_definition.hpp"
#include "tools/system_tools.hpp"
#include "utils/log.hpp"

namespace morvane::tools {

namespace {

// `hidden` takes away the tools for discovery and skills, but a process node keeps invoke_tool
// even then. The final response tool needs both a process node and an output schema. A system tool
// with an id not named here is not loaded.
bool system_tool_loaded(const PreloadRun& run, std::string_view id, bool hidden) {
  if (id == invoke_tool_id) return !hidden || run.mode == records::RunMode::ProcessNode;
  if (id == read_skill_tool_id || id == capabilities_search_tool_id) return !hidden;
  if (id == update_task_tool_id) return true;
  if (id == final_response_tool_id) return run.mode == records::RunMode::ProcessNode && run.requires_output_schema;
  return false;
}

// A whitelist is tested only for being non-empty, not searched for this descriptor, so a set
// filter selects all descriptors of its kind in the given list. The MCP filter also governs
// internal tools, and always_load counts for MCP tools alone.
bool preselected(const PreloadRun& run, const ToolDescriptor& d) {
  const bool listed = external_capability_allowed(run.load_from_start_ids, d);
  switch (d.kind) {
    case ToolKind::Mcp:
      return non_empty_whitelist(run.filters.mcp_filter) || d.always_load || listed;
    case ToolKind::A2a:
      return non_empty_whitelist(run.filters.a2a_filter) || listed;
    case ToolKind::Internal:
      return non_empty_whitelist(run.filters.mcp_filter) || listed;
    case ToolKind::System:
      break;
  }
  return false;
}

std::vector<std::string> ids_of(const std::vector<const ToolDescriptor*>& tools) {
  std::vector<std::string> ids;
  for (const auto* d : tools) ids.push_back(d->id);
  return ids;
}

}  // namespace

void skip_conflicting_preload(PreloadState& state, const ToolDescriptor& d) {
  // The id is recorded before the name is tested, so a descriptor dropped for its name still
  // blocks later ones with the same id, and those are skipped without a log line.
  if (!state.ids.insert(d.id).second) return;
  const std::string api_name = native_api_name(d);
  if (!state.api_names.insert(api_name).second) {
    log_line("orchestrator", fmt::format("Skipping native preloaded tool '{}' because native API name '{}' is "
                                         "already loaded.",
                                         d.id, api_name));
    return;
  }
  state.loaded.push_back(d);
}

std::expected<std::vector<ToolDescriptor>, std::string> preload_native_capabilities(
    const PreloadRun& run, const std::vector<ToolDescriptor>& descriptors) {
  const bool hidden = full_selection(run.filters);
  PreloadState state;
  for (const auto& d : descriptors) {
    if (d.kind == ToolKind::System && system_tool_loaded(run, d.id, hidden)) skip_conflicting_preload(state, d);
  }
  // Marks where the system tools end, so that the log below can list the loaded capabilities
  // alone.
  const std::size_t system_count = state.loaded.size();

  std::vector<const ToolDescriptor*> selected;
  for (const auto& d : descriptors) {
    if (d.kind != ToolKind::System && preselected(run, d)) selected.push_back(&d);
  }
  // Sorting makes the order of offered capabilities independent of the order of the input. Being
  // stable, it keeps descriptors with equal ids in input order, so the first of them is the one
  // loaded.
  std::ranges::stable_sort(selected, [](const ToolDescriptor* a, const ToolDescriptor* b) { return a->id < b->id; });
  const auto requested = ids_of(selected);
  // Counts the selection before duplicates are dropped and without the system tools: 32 entries
  // pass, 33 fail, even if two of them share an id.
  if (selected.size() > native_preload_limit) {
    return std::unexpected(fmt::format(
        "Native capability preload requested {} tools, exceeding the supported limit of {}. Reduce the selected "
        "capability scopes. Requested: {}",
        selected.size(), native_preload_limit, fmt::join(requested, ", ")));
  }
  for (const auto* d : selected) {
    if (state.ids.contains(d->id)) continue;
    const std::string api_name = native_api_name(*d);
    // Tested here although skip_conflicting_preload tests it too: that function would only log and
    // drop the tool, while a capability chosen by the configuration must not vanish unnoticed.
    if (state.api_names.contains(api_name)) {
      return std::unexpected(fmt::format(
          "Native capability '{}' cannot be preloaded because API name '{}' is already in use.", d->id, api_name));
    }
    skip_conflicting_preload(state, *d);
  }
  std::vector<std::string> loaded_ids;
  for (std::size_t i = system_count; i < state.loaded.size(); ++i) loaded_ids.push_back(state.loaded[i].id);
  log_line("orchestrator",
           fmt::format("run_id={} phase=native_capability_preload discovery_hidden={} requested_ids={} loaded_ids={}",
                       run.run_id, hidden, fmt::join(requested, ","), fmt::join(loaded_ids, ",")));
  // A member of a local object is not moved implicitly on return; without std::move the whole
  // vector would be copied.
  return std::move(state.loaded);
}

}  // namespace morvane::tools
