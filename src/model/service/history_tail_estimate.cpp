#include "model/service/history_tail_estimate.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/schema/result_media.hpp"
#include "model/codecs/openai_responses_codec.hpp"
#include "model/service/input_tokens_estimate.hpp"
#include "model/service/provider_request.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::model {
namespace {

bool has_tool_search_call(const Content& message) {
  const auto* native = std::get_if<NativeContent>(&message);
  if (native == nullptr || !native->items.is_array()) return false;
  return std::ranges::any_of(native->items, [](const nlohmann::json& item) {
    return item.is_object() && item.value("type", nlohmann::json()) == "tool_search_call";
  });
}

}  // namespace

std::expected<std::optional<HistoryTailEstimate>, std::string> HistoryTailEstimate::measure(
    const settings::SettingsSnapshot& settings, const ModelTurnRequest& fixed) {
  auto prepared = prepare_provider_request(settings, fixed, std::nullopt);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (prepared->endpoint.protocol != EndpointProtocol::OpenAiResponses) return std::nullopt;
  if (std::ranges::any_of(fixed.messages, has_tool_search_call)) return std::nullopt;
  // With media the estimate is no longer the body's length.
  if (db::schema::may_hold_inline_media(prepared->body)) return std::nullopt;
  const auto input = prepared->body.find("input");
  if (input == prepared->body.end() || !input->is_array()) return std::nullopt;
  HistoryTailEstimate estimate;
  estimate.fixed_bytes_ = prepared->body_text.size();
  estimate.fixed_has_items_ = !input->empty();
  return estimate;
}

bool HistoryTailEstimate::add_front(const Content& message) {
  if (has_tool_search_call(message)) return false;
  ModelTurnRequest alone;
  alone.messages.push_back(message);
  auto body = openai_responses_codec(alone);
  if (!body) return false;
  const auto input = body->find("input");
  if (input == body->end() || !input->is_array() || db::schema::may_hold_inline_media(*input)) return false;
  // Each item is written as it stands in the whole body's list.
  for (const nlohmann::json& item : *input) added_bytes_ += json::write_json_compact(item).size();
  added_items_ += input->size();
  return true;
}

std::uint64_t HistoryTailEstimate::tokens() const {
  // One comma before each added item, but before the first of a list that was empty.
  std::uint64_t bytes = fixed_bytes_ + added_bytes_ + added_items_;
  if (added_items_ > 0 && !fixed_has_items_) --bytes;
  return bytes / ESTIMATE_BYTES_PER_TOKEN + (bytes % ESTIMATE_BYTES_PER_TOKEN != 0 ? 1 : 0);
}

}  // namespace morvane::model
