#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_handle.hpp"
#include "journal/provider_history.hpp"
#include "journal/session_key.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "model/records/model_turn_response.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

inline constexpr std::string_view missing_session_error = "Missing session";
inline constexpr std::string_view history_changed_error = "context.recoverable: history changed before dispatch";
inline constexpr std::string_view exposed_prefix_error =
    "context.recoverable: provider request would rewrite an exposed prefix";
inline constexpr std::string_view no_dispatched_request_error =
    "context.recoverable: response has no dispatched request";
inline constexpr std::string_view call_without_identity_error = "context.recoverable: provider call has no identity";

// A provider request about to be sent, as the turn admission built it.
struct ProviderDispatch {
  std::string session_key;
  std::string run_id;
  std::optional<std::string> conversation_id;
  std::int64_t epoch = 0;
  // The last journal event the request's history was built from.
  std::int64_t through_seq = 0;
  std::string prefix_hash;
  HistoryText history;
  model::ModelBudget budget;
  std::uint64_t input_tokens = 0;
  std::uint64_t estimated_tokens = 0;
  std::optional<std::uint64_t> counted_tokens;
};

// Some call has no result, or a top-level result was never shown to the model.
std::expected<bool, std::string> has_unpresented_tool_results(db::Transaction& tx, std::string_view session);

// "agent.dispatch": records the session's one pending request once the
// journal is proven unchanged and the exposed prefix only grows.
std::expected<void, std::string> journal_dispatch(const db::DbHandle& handle, ProviderDispatch dispatch);

// "agent.response": closes the pending request, appends the provider's
// answer and registers its tool calls. No response: the call failed.
std::expected<void, std::string> journal_response(const JournalRun& run,
                                                  std::optional<model::ModelTurnResponse> response);
// The same for a response that came: a call whose id the session already
// holds (a provider's ids are unique within one response only) is given a
// fresh id in `response`, in its calls and in the provider's own items, so
// each call keeps its own result and every rebuilt request pairs them.
// `response` is moved into the operation: after a failure it holds nothing
// to rely on.
std::expected<void, std::string> journal_response(const JournalRun& run, model::ModelTurnResponse& response);

}  // namespace morvane::journal
