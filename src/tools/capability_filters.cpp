/*
 * Turns tool ids and descriptors into capability keys and tests them against the run's filters.
 * internal_capability_id is the base: the built-in check hands its one key to filter_admits, while
 * the check of a plain id list adds that key to the tool's other identities. No state is kept.
 */
#include "tools/capability_filters.hpp"

#include <algorithm>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::tools {

// Web fetch and web search have a key each, and "internal.spreadsheet.read" falls under
// "internal:spreadsheet_basic". These cases must precede the general cut at the next dot, which
// would give "internal:web" or "internal:spreadsheet".
std::optional<std::string> internal_capability_id(std::string_view id) {
  if (id == "internal.browser") return "internal:browser";
  if (id == "internal.web.fetch") return "internal:web_fetch";
  if (id == "internal.web.search") return "internal:web_search";
  if (id.starts_with("internal.spreadsheet.")) return "internal:spreadsheet_basic";
  if (!id.starts_with("internal.")) return std::nullopt;
  const std::string_view rest = id.substr(9);
  const std::string_view family = rest.substr(0, rest.find('.'));
  if (family.empty()) return std::nullopt;
  return "internal:" + std::string(family);
}

// An empty whitelist admits nothing and an empty blacklist admits everything. Entries are compared
// exactly, without trimming.
bool filter_admits(const std::optional<records::NormalizedRunFilter>& filter, const std::vector<std::string>& keys) {
  if (!filter) return true;
  const bool found = std::ranges::any_of(filter->ids, [&](const std::string& id) {
    return std::ranges::find(keys, id) != keys.end();
  });
  return filter->mode == records::FilterMode::Whitelist ? found : !found;
}

bool internal_tool_admitted(const std::optional<records::NormalizedRunFilter>& mcp_filter, std::string_view tool_id) {
  const auto key = internal_capability_id(tool_id);
  return !key || filter_admits(mcp_filter, {*key});
}

bool non_empty_whitelist(const std::optional<records::NormalizedRunFilter>& filter) {
  return filter && filter->mode == records::FilterMode::Whitelist && !filter->ids.empty();
}

// One absent, empty or blacklist filter is enough to make this false.
bool full_selection(const CapabilityFilters& filters) {
  return non_empty_whitelist(filters.mcp_filter) && non_empty_whitelist(filters.a2a_filter) &&
         non_empty_whitelist(filters.skill_filter);
}

bool external_capability_allowed(const std::vector<std::string>& ids, const ToolDescriptor& d) {
  std::vector<std::string> identities = {d.id, d.name};
  if (d.kind == ToolKind::Mcp && d.mcp) identities.push_back("mcp:" + d.mcp->server_id);
  if (d.kind == ToolKind::A2a && d.a2a) identities.push_back("a2a:" + d.a2a->agent_id);
  if (auto key = internal_capability_id(d.id)) identities.push_back(std::move(*key));
  return std::ranges::any_of(ids, [&](const std::string& entry) {
    const std::string text = decode_utf8_lossy(entry);
    const auto trimmed = trim_unicode_whitespace(text);
    // A blank entry is skipped, so it cannot match a descriptor whose name is empty.
    return !trimmed.empty() && std::ranges::find(identities, trimmed) != identities.end();
  });
}

}  // namespace morvane::tools
