#pragma once

// The local estimate of a turn's request while its history grows one message
// at a time from the newest back, with each message written once instead of
// the whole body for every size. It holds where the body's history is a list
// of items written message by message: OpenAI Responses, without media and
// without client tool search (whose results are written by what came before).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/codecs/openai_input_items.hpp"
#include "model/records/model_turn_request.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::model {

class HistoryTailEstimate {
 public:
  // What one message adds to the body: its items' text and their count.
  struct Piece {
    std::uint64_t bytes = 0;
    std::size_t items = 0;
  };
  // None when the message cannot be written on its own.
  static std::optional<Piece> piece_of(const Content& message);
  // The same from the message's item text written before.
  static Piece piece_of(const OpenAiInputPiece& written);

  // `fixed` is the request without the messages added later; none when its
  // body is not of that kind, and each request must be estimated whole.
  static std::expected<std::optional<HistoryTailEstimate>, std::string> measure(
      const settings::SettingsSnapshot& settings, const ModelTurnRequest& fixed);

  // Puts `message` before those added so far. False when the body would no
  // longer be of that kind; the estimate then stays as it was, and this
  // request and every longer one must be estimated whole.
  bool add_front(const Content& message);
  void add_front(Piece piece);

  // What estimate_turn_input_tokens gives for the fixed request followed by
  // the messages added.
  std::uint64_t tokens() const;

 private:
  std::uint64_t fixed_bytes_ = 0;
  bool fixed_has_items_ = false;
  std::uint64_t added_bytes_ = 0;
  std::size_t added_items_ = 0;
};

}  // namespace morvane::model
