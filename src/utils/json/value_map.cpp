/*
 * Each put converts its argument to a JSON value and assigns it through one shared helper, so
 * adding a new key and replacing an old one are the same step. Enum values are stored as the text
 * enum_text gives for them, and an empty optional still creates its key.
 */
#include "utils/json/value_map.hpp"

namespace morvane::json {
namespace {

// The non-const operator[] inserts a null member when the key is missing and returns a reference
// to assign through. A null map turns into an object on first use, while an array, string or
// number makes the call throw.
nlohmann::json& slot(nlohmann::json& map, std::string_view key) { return map[std::string(key)]; }

}  // namespace

void value_map_put_str(nlohmann::json& map, std::string_view key, std::string_view value) {
  slot(map, key) = std::string(value);
}

void value_map_put_opt_str(nlohmann::json& map, std::string_view key, const std::optional<std::string>& value) {
  // Both branches are spelled out as nlohmann::json because the conditional operator needs one
  // common type for a string and a null.
  slot(map, key) = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void value_map_put_bool(nlohmann::json& map, std::string_view key, bool value) { slot(map, key) = value; }

void value_map_put_number(nlohmann::json& map, std::string_view key, std::uint64_t value) {
  slot(map, key) = value;
}

void value_map_put_number32(nlohmann::json& map, std::string_view key, std::uint32_t value) {
  slot(map, key) = static_cast<std::uint64_t>(value);
}

void value_map_put_signed(nlohmann::json& map, std::string_view key, std::int64_t value) { slot(map, key) = value; }

void value_map_put_opt_signed(nlohmann::json& map, std::string_view key, std::optional<std::int64_t> value) {
  slot(map, key) = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void value_map_put_value(nlohmann::json& map, std::string_view key, const nlohmann::json& value) {
  slot(map, key) = value;
}

void value_map_put_json(nlohmann::json& map, std::string_view key, const std::optional<nlohmann::json>& value) {
  // An empty optional and one that holds a JSON null both end up as null, so a reader of the map
  // cannot tell them apart.
  slot(map, key) = value ? *value : nlohmann::json(nullptr);
}

void value_map_put_string_list(nlohmann::json& map, std::string_view key, const std::vector<std::string>& values) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null.
  auto list = nlohmann::json::array();
  for (const auto& v : values) list.push_back(v);
  slot(map, key) = std::move(list);
}

void value_map_put_context_mode(nlohmann::json& map, std::string_view key, ProcessContextMode value) {
  slot(map, key) = std::string(enum_text(value));
}

void value_map_put_filter_mode(nlohmann::json& map, std::string_view key, FilterMode value) {
  slot(map, key) = std::string(enum_text(value));
}

void value_map_put_access_mode(nlohmann::json& map, std::string_view key, ProcessFileAccessMode value) {
  slot(map, key) = std::string(enum_text(value));
}

void value_map_put_opt_tier(nlohmann::json& map, std::string_view key, std::optional<FileAccessTier> value) {
  slot(map, key) = value ? nlohmann::json(std::string(enum_text(*value))) : nlohmann::json(nullptr);
}

}  // namespace morvane::json
