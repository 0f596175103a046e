#pragma once

// Gemini can stream one function call in pieces: a named part marked
// "willContinue", then nameless parts whose "partialArgs" set argument values
// by JSON path, closed by a nameless part without "willContinue". The pieces
// are put together into the one functionCall part a plain reply would hold.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::model {

class GeminiStreamedCall {
 public:
  enum class Step { NotPiece, Pending, Completed };

  // Takes one part of the stream. NotPiece: the part is no piece of a
  // streamed call and is handled as it is. Pending: the part was taken in.
  // Completed: `take_completed` gives the assembled part.
  std::expected<Step, std::string> accept(const nlohmann::json& part);

  bool pending() const { return part_.has_value(); }

  // Whether the part opens a call of its own (a named functionCall), which
  // ends any call still waiting for pieces.
  static bool starts_call(const nlohmann::json& part);

  // The assembled part ("willContinue" dropped, "args" filled in).
  nlohmann::json take_completed();

 private:
  std::expected<void, std::string> apply_partial_args(const nlohmann::json& partial_args);

  std::optional<nlohmann::json> part_;
  std::optional<std::string> continued_path_;  // a text value still growing
};

}  // namespace morvane::model
