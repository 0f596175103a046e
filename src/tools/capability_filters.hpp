#pragma once

// The run's capability filters and the keys by which they name tools.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/run_modes.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

struct CapabilityFilters {
  std::optional<records::NormalizedRunFilter> mcp_filter;  // MCP servers and built-in families
  std::optional<records::NormalizedRunFilter> a2a_filter;
  std::optional<records::NormalizedRunFilter> skill_filter;

  friend bool operator==(const CapabilityFilters&, const CapabilityFilters&) = default;
};

// "internal:files" for "internal.files.read_file"; none outside "internal.".
std::optional<std::string> internal_capability_id(std::string_view tool_id);

// An absent filter admits all; otherwise one of the keys must be listed
// (whitelist) or none of them (blacklist).
bool filter_admits(const std::optional<records::NormalizedRunFilter>& filter, const std::vector<std::string>& keys);

// A built-in tool whose id has no capability key is always admitted.
bool internal_tool_admitted(const std::optional<records::NormalizedRunFilter>& mcp_filter, std::string_view tool_id);

bool non_empty_whitelist(const std::optional<records::NormalizedRunFilter>& filter);

// Every filter names its tools exactly: discovery tools are then hidden.
bool full_selection(const CapabilityFilters& filters);

// Whether one trimmed entry names the tool by its id, its name or its
// capability id ("mcp:{server}", "a2a:{agent}", "internal:{family}").
bool external_capability_allowed(const std::vector<std::string>& ids, const ToolDescriptor& descriptor);

}  // namespace morvane::tools
