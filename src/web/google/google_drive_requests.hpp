#pragma once

// The five plain reads of the Drive and Gmail APIs: each returns the API's
// JSON reply as it came.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::web {

std::expected<nlohmann::json, std::string> drive_get_about(std::string_view access_token);
std::expected<nlohmann::json, std::string> drive_search_files(std::string_view access_token, const std::string& query,
                                                              std::uint64_t page_size);
std::expected<nlohmann::json, std::string> drive_get_file(std::string_view access_token, std::string_view file_id);
std::expected<nlohmann::json, std::string> gmail_list_labels(std::string_view access_token);
std::expected<nlohmann::json, std::string> gmail_search_messages(std::string_view access_token,
                                                                 const std::string& query, std::uint64_t max_results);

}  // namespace morvane::web
