#include "utils/json/canonical.hpp"

#include <functional>
#include <map>
#include <string>
#include <type_traits>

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
    // The value's objects are ordered maps whose keys compare as the bytes
    // do (char_traits compares as unsigned char): their order is the form's.
    static_assert(std::is_same_v<nlohmann::json::object_t,
                                 std::map<std::string, nlohmann::json, std::less<>>>);
    w.begin_object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      w.key(it.key());
      write_canonical(it.value(), w);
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
