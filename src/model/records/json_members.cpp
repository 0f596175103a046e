/*
 * Looks up members of parsed JSON without throwing: a missing member or a wrong type becomes
 * nullptr or an empty optional, which json_count accepts as input.
 */
#include "model/records/json_members.hpp"

namespace morvane::model {

// The pointer leads into `value` and is good only while that lives unchanged.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) {
    return nullptr;
  }
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const std::string* json_text_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* member = json_member(value, key);
  return member != nullptr && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint64_t> json_count(const nlohmann::json* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  // Tested first, because is_number_integer also holds for unsigned numbers, and one above the
  // int64 range would turn negative below.
  if (value->is_number_unsigned()) {
    return value->get<std::uint64_t>();
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_count_member(const nlohmann::json& value, std::string_view key) {
  return json_count(json_member(value, key));
}

}  // namespace morvane::model
