#pragma once

#include <expected>
#include <string>

#include <type_traits>

#include "utils/json/codec.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::json {

// Decodes a received HTTP body into T (nlohmann::json for any value). The
// error text is the reader's description with its line and column.
template <class T>
std::expected<T, std::string> decode_json_body(std::string body) {
  const std::string consumed = std::move(body);
  // Any value: the same reader, without copying every text out of its tree.
  if constexpr (std::is_same_v<T, nlohmann::json>) return parse_json_text(consumed);
  else return from_json_text<T>(consumed);
}

}  // namespace morvane::json
