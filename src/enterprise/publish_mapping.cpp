/*
 * Rewrites a typed copy of a process board so that its nodes name enterprise resources, gathering
 * the ids it meets as dependencies. Each node with process settings passes through the model, MCP,
 * skill and A2A steps in turn, and the first problem ends the whole mapping with a message naming
 * the node. The caller's snapshot is not touched, so a refusal leaves no half-mapped board behind.
 */
#include "enterprise/publish_mapping.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "enterprise/publish_rows.hpp"
#include "utils/text.hpp"

namespace morvane::enterprise {

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

void add_once(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// Without a colon, find gives npos and the whole text is kept.
std::string before_colon(std::string_view text) { return trimmed(text.substr(0, text.find(':'))); }

// The message is a runtime format string, so the arguments must cover its placeholders; fmt throws
// when there are too few.
template <class... Args>
std::unexpected<std::string> refuse(const char* text, const Args&... args) {
  return std::unexpected(fmt::format(fmt::runtime(text), args...));
}

}  // namespace

std::expected<ProcessPublishMapping, std::string> map_process_for_publish(
    const db::DbHandle& db, const records::ProcessBoardSnapshot& snapshot) {
  if (auto local = ensure_no_local_file_bindings(db, snapshot); !local) return std::unexpected(local.error());
  ProcessPublishMapping out{.snapshot = snapshot, .dependencies = {}};
  auto& deps = out.dependencies;
  for (auto& node : out.snapshot.nodes) {
    if (!node.process_settings) continue;
    auto& settings = *node.process_settings;
    // A blank label would leave the message without a usable name, so the node id stands in.
    const std::string name = trimmed(node.label).empty() ? node.id : node.label;

    const std::string endpoint = settings.model_endpoint_id ? trimmed(*settings.model_endpoint_id) : std::string();
    if (endpoint.empty()) return refuse(kNodeNeedsEnterpriseModel, name);
    auto model = model_resource_id(db, endpoint);
    // A failed lookup and an unpublished endpoint give the same message.
    if (!model || !*model) return refuse(kNodeLocalModel, name, endpoint);
    settings.model_endpoint_id = "enterprise-model-" + **model;
    add_once(deps.model_endpoint_ids, **model);

    if (settings.mcp_config.mode == "whitelist") {
      if (settings.mcp_config.items.empty()) return refuse(kNodeEmptyMcpWhitelist, name);
      for (auto& item : settings.mcp_config.items) {
        std::string text = trimmed(item);
        // Internal capabilities need no enterprise resource, so they stay as written and add no
        // dependency.
        if (text == "internal" || text.starts_with("internal:")) continue;
        if (text.starts_with("mcp:")) text.erase(0, 4);
        // "mcp:files:read" is looked up as "files"; if that is artifact a1, the item becomes
        // "mcp:enterprise-mcp-a1".
        const std::string server = before_colon(text);
        if (server.empty()) return refuse(kNodeLocalMcp, name, item);
        auto artifact = mcp_resource_id(db, server);
        if (!artifact || !*artifact) return refuse(kNodeLocalMcp, name, item);
        add_once(deps.mcp_binary_ids, **artifact);
        item = "mcp:enterprise-mcp-" + **artifact;
      }
    }

    if (settings.skill_config.mode == "whitelist") {
      if (settings.skill_config.items.empty()) return refuse(kNodeEmptySkillWhitelist, name);
      for (auto& item : settings.skill_config.items) {
        std::string text = trimmed(item);
        // trimmed returns a new string, so the view into text is no longer needed when text is
        // assigned.
        if (text.starts_with("skill:")) text = trimmed(std::string_view(text).substr(6));
        const std::string skill = text.empty() ? std::string() : before_colon(text);
        if (skill.empty()) return refuse(kNodeLocalSkill, name, item);
        auto artifact = skill_resource_id_for_filter(db, skill);
        if (!artifact || !*artifact) return refuse(kNodeLocalSkill, name, item);
        add_once(deps.skill_ids, **artifact);
        item = "skill:" + **artifact;
      }
    }

    // An A2A whitelist is refused whether or not it has items; only the message differs.
    if (settings.a2a_config.mode == "whitelist")
      return refuse(settings.a2a_config.items.empty() ? kNodeEmptyA2aWhitelist : kNodeA2aWhitelist, name);
  }
  return out;
}

}  // namespace morvane::enterprise
