/*
 * Computes the size of a growing request by arithmetic instead of writing the body again for each
 * added message. The fixed request is prepared once and its byte length kept; each added message
 * then contributes only its item bytes and item count. The final sum adds the separating commas
 * and is converted to tokens.
 */
#include "model/service/history_tail_estimate.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/schema/result_media.hpp"
#include "model/codecs/openai_input_items.hpp"
#include "model/service/input_tokens_estimate.hpp"
#include "model/service/provider_request.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::model {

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
  // Decides later whether the first added item needs a comma before it.
  estimate.fixed_has_items_ = !input->empty();
  return estimate;
}

// Text of 50 bytes with three items holds two commas and gives 48 bytes and 3 items. With no items
// nothing is subtracted, which keeps the unsigned difference from wrapping.
HistoryTailEstimate::Piece HistoryTailEstimate::piece_of(const OpenAiInputPiece& written) {
  // The piece's own commas are counted with the items in tokens().
  const std::size_t items = written.item_ends.size();
  return Piece{written.text.size() - (items > 0 ? items - 1 : 0), items};
}

std::optional<HistoryTailEstimate::Piece> HistoryTailEstimate::piece_of(const Content& message) {
  const auto written = openai_input_piece(message);
  if (!written) return std::nullopt;
  return piece_of(*written);
}

bool HistoryTailEstimate::add_front(const Content& message) {
  const auto piece = piece_of(message);
  if (!piece) return false;
  add_front(*piece);
  return true;
}

void HistoryTailEstimate::add_front(Piece piece) {
  added_bytes_ += piece.bytes;
  added_items_ += piece.items;
}

// A fixed body of 1000 bytes with an empty input list, plus two items of 80 bytes together, gives
// 1000 + 80 + 2 - 1 = 1081 bytes.
std::uint64_t HistoryTailEstimate::tokens() const {
  // One comma before each added item, but before the first of a list that was empty.
  std::uint64_t bytes = fixed_bytes_ + added_bytes_ + added_items_;
  if (added_items_ > 0 && !fixed_has_items_) --bytes;
  return text_body_tokens(bytes);
}

}  // namespace morvane::model
