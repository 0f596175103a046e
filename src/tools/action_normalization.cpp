/*
 * Turns a model's action into one the run can accept, or into an error text.
 * normalize_model_action branches on the kind of action: tool calls go through normalize_calls,
 * which rebuilds them one by one against the tools visible in the run's mode, while other kinds
 * are compared with the mode and returned unchanged. The first error rejects the whole action, so
 * a caller does not get a partly accepted list of calls.
 */
#include "tools/action_normalization.hpp"

#include <fmt/format.h>

#include "file_access/effective_access_roots.hpp"
#include "tools/tool_arguments.hpp"

namespace morvane::tools {

namespace {

using records::RunMode;

std::expected<records::ModelAction, std::string> normalize_calls(const ActionRun& run,
                                                                 std::vector<records::QueuedToolCall> calls,
                                                                 const CapabilityCatalog& catalog) {
  if (calls.empty()) return std::unexpected(std::string("Tool call actions must include at least one call."));
  const auto& visible = catalog.tools_for(run.mode);
  std::vector<records::QueuedToolCall> out;
  out.reserve(calls.size());
  for (auto& call : calls) {
    auto found = resolve_visible_tool(visible, call.tool_id);
    if (!found) return std::unexpected(std::move(found.error()));
    const ToolDescriptor& tool = *found;
    // The arguments must be checked here, before they are moved into the normalized call below.
    if (auto valid = validate_tool_arguments(tool, call.arguments); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    records::QueuedToolCall normalized;
    // The id is taken from the resolved descriptor, not from what the model wrote. Building a
    // fresh call also means that a field not copied here is dropped.
    normalized.tool_id = tool.id;
    normalized.call_id = std::move(call.call_id);
    normalized.thought_signature = std::move(call.thought_signature);
    normalized.arguments = std::move(call.arguments);
    normalized.answers_call_id = std::move(call.answers_call_id);
    // Once the pending calls are approved, neither the access check nor the model's own approval
    // request runs again; otherwise an approved call could ask a second time.
    if (!run.pending_tool_calls_approved) {
      if (run.resolve_access) {
        // An unavailable path lets the call go on, while another access error ends the action.
        if (auto access = run.resolve_access(normalized, tool); !access && !unavailable_path_error(access.error())) {
          return std::unexpected(std::move(access.error()));
        }
      }
      const bool delegated = tool.kind == ToolKind::A2a ||
                             (tool.kind == ToolKind::Internal && tool.id.starts_with("internal.delegation."));
      // Runs after the resolver so that an approval kind it has set is not overwritten. A request
      // by the model for approval of a delegated call is ignored.
      if (call.requires_approval && !normalized.requires_approval && !delegated) {
        normalized.requires_approval = true;
        normalized.approval_kind = tool.effect;
      }
    }
    out.push_back(std::move(normalized));
  }
  // Counted after the loop, so nine calls with one bad argument report that argument, and nine
  // good ones report the limit of 8.
  if (out.size() > max_tool_calls_per_action) {
    return std::unexpected(
        fmt::format(fmt::runtime(too_many_tool_calls_text), max_tool_calls_per_action));
  }
  return records::ToolCallsAction{std::move(out)};
}

}  // namespace

bool unavailable_path_error(std::string_view error) {
  // Matches the fixed text on both sides of the hole. A pattern "No file '{}' here." would match
  // "No file 'a.txt' here."; the + 2 skips the braces. Each pattern therefore has to contain "{}".
  for (const std::string_view pattern : {file_access::kFileUnavailable, file_access::kFolderUnavailable}) {
    const auto hole = pattern.find("{}");
    if (error.starts_with(pattern.substr(0, hole)) && error.ends_with(pattern.substr(hole + 2))) return true;
  }
  return false;
}

std::expected<records::ModelAction, std::string> normalize_model_action(const ActionRun& run,
                                                                        records::ModelAction action,
                                                                        const CapabilityCatalog& catalog) {
  if (auto* calls = std::get_if<records::ToolCallsAction>(&action)) {
    return normalize_calls(run, std::move(calls->calls), catalog);
  }
  if (std::holds_alternative<records::DirectRespondAction>(action)) {
    const bool allowed =
        run.mode == RunMode::Chat || (run.mode == RunMode::ProcessNode && !run.output_schema.has_value());
    if (!allowed) {
      return std::unexpected(std::string(
          "Direct respond actions are only valid in chat mode or process node mode without a required output "
          "schema."));
    }
  } else if (std::holds_alternative<records::PlanCompletionAction>(action)) {
    if (run.mode != RunMode::Plan) {
      return std::unexpected(std::string("Plan completion is only valid while plan mode is active."));
    }
  } else if (std::holds_alternative<records::FinalOutputAction>(action)) {
    if (run.mode != RunMode::ProcessNode) {
      return std::unexpected(std::string("Final output actions are only valid in process node mode."));
    }
  }
  return action;
}

std::vector<std::string> visible_tool_names(const std::vector<ToolDescriptor>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& d : tools) names.push_back(tool_display_name(d));
  return names;
}

}  // namespace morvane::tools
