#pragma once

// The one door to a language model: resolves the active endpoint of the
// settings, builds the body of its protocol, counts and checks the input
// tokens against the budget, sends the turn through the protocol's client and
// returns one decoded turn. The turn entry points block their (blocking-pool)
// thread until the send has finished.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/records/model_turn_request.hpp"
#include "model/records/model_turn_response.hpp"
#include "model/service/input_tokens_cache.hpp"
#include "model/stream/stream_delta.hpp"
#include "model/transport/model_http.hpp"
#include "settings/settings_snapshot.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::model {

inline constexpr std::string_view model_endpoint_unavailable_error = "Model endpoint unavailable";
inline constexpr std::string_view native_tool_search_not_boolean_error =
    "input.invalid: nativeToolSearch must be a boolean";
inline constexpr std::string_view native_tool_search_unsupported_error =
    "input.invalid: this protocol does not support native tool search";
inline constexpr std::string_view missing_model_settings_error = "Missing model settings";

// The HTTP clients of one service, one per use.
struct ModelServiceClients {
  ModelHttpClient openai_responses;  // also Azure OpenAI
  ModelHttpClient anthropic;
  ModelHttpClient gemini;
  ModelHttpClient token_counting;
};

// Cheap to copy: every copy shares the same clients and token-count cache.
// It holds no endpoint, key or settings; those come with every call.
class ModelService {
 public:
  // Clients made elsewhere (tests put their own retry waits in them); the
  // token-count cache starts empty.
  explicit ModelService(ModelServiceClients clients);

  const ModelHttpClient& openai_responses_client() const { return clients_->openai_responses; }
  const ModelHttpClient& anthropic_client() const { return clients_->anthropic; }
  const ModelHttpClient& gemini_client() const { return clients_->gemini; }
  const ModelHttpClient& token_counting_client() const { return clients_->token_counting; }
  TokenCountCache& token_count_cache() const { return *cache_; }

 private:
  std::shared_ptr<const ModelServiceClients> clients_;
  std::shared_ptr<TokenCountCache> cache_;
};

// The four clients from build_model_http_client; its text when one fails.
std::expected<ModelService, std::string> model_service_new();

std::expected<ModelTurnResponse, std::string> complete_model_turn(const ModelService& service,
                                                                  const settings::SettingsSnapshot& settings,
                                                                  const ModelTurnRequest& request,
                                                                  const async::CancellationToken& cancel,
                                                                  std::optional<std::uint64_t> output_limit);

// Deltas reach `sink` while the reply arrives and stay forwarded when the
// turn fails; the caller reads `sink.streamed` before falling back.
std::expected<ModelTurnResponse, std::string> stream_model_turn(const ModelService& service,
                                                                const settings::SettingsSnapshot& settings,
                                                                const ModelTurnRequest& request,
                                                                const async::CancellationToken& cancel,
                                                                TurnStreamSink& sink);

// Whether the active endpoint gets the provider's own tool search: its
// config's "nativeToolSearch", else a default for a few models on the
// providers' public hosts.
std::expected<bool, std::string> check_native_tool_search(const settings::SettingsSnapshot& settings);

// What the token count of a run's turn reads of the run: taken from the run
// that asks.
struct ModelRunContext {
  std::optional<settings::SettingsSnapshot> settings;
  std::optional<ModelService> model_service;
  async::CancellationToken cancel;
};

// With a service, the provider-aware count; without one, the local estimate
// alone.
std::expected<InputTokenCount, std::string> count_turn_input_tokens(const ModelRunContext& run,
                                                                    const ModelTurnRequest& request,
                                                                    bool force_provider_count);

}  // namespace morvane::model
