#pragma once

#include <string_view>
#include <vector>

#include "tools/tool_descriptor.hpp"

namespace morvane::web {

inline constexpr std::string_view kWebFetchToolId = "internal.web.fetch";
inline constexpr std::string_view kWebSearchToolId = "internal.web.search";

// The two web tools, fetch first, both read-only; built fresh on each call.
// Whether they are offered is the web connection's decision.
std::vector<tools::ToolDescriptor> web_fetch_tool_definition();

}  // namespace morvane::web
