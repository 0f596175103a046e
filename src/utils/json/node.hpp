#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvane::json {

// Line and column of one byte of JSON text, both counted from 1.
struct TextPos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A JSON value as the record readers see it. Unlike nlohmann::json it keeps
// object keys in input order, repeated keys and the text positions, which the
// strict readers need for duplicate detection and failure positions.
struct Node {
  enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Node> items;          // array elements, or object member values
  std::vector<std::string> keys;    // object keys, parallel to items
  std::vector<TextPos> key_end;     // where each key's closing quote stands (text only)
  TextPos start;                    // first byte of the value (text only)
  TextPos end;                      // last byte of the value (text only)
};

}  // namespace morvane::json
