/*
 * Separates the configuration as it arrives from the form the engine works with. RunConfig goes
 * through normalize_run_filters once, and the predicates below take the resulting
 * chat::NormalizedRunConfig. The two texts are fmt patterns, filled in when a filter is refused.
 */
#pragma once

// The run's capability filters as received with a message, checked and
// normalized, and the predicates that test a capability against them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/run_config_storage.hpp"
#include "settings/tool_policy_settings.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view filter_mode_invalid_text =
    "Run filter mode must be 'whitelist' or 'blacklist', got '{}'";
inline constexpr std::string_view empty_whitelist_text =
    "{} whitelist must contain at least one capability id; use an empty blacklist for 'All available'.";

// Unchecked input: mode is free text until check_run_filter maps it to a FilterMode.
struct RunFilterConfig {
  std::string mode;
  std::vector<std::string> ids;
};

// An absent filter restricts nothing, and an absent streaming flag is read as on. The lists may
// hold blanks and repeats.
struct RunConfig {
  std::optional<RunFilterConfig> mcp_filter;
  std::optional<RunFilterConfig> a2a_filter;
  std::optional<RunFilterConfig> skill_filter;
  std::optional<bool> streaming_enabled;
  std::vector<std::string> load_from_start_ids;
  std::vector<std::string> auto_allow_write_ids;
  std::vector<std::string> auto_allow_destructive_ids;
};

// Trimmed, blanks dropped, sorted bytewise, repeats removed.
std::vector<std::string> normalize_capability_ids(std::vector<std::string> ids);
// The label goes only into the empty-whitelist error, to tell which filter was refused.
std::expected<std::optional<records::NormalizedRunFilter>, std::string> check_run_filter(
    const std::optional<RunFilterConfig>& filter, std::string_view label);
std::expected<chat::NormalizedRunConfig, std::string> normalize_run_filters(const std::optional<RunConfig>& config);
// Adds to the ids loaded from the start and returns the changed configuration; the other fields
// stay as they were.
chat::NormalizedRunConfig append_normalized_ids(chat::NormalizedRunConfig config, const std::vector<std::string>& ids);

// Unlike the tool match below, this one respects case.
bool skill_capability_allowed(const chat::NormalizedRunConfig& config, std::string_view skill_id,
                              std::string_view skill_name);
// Any listed id names one of the tool's aliases, ASCII case ignored.
bool capability_ids_match_tool(const std::vector<std::string>& ids, const tools::ToolDescriptor& tool);
// policy may be null. A true result covers writes only; destructive use has its own lists and its
// own predicate.
bool tool_auto_allowed_for_write(const chat::NormalizedRunConfig& config,
                                 const settings::ToolPolicySettingsRecord* policy, const tools::ToolDescriptor& tool);
bool tool_auto_allowed_for_destructive(const chat::NormalizedRunConfig& config,
                                       const settings::ToolPolicySettingsRecord* policy,
                                       const tools::ToolDescriptor& tool);

}  // namespace morvane::orchestrator
