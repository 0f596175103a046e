/*
 * Builds the JSON answer of a path operation and chooses where an Office operation puts its
 * output.
 */
#include "services/file_access/file_operation_result.hpp"

#include <nlohmann/json.hpp>

#include "services/file_access/policy_path.hpp"
#include "utils/ids.hpp"

namespace morvane::file_access {

nlohmann::json file_operation_result_json(std::string_view operation, const std::string& path,
                                          const std::optional<std::string>& previous_path) {
  // An absent previous path becomes an explicit JSON null, so the previousPath key is present in
  // each answer.
  return nlohmann::json{
      {"ok", true},
      {"operation", std::string(operation)},
      {"path", strip_verbatim_prefix(path)},
      {"previousPath", previous_path ? nlohmann::json(strip_verbatim_prefix(*previous_path)) : nlohmann::json()},
  };
}

std::filesystem::path office_output_path(const FileAccessContext& context, std::string_view extension) {
  // The dot is added here, so the extension comes without one: "docx" gives output.docx.
  return context.scratch_root / new_prefixed_id("office") / ("output." + std::string(extension));
}

}  // namespace morvane::file_access
