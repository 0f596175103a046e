#pragma once

// A decoded model reply read as the run's next action, by run mode: text in
// a chat, plan Markdown in a plan, the final_response call or JSON text in a
// structured process node; tool calls resolved against the callable tools.
// A reply that cannot be read is told to the model as feedback.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/orchestrator_run.hpp"
#include "records/model_action.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/records/model_turn_response.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "tools/native_preload.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::orchestrator::turn {

inline constexpr std::string_view final_response_description =
    "Complete the current process node with the final structured output. Call this only when the node work is "
    "complete.";

inline constexpr std::string_view arguments_not_json_error =
    "The arguments of the call to tool '{}' were not valid JSON. Call it again with a JSON object.";

inline constexpr std::string_view call_without_id_error =
    "The call to tool '{}' came without a call id; nothing was run. Call it again.";

inline constexpr std::string_view call_arguments_too_large_error =
    "The arguments of the call to tool '{}' are {} bytes, over the limit of {} bytes; nothing was run. Send the "
    "content in smaller pieces.";

// Why a reply cannot be recorded at all: a call without an id, arguments
// longer than `max_argument_bytes` (the journal could never compact them),
// or more calls than one action may hold. Checked before anything of the
// reply is stored.
std::optional<std::string> unrecordable_reply_error(const model::ModelTurnResponse& reply,
                                                    std::uint64_t max_argument_bytes);

// A quarter of the endpoint's usable context, at the estimate's bytes a token.
std::uint64_t max_call_argument_bytes(const model::ModelBudget& budget);

// Trimmed of Unicode white space; "Action field '{}' must be non-empty." when nothing is left.
std::expected<std::string, std::string> require_action_field(std::string_view text, std::string_view field);

// The final_response tool of a node that must return structured output.
tools::ToolDescriptor final_response_descriptor(const nlohmann::json& output_schema);

// Exactly one offered tool has this native API name: only then can a
// deferred tool be offered and called by it.
bool sole_api_name(const std::vector<tools::ToolDescriptor>& offered, const std::string& name);

// What the native preload reads of the run.
tools::PreloadRun preload_run_of(const OrchestratorRun& run);

// How a turn sent the offered tools: those preloaded in full, and the
// deferred tools of the epoch's pinned request it was built from.
struct SentTools {
  std::vector<tools::ToolDescriptor> preloaded;
  std::optional<std::vector<model::ModelToolDefinition>> deferred;
};

// A call may name a preloaded tool or an offered one the pinned request
// deferred unchanged.
std::expected<records::ModelAction, std::string> interpret_model_reply(const model::ModelTurnResponse& reply,
                                                                       const OrchestratorRun& run,
                                                                       const std::vector<tools::ToolDescriptor>& offered,
                                                                       SentTools sent);
// The same, the tools sent worked out again from the run and the journal.
std::expected<records::ModelAction, std::string> interpret_model_reply(const model::ModelTurnResponse& reply,
                                                                       const OrchestratorRun& run,
                                                                       const std::vector<tools::ToolDescriptor>& offered);

}  // namespace morvane::orchestrator::turn
