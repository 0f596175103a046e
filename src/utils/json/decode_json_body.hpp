#pragma once

#include <expected>
#include <string>

#include "utils/json/codec.hpp"

namespace morvane::json {

// Decodes a received HTTP body into T (nlohmann::json for any value). The
// error text is the reader's description with its line and column.
template <class T>
std::expected<T, std::string> decode_json_body(std::string body) {
  const std::string consumed = std::move(body);
  return from_json_text<T>(consumed);
}

}  // namespace morvane::json
