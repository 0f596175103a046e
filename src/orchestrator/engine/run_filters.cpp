/*
 * Turns the filters and id lists of a message into their normalized form, then answers questions
 * about single capabilities from it. normalize_run_filters checks the three filters through
 * check_run_filter and cleans every list with normalize_capability_ids. The predicates read the
 * result: skills are tested against the skill filter, tools against the auto-allow lists by way of
 * their aliases.
 */
#include "orchestrator/engine/run_filters.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tools/capability_filters.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator {

namespace {

using tools::ToolKind;

// The names under which a list may refer to the tool; the id always comes first. Prefixed forms
// such as "mcp:" plus the server id let an entry state its kind.
std::vector<std::string> tool_aliases(const tools::ToolDescriptor& d) {
  std::vector<std::string> out = {d.id};
  switch (d.kind) {
    case ToolKind::Mcp:
      // The server's id and name are aliases of each of its tools, so one entry naming the server
      // covers them all.
      if (d.mcp) {
        out.push_back(d.mcp->server_id);
        out.push_back(d.mcp->server_name);
        out.push_back(tools::tool_display_name(d));
        out.push_back("mcp:" + d.mcp->server_id);
      }
      break;
    case ToolKind::A2a:
      if (d.a2a) out.push_back(d.a2a->agent_id);
      out.push_back(d.name);
      if (d.a2a) out.push_back("a2a:" + d.a2a->agent_id);
      break;
    case ToolKind::Internal:
      out.push_back(d.name);
      if (auto key = tools::internal_capability_id(d.id)) out.push_back(std::move(*key));
      break;
    case ToolKind::System:
      out.push_back(d.name);
      break;
  }
  return out;
}

}  // namespace

std::vector<std::string> normalize_capability_ids(std::vector<std::string> ids) {
  std::vector<std::string> out;
  for (auto& id : ids) {
    // The trimmed text is copied into the output; the incoming strings are not changed.
    auto trimmed = trim_unicode_whitespace(id);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  // std::unique removes only neighbouring repeats, so the sort must come first: "b", " a", "b"
  // becomes "a", "b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::optional<records::NormalizedRunFilter>, std::string> check_run_filter(
    const std::optional<RunFilterConfig>& filter, std::string_view label) {
  // No filter is a valid result, distinct from an error and from a filter with an empty list.
  if (!filter) return std::nullopt;
  // Case and outer blanks do not matter: " Whitelist " is read as "whitelist". The error below
  // shows this cleaned form.
  const auto mode = ascii_lower(trim_unicode_whitespace(filter->mode));
  records::NormalizedRunFilter out;
  if (mode == "whitelist") {
    out.mode = records::FilterMode::Whitelist;
  } else if (mode == "blacklist") {
    out.mode = records::FilterMode::Blacklist;
  } else {
    return std::unexpected(fmt::format(fmt::runtime(filter_mode_invalid_text), mode));
  }
  out.ids = normalize_capability_ids(filter->ids);
  // Tested after normalization, so a whitelist of nothing but blank ids is refused too. An empty
  // blacklist passes and excludes nothing.
  if (out.mode == records::FilterMode::Whitelist && out.ids.empty()) {
    return std::unexpected(fmt::format(fmt::runtime(empty_whitelist_text), label));
  }
  return out;
}

std::expected<chat::NormalizedRunConfig, std::string> normalize_run_filters(const std::optional<RunConfig>& config) {
  chat::NormalizedRunConfig out;
  if (!config) return out;
  // The filters are checked in a fixed order and the first error is returned, before any field of
  // the result is filled.
  auto mcp = check_run_filter(config->mcp_filter, "MCP/internal");
  if (!mcp) return std::unexpected(std::move(mcp.error()));
  auto a2a = check_run_filter(config->a2a_filter, "A2A");
  if (!a2a) return std::unexpected(std::move(a2a.error()));
  auto skill = check_run_filter(config->skill_filter, "skill");
  if (!skill) return std::unexpected(std::move(skill.error()));
  out.mcp_filter = std::move(*mcp);
  out.a2a_filter = std::move(*a2a);
  out.skill_filter = std::move(*skill);
  out.streaming_enabled = config->streaming_enabled.value_or(true);
  out.load_from_start_ids = normalize_capability_ids(config->load_from_start_ids);
  out.auto_allow_write_ids = normalize_capability_ids(config->auto_allow_write_ids);
  out.auto_allow_destructive_ids = normalize_capability_ids(config->auto_allow_destructive_ids);
  return out;
}

chat::NormalizedRunConfig append_normalized_ids(chat::NormalizedRunConfig config, const std::vector<std::string>& ids) {
  config.load_from_start_ids.insert(config.load_from_start_ids.end(), ids.begin(), ids.end());
  // Normalized again as a whole, since the added ids may repeat existing ones or break the sort
  // order.
  config.load_from_start_ids = normalize_capability_ids(std::move(config.load_from_start_ids));
  return config;
}

bool skill_capability_allowed(const chat::NormalizedRunConfig& config, std::string_view skill_id,
                              std::string_view skill_name) {
  if (!config.skill_filter) return true;
  const auto prefixed = fmt::format("skill:{}", trim_unicode_whitespace(skill_id));
  // Ids are compared exactly here, case included. For the skill id "pdf", the entries "skill:pdf"
  // and "pdf" both match, as does the skill's name.
  const bool matched = std::ranges::any_of(config.skill_filter->ids, [&](const std::string& id) {
    return id == prefixed || id == skill_id || id == skill_name;
  });
  // A whitelist admits what matched, a blacklist what did not; with an empty blacklist nothing
  // matches and every skill is allowed.
  return config.skill_filter->mode == records::FilterMode::Whitelist ? matched : !matched;
}

bool capability_ids_match_tool(const std::vector<std::string>& ids, const tools::ToolDescriptor& tool) {
  const auto aliases = tool_aliases(tool);
  for (const auto& id : ids) {
    const auto wanted = ascii_lower(trim_unicode_whitespace(id));
    // A blank entry must not match an alias that happens to be empty.
    if (wanted.empty()) continue;
    for (const auto& alias : aliases) {
      if (ascii_lower(alias) == wanted) return true;
    }
  }
  return false;
}

bool tool_auto_allowed_for_write(const chat::NormalizedRunConfig& config,
                                 const settings::ToolPolicySettingsRecord* policy, const tools::ToolDescriptor& tool) {
  // Either list is enough: the run's own or the policy's. A null policy leaves the decision to the
  // run's list.
  return capability_ids_match_tool(config.auto_allow_write_ids, tool) ||
         (policy && capability_ids_match_tool(policy->auto_allow_write_ids, tool));
}

bool tool_auto_allowed_for_destructive(const chat::NormalizedRunConfig& config,
                                       const settings::ToolPolicySettingsRecord* policy,
                                       const tools::ToolDescriptor& tool) {
  return capability_ids_match_tool(config.auto_allow_destructive_ids, tool) ||
         (policy && capability_ids_match_tool(policy->auto_allow_destructive_ids, tool));
}

}  // namespace morvane::orchestrator
