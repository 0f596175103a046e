#include "utils/json/canonical.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/text_writer.hpp"

namespace morvane::json {
namespace {

void write_canonical(const nlohmann::json& v, TextWriter& w) {
  if (v.is_array()) {
    w.begin_array();
    for (const auto& item : v) write_canonical(item, w);
    w.end_array();
    return;
  }
  if (v.is_object()) {
    // Sorted here as well, so the form does not hang on the value's map type.
    std::vector<const std::string*> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
      return std::string_view(*a) < std::string_view(*b);
    });
    w.begin_object();
    for (const std::string* key : keys) {
      w.key(*key);
      write_canonical(v.at(*key), w);
    }
    w.end_object();
    return;
  }
  w.value(v);
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  TextWriter w(false);
  write_canonical(value, w);
  return w.take();
}

}  // namespace morvane::json
