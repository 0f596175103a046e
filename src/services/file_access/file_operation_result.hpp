#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "services/file_access/file_access_context.hpp"

namespace morvane::file_access {

// The answer of a local move, rename or create-folder operation:
// {"ok": true, "operation", "path", "previousPath" (or null)}.
nlohmann::json file_operation_result_json(std::string_view operation, const std::string& path,
                                          const std::optional<std::string>& previous_path);

// Where an Office operation writes its output: a new "office"-prefixed
// folder in the scratch root holding "output.<extension>". The folder is not
// created here; the operation creates it (0700) through its pins.
std::filesystem::path office_output_path(const FileAccessContext& context, std::string_view extension);

}  // namespace morvane::file_access
