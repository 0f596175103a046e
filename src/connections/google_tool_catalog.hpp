#pragma once

// The Google tools the catalog offers for the stored Google connections,
// and the seven definitions of the family that this area owns.

#include <expected>
#include <string>
#include <vector>

#include "connections/internal_tool_service.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::connections {

inline constexpr std::string_view kGoogleDocsScope = "https://www.googleapis.com/auth/documents";
inline constexpr std::string_view kGoogleSheetsScope = "https://www.googleapis.com/auth/spreadsheets";

// For each connected Google row in stored order: Gmail's five tools, or the
// Drive, Docs and Sheets tools (the two writing ones only with write access).
std::expected<std::vector<tools::ToolDescriptor>, std::string> google_tool_definitions(
    const InternalToolService& service);

}  // namespace morvane::connections
