#pragma once

// Input token counting of a prepared provider request: the local estimate
// scaled by the learned correction factor, and the provider's own count when
// the endpoint allows it and it matters.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/records/model_turn_request.hpp"
#include "model/records/model_turn_response.hpp"
#include "model/service/input_tokens_cache.hpp"
#include "model/service/provider_request.hpp"
#include "model/transport/model_http.hpp"
#include "settings/settings_snapshot.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::model {

inline constexpr std::uint64_t PROVIDER_COUNT_THRESHOLD_PERCENT = 70;
inline constexpr std::string_view input_counting_cancelled_error = "operation.cancelled: input counting cancelled";
inline constexpr std::string_view enable_count_input_tokens_hint = "enable countInputTokens for this endpoint";

// The provider is asked when counting is enabled and it is forced, the body
// holds media without a verified rule, or the scaled estimate reaches 70 % of
// the usable context. Budget, counting rule and estimate are the prepared
// request's own.
std::expected<InputTokenCount, std::string> count_request_tokens(const ModelHttpClient& client, TokenCountCache& cache,
                                                                 const PreparedProviderRequest& prepared,
                                                                 const async::CancellationToken& cancel,
                                                                 bool force_provider_count);

// Prepares the turn without an output limit, then counts it.
std::expected<InputTokenCount, std::string> count_turn_tokens(const ModelHttpClient& client, TokenCountCache& cache,
                                                              const settings::SettingsSnapshot& settings,
                                                              const ModelTurnRequest& request,
                                                              const async::CancellationToken& cancel,
                                                              bool force_provider_count);

// The local estimate of the prepared turn, without correction factor.
std::expected<std::uint64_t, std::string> estimate_turn_input_tokens(const settings::SettingsSnapshot& settings,
                                                                     const ModelTurnRequest& request);

// The same with the caller's output limit.
std::expected<std::uint64_t, std::string> estimate_compaction_input_tokens(const settings::SettingsSnapshot& settings,
                                                                           const ModelTurnRequest& request,
                                                                           std::uint64_t output_limit);

// After the reply: raises the key's correction factor from the reported input
// tokens and writes the "model_tokens" line.
void token_count_report(TokenCountCache& cache, const PreparedProviderRequest& prepared, const InputTokenCount& count,
                        const std::optional<ModelUsage>& usage);

// "estimated={} counted={} actual={} count_status={}".
std::string token_count_line(const InputTokenCount& count, std::optional<std::uint64_t> actual);

}  // namespace morvane::model
