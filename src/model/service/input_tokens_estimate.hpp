#pragma once

// The local estimate of a provider request's input tokens: the compact body
// text without media at three bytes a token, plus a cost per medium from the
// verified image rules of the known models.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "model/codecs/media_image_size.hpp"
#include "settings/endpoint/provider_endpoint.hpp"

namespace morvane::model {

inline constexpr std::uint64_t UNVERIFIED_MEDIA_TOKENS = 12000;
inline constexpr std::uint64_t ESTIMATE_BYTES_PER_TOKEN = 3;

struct MediaTokenCost {
  std::uint64_t tokens = 0;
  bool verified = false;

  friend bool operator==(const MediaTokenCost&, const MediaTokenCost&) = default;
};

// The cost of one medium; `size` is that of a readable image. A model
// without a rule of its own gets a conservative bound.
MediaTokenCost image_token_cost(EndpointProtocol protocol, std::string_view model, std::optional<ImageSize> size);
// Whether the model's images are counted by a rule of its own.
bool model_has_image_rule(EndpointProtocol protocol, std::string_view model);
MediaTokenCost media_token_cost(EndpointProtocol protocol, std::string_view model, std::string_view data_url);

struct LocalTokenEstimate {
  std::uint64_t tokens = 0;
  // Some medium had no verified rule.
  bool unverified = false;

  friend bool operator==(const LocalTokenEstimate&, const LocalTokenEstimate&) = default;
};

LocalTokenEstimate local_input_token_estimate(const ProviderEndpoint& endpoint, const nlohmann::json& body);

// The estimate of a body without inline media whose compact text is `bytes` long.
inline std::uint64_t text_body_tokens(std::uint64_t bytes) {
  return bytes / ESTIMATE_BYTES_PER_TOKEN + (bytes % ESTIMATE_BYTES_PER_TOKEN != 0 ? 1 : 0);
}

// The same estimate with the body's compact text already written: a body
// without media is measured by that text, with no copy written again.
LocalTokenEstimate local_input_token_estimate(const ProviderEndpoint& endpoint, const nlohmann::json& body,
                                              std::string_view body_text);

}  // namespace morvane::model
