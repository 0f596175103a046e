#pragma once

// A nested record that its own area has already written as JSON text, placed
// unchanged into a record of a lower area (which cannot know its type), so its
// members keep their declared order.

#include <string>

#include "utils/json/codec.hpp"

namespace morvane::json {

struct RawJson {
  std::string text;  // one complete JSON value, as a record writer made it

  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Writes a record by its own writer into a RawJson.
template <class T>
RawJson raw_json_of(const T& value) {
  return RawJson{to_json_text(value)};
}

template <>
struct Codec<RawJson> {
  static std::string expecting() { return "any valid JSON value"; }
  // Read back as the compact text of the value (keys in byte order).
  static bool read(const Node& n, RawJson& out, const ReadCtx&, ReadFailure&) {
    out.text = write_json_compact(node_to_value(n));
    return true;
  }
  static void write(const RawJson& v, TextWriter& w) { w.raw(v.text); }
  static nlohmann::json to_value(const RawJson& v) {
    auto value = parse_json_text(v.text);
    return value ? std::move(*value) : nlohmann::json(nullptr);
  }
};

}  // namespace morvane::json
