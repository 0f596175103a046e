#pragma once

// Building an in-memory JSON object key by key, one put per value kind. The
// object keeps its keys in ascending byte order; a key put twice keeps the
// last value. Absent optional values are put as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/codec.hpp"
#include "utils/json/enums.hpp"

namespace morvane::json {

void value_map_put_str(nlohmann::json& map, std::string_view key, std::string_view value);
void value_map_put_opt_str(nlohmann::json& map, std::string_view key, const std::optional<std::string>& value);
void value_map_put_bool(nlohmann::json& map, std::string_view key, bool value);
void value_map_put_number(nlohmann::json& map, std::string_view key, std::uint64_t value);
void value_map_put_number32(nlohmann::json& map, std::string_view key, std::uint32_t value);
void value_map_put_signed(nlohmann::json& map, std::string_view key, std::int64_t value);
void value_map_put_opt_signed(nlohmann::json& map, std::string_view key, std::optional<std::int64_t> value);
void value_map_put_value(nlohmann::json& map, std::string_view key, const nlohmann::json& value);
void value_map_put_json(nlohmann::json& map, std::string_view key, const std::optional<nlohmann::json>& value);
void value_map_put_string_list(nlohmann::json& map, std::string_view key, const std::vector<std::string>& values);
void value_map_put_context_mode(nlohmann::json& map, std::string_view key, ProcessContextMode value);
void value_map_put_filter_mode(nlohmann::json& map, std::string_view key, FilterMode value);
void value_map_put_access_mode(nlohmann::json& map, std::string_view key, ProcessFileAccessMode value);
void value_map_put_opt_tier(nlohmann::json& map, std::string_view key, std::optional<FileAccessTier> value);

// A nested record (or a text-keyed map), written by its own writer.
template <class T>
void value_map_put_record(nlohmann::json& map, std::string_view key, const T& value) {
  map[std::string(key)] = to_json_value(value);
}

template <class T>
void value_map_put_opt_record(nlohmann::json& map, std::string_view key, const std::optional<T>& value) {
  map[std::string(key)] = to_json_value(value);
}

template <class T>
void value_map_put_record_list(nlohmann::json& map, std::string_view key, const std::vector<T>& values) {
  map[std::string(key)] = to_json_value(values);
}

}  // namespace morvane::json
