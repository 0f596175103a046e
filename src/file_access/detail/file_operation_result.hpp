#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>


namespace morvane::file_access {

// The answer of a local move, rename or create-folder operation:
// {"ok": true, "operation", "path", "previousPath" (or null)}.
nlohmann::json file_operation_result_json(std::string_view operation, const std::string& path,
                                          const std::optional<std::string>& previous_path);

}  // namespace morvane::file_access
