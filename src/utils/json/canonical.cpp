#include "utils/json/canonical.hpp"

#include <functional>
#include <map>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "utils/json/text_writer.hpp"

namespace morvane::json {

std::string canonical_json(const nlohmann::json& value) {
  // The value's objects are ordered maps whose keys compare as the bytes do
  // (char_traits compares as unsigned char): the order in which the writer
  // meets them is the form's.
  static_assert(std::is_same_v<nlohmann::json::object_t, std::map<std::string, nlohmann::json, std::less<>>>);
  return write_json_compact(value);
}

}  // namespace morvane::json
