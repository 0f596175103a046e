#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <span>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/session_key.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/service/provider_request.hpp"

namespace morvane::journal {

inline constexpr std::string_view model_settings_unavailable_error = "Model settings unavailable";
inline constexpr std::string_view invalid_provider_body_error = "Invalid provider body";
inline constexpr std::string_view model_endpoint_unavailable_error = "Model endpoint unavailable";
inline constexpr std::string_view invalid_request_body_error = "Invalid request body";
inline constexpr std::string_view missing_provider_history_error = "Missing provider history";
inline constexpr std::string_view invalid_provider_history_error = "Invalid provider history";

// Bumped whenever the way requests are built from the journal changes, so
// that older epochs are not continued by a different harness.
inline constexpr int journal_harness_version = 13;

// The hash of what an epoch's prefix is bound to: endpoint, model,
// generation settings and run settings, but not instructions, tools or
// history, which stay frozen within an epoch.
std::expected<std::string, std::string> journal_configuration_hash(const JournalRun& run,
                                                                   const model::ModelTurnRequest& prefix);

// A request's history as the JSON array text it is sent as, with the offset
// just past each item in that text.
struct HistoryText {
  // Written for it, or
  std::string written = "[]";
  // a part of a body's text that outlives it.
  std::optional<std::string_view> within;
  std::vector<std::size_t> item_ends;
  // In place of `item_ends`: those of a joined body, shared with it.
  std::shared_ptr<const std::vector<std::size_t>> joined_ends;
  // Nonzero for a history cut from a kept joined body: its text up to the
  // closing bracket extends that of every earlier history of the same
  // lineage byte for byte (see model::KeptInputBody).
  std::uint64_t lineage = 0;

  std::string_view text() const { return within ? *within : std::string_view(written); }
  const std::vector<std::size_t>& ends() const { return joined_ends ? *joined_ends : item_ends; }
};

// The history text of items written on their own.
HistoryText journal_history_text(std::span<const nlohmann::json> items);

struct ProviderHistory {
  // Of the body without its history member.
  std::string prefix_hash;
  HistoryText history;
};

// Splits a provider request body into its history and the hash of the rest,
// cut from `body_text`, the body's compact text (its keys in order, as the
// journal's own form writes them), so nothing is written again.
std::expected<ProviderHistory, std::string> journal_provider_history(const nlohmann::json& body,
                                                                     std::string_view body_text);
// The same for a prepared request; one whose history was joined already
// says where it stands, and its text is not searched. The history then
// points into `prepared`'s text, which must outlive it.
std::expected<ProviderHistory, std::string> journal_provider_history(const model::PreparedProviderRequest& prepared);

}  // namespace morvane::journal
