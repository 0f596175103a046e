/*
 * Prices a request body in tokens without asking the provider. Media are taken out, the remaining
 * compact text is priced by its length, and each medium adds a cost chosen by protocol, model and
 * image size. `own_image_cost` answers for the models with their own rule; other images take the
 * highest figure among the known rules. No state is kept between calls.
 */
#include "model/service/input_tokens_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "db/schema/result_media.hpp"
#include "model/detail/codecs/media_body.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/saturating.hpp"

namespace morvane::model {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Rounds up by the remainder; adding `divisor - 1` first could wrap near the top of the range.
std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// NaN and negative values give 0, and 2^64 or more gives the maximum, as casting a double outside
// the range is undefined.
std::uint64_t ceil_to_u64(double value) {
  const double up = std::ceil(value);
  if (!(up >= 0.0)) return 0;
  if (up >= 18446744073709551616.0) return max_u64;
  return static_cast<std::uint64_t>(up);
}

constexpr MediaTokenCost verified(std::uint64_t tokens) { return {tokens, true}; }

// The tile rule of "gpt-4o" and "gpt-5": the image is fitted into 2048 × 2048,
// its short side scaled down to 768, then cut into 512-pixel tiles.
std::uint64_t tiled_image_tokens(ImageSize size, std::uint64_t per_tile) {
  const double w = size.width;
  const double h = size.height;
  // The 1.0 keeps small images from being enlarged. 1024 × 1024 gets min(2, 0.75, 1) = 0.75, so
  // 768 × 768, 2 × 2 tiles and 9 × `per_tile`: 765 tokens at 85.
  const double scale = std::min({2048.0 / std::max(w, h), 768.0 / std::min(w, h), 1.0});
  const std::uint64_t scaled_w = ceil_to_u64(w * scale);
  const std::uint64_t scaled_h = ceil_to_u64(h * scale);
  const std::uint64_t tiles = ceil_div(scaled_w, 512) * ceil_div(scaled_h, 512);
  return (2 * tiles + 1) * per_tile;
}

std::uint64_t patch_image_tokens(ImageSize size) {
  const std::uint64_t patches = ceil_div(size.width, 32) * ceil_div(size.height, 32);
  // 1024 × 1024 is 32 × 32 = 1024 patches; 12288 / 10 rounds up to 1229 tokens.
  const std::uint64_t tokens = std::min<std::uint64_t>(ceil_div(patches * 12, 10), 12000);
  return tokens == 0 ? 1 : tokens;
}

bool is_image_url(std::string_view data_url) { return data_url.size() >= 11 && data_url.starts_with("data:image/"); }

// The count of a model with its own verified rule; none for any other.
std::optional<MediaTokenCost> own_image_cost(EndpointProtocol protocol, std::string_view model,
                                             std::optional<ImageSize> size) {
  // Model names must match exactly. Without a size each rule gives its upper bound: 17 ×
  // `per_tile` stands for 2 × 4 tiles, the most that 768 × 2048 pixels hold.
  switch (protocol) {
    case EndpointProtocol::AnthropicMessages:
      if (model != "claude-sonnet-4-5") break;
      if (!size) return verified(1568);
      return verified(std::clamp<std::uint64_t>(ceil_div(size->width, 28) * ceil_div(size->height, 28), 64, 1568));
    case EndpointProtocol::GeminiGenerateContent:
      if (model == "gemini-3.5-flash") return verified(2240);
      break;
    case EndpointProtocol::OpenAiResponses: {
      std::uint64_t per_tile = 0;
      if (model == "gpt-4o") per_tile = 85;
      if (model == "gpt-5") per_tile = 70;
      if (per_tile != 0) return verified(size ? tiled_image_tokens(*size, per_tile) : 17 * per_tile);
      if (model == "gpt-5.4") return verified(size ? patch_image_tokens(*size) : 12000);
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

bool model_has_image_rule(EndpointProtocol protocol, std::string_view model) {
  // Whether a rule exists depends on protocol and model, not on the size, so none is passed.
  return own_image_cost(protocol, model, std::nullopt).has_value();
}

MediaTokenCost image_token_cost(EndpointProtocol protocol, std::string_view model, std::optional<ImageSize> size) {
  if (auto own = own_image_cost(protocol, model, size)) return *own;
  // A model without a rule of its own: the largest count any known rule
  // gives this image, which no provider's own count has come above; an image
  // of unknown size takes the largest any rule gives at all.
  if (!size) return verified(UNVERIFIED_MEDIA_TOKENS);
  // The factor 85 covers the rule with 70 too. 1024 × 1024 gives 765, 1229, 2240 and 1369, so
  // 2240; for larger images the patch count takes over, up to 12000.
  return verified(std::max({tiled_image_tokens(*size, 85), patch_image_tokens(*size), std::uint64_t{2240},
                            std::clamp<std::uint64_t>(ceil_div(size->width, 28) * ceil_div(size->height, 28), 64, 1568)}));
}

MediaTokenCost media_token_cost(EndpointProtocol protocol, std::string_view model, std::string_view data_url) {
  if (!is_image_url(data_url)) return {UNVERIFIED_MEDIA_TOKENS, false};
  return image_token_cost(protocol, model, data_url_image_size(data_url));
}

LocalTokenEstimate local_input_token_estimate(const ProviderEndpoint& endpoint, const nlohmann::json& body) {
  const ExtractedBodyMedia extracted = extract_body_media(body);
  LocalTokenEstimate estimate;
  estimate.tokens = text_body_tokens(json::write_json_compact(extracted.stripped).size());
  for (const std::string& data_url : extracted.media) {
    const MediaTokenCost cost = media_token_cost(endpoint.protocol, endpoint.model, data_url);
    // Saturates, as a wrapped sum would be a small figure that passes a budget.
    estimate.tokens = saturating_add(estimate.tokens, cost.tokens);
    estimate.unverified = estimate.unverified || !cost.verified;
  }
  return estimate;
}

LocalTokenEstimate local_input_token_estimate(const ProviderEndpoint& endpoint, const nlohmann::json& body,
                                              std::string_view body_text) {
  // The text is tested first; the body is searched just when the text passes.
  if (db::schema::text_may_hold_inline_media(body_text) && db::schema::may_hold_inline_media(body))
    return local_input_token_estimate(endpoint, body);
  return {text_body_tokens(body_text.size()), false};
}

}  // namespace morvane::model
