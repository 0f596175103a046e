#pragma once

// The tools a model turn offers natively: the system tools that fit the run,
// then the capabilities its configuration selects in advance (at most 32),
// never two under one API name.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/run_modes.hpp"
#include "tools/capability_filters.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

inline constexpr std::size_t native_preload_limit = 32;

// What the preload reads of a run.
struct PreloadRun {
  std::string run_id;
  records::RunMode mode = records::RunMode::Chat;
  bool requires_output_schema = false;
  CapabilityFilters filters;
  std::vector<std::string> load_from_start_ids;
};

struct PreloadState {
  std::vector<ToolDescriptor> loaded;
  std::set<std::string> ids;
  std::set<std::string> api_names;
};

// Loads the descriptor unless its id or API name is taken (the latter is logged).
void skip_conflicting_preload(PreloadState& state, const ToolDescriptor& descriptor);

std::expected<std::vector<ToolDescriptor>, std::string> preload_native_capabilities(
    const PreloadRun& run, const std::vector<ToolDescriptor>& descriptors);

}  // namespace morvane::tools
