/*
 * Builds the JSON answer for a local file operation, with the verbatim prefix taken off both
 * paths.
 */
#include "file_access/detail/file_operation_result.hpp"

#include <nlohmann/json.hpp>

#include "file_access/policy_path.hpp"

namespace morvane::file_access {

nlohmann::json file_operation_result_json(std::string_view operation, const std::string& path,
                                          const std::optional<std::string>& previous_path) {
  // A default-made json value is null, so previousPath is present even without an earlier path.
  return nlohmann::json{
      {"ok", true},
      {"operation", std::string(operation)},
      {"path", strip_verbatim_prefix(path)},
      {"previousPath", previous_path ? nlohmann::json(strip_verbatim_prefix(*previous_path)) : nlohmann::json()},
  };
}

}  // namespace morvane::file_access
