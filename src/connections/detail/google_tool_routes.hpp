#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "connections/internal_tool_service.hpp"

namespace morvane::connections::detail {

// Nothing when the id is not a Google tool; else the tool's outcome after
// the token gate and the argument checks.
std::optional<std::expected<nlohmann::json, std::string>> run_google_tool(const InternalToolService& service,
                                                                          std::string_view tool_id,
                                                                          const nlohmann::json& arguments);

}  // namespace morvane::connections::detail
