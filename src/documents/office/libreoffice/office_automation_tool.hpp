#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "documents/office/office_tool.hpp"

namespace morvane::documents {

// The Word and Excel tools: the call, the visual check of its QA PDF, the
// validation of what it produced and the stored artifact.
tools::BuiltinHandlerResult office_automation_path(const OfficeToolRun& run, std::string_view tool_id,
                                                   std::string_view tool_name, const nlohmann::json& arguments);

}  // namespace morvane::documents
