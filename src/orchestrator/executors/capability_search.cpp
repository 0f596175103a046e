/*
 * Searches the tools visible in the run's mode and the skills it may use, and returns the matches
 * a page at a time. The query is normalized, each candidate is scored by the terms it contains,
 * and the hits are sorted into one fixed order. A hash over the terms and the full hit list goes
 * into the cursor, so the search is run again for each page and the cursor holds only if the
 * result is unchanged. Pages are limited both by number of hits and by estimated size.
 */
#include "orchestrator/executors/capability_search.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "journal/context_reads.hpp"
#include "orchestrator/engine/run_filters.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "tools/model_tool_definition.hpp"
#include "tools/system_tools.hpp"
#include "utils/json/strict_equal.hpp"
#include "utils/log.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator {

namespace {

using tools::ToolKind;

// The score and id decide the order, the group picks the page list, and the value is what the
// caller receives.
struct Hit {
  std::uint64_t score = 0;
  std::string id;
  std::string group;
  nlohmann::json value;
};

// Descriptions from servers may hold invalid UTF-8; measure and hash it replaced.
std::string compact_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Drops blank terms and repeats but keeps the order: "PDF", " pdf " and "Read" become "pdf" and
// "read". The order matters to the cursor, whose hash includes the terms.
std::vector<std::string> normalize_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& term : terms) {
    auto folded = ascii_lower(trim_unicode_whitespace(term));
    if (folded.empty() || std::ranges::find(out, folded) != out.end()) continue;
    out.push_back(std::move(folded));
  }
  return out;
}

nlohmann::json definition_value(const model::ModelToolDefinition& d) {
  return {{"name", d.name}, {"description", d.description}, {"parameters", d.parameters}, {"strict", d.strict}};
}

bool same_definition(const model::ModelToolDefinition& a, const model::ModelToolDefinition& b) {
  return a.name == b.name && a.description == b.description && a.strict == b.strict &&
         json::json_equal_strict(a.parameters, b.parameters);
}

// A tool counts as pinned when its whole definition matches, in the direct or the deferred list; a
// changed description or schema under the same name does not match.
bool pinned_holds(const std::optional<model::ModelTurnRequest>& pinned, const model::ModelToolDefinition& d) {
  if (!pinned) return false;
  auto has = [&](const std::vector<model::ModelToolDefinition>& list) {
    return std::ranges::any_of(list, [&](const auto& x) { return same_definition(x, d); });
  };
  return has(pinned->tools) || (pinned->deferred_tools && has(*pinned->deferred_tools));
}

std::expected<std::uint64_t, std::string> page_budget(const OrchestratorRun& run) {
  if (!run.settings_snapshot) return search_page_budget;
  auto budget = model::resolve_endpoint_model_budget(*run.settings_snapshot);
  if (!budget) return std::unexpected(std::move(budget.error()));
  // A page takes at most an eighth of the usable context: 16000 tokens give a budget of 2000,
  // while 32000 or more give the full 4000.
  return std::min(search_page_budget, model::usable_context_tokens(*budget) / 8);
}

// "+" and digits only, within 64 bits.
std::optional<std::uint64_t> read_offset(std::string_view text) {
  // The sign is removed by hand because from_chars accepts no leading plus. "+12" reads as 12;
  // "+", "++1" and a number over 64 bits are refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Each term counts once however often it occurs, and matches inside words too: "Read PDF files"
// scores 2 for "pdf", "read" and "zip". Only the text is folded here, so the terms must already be
// lower case.
std::uint64_t score_capability_text(std::string_view text, const std::vector<std::string>& terms) {
  const auto folded = ascii_lower(text);
  return static_cast<std::uint64_t>(
      std::ranges::count_if(terms, [&](const std::string& term) { return folded.find(term) != std::string::npos; }));
}

std::expected<tools::CapabilitySearchPage, std::string> search_capabilities(const OrchestratorRun& run,
                                                                     const std::vector<std::string>& query,
                                                                     const std::optional<std::string>& cursor) {
  const auto terms = normalize_terms(query);
  if (terms.empty()) return std::unexpected(std::string(empty_search_query_text));
  if (!run.catalog) return std::unexpected(std::string(catalog_unavailable_text));
  auto pinned = journal::journal_prefix(journal_run_of(run));
  if (!pinned) return std::unexpected(std::move(pinned.error()));

  std::vector<Hit> hits;
  const auto& entries = run.catalog->tools_for(run.mode);
  // How many visible entries answer to each native name, counted once for all hits.
  std::map<std::string, std::size_t, std::less<>> native_names;
  for (const auto& e : entries) ++native_names[tools::native_api_name(e)];
  for (const auto& d : entries) {
    auto definition = tools::model_tool_definition(d);
    if (!definition) {
      // One unreadable schema must not hide every other capability.
      log_line("orchestrator", fmt::format("run_id={} capability_id={} phase=capability_search_entry_skipped error={}",
                                           run.run_id, d.id, compact_text(definition.error(), 240)));
      continue;
    }
    const auto score = score_capability_text(
        fmt::format("{} {} {}", d.id, tools::tool_display_name(d), definition->description), terms);
    if (score == 0) continue;
    const auto native = tools::native_api_name(d);
    const auto named = native_names.find(definition->name);
    const std::size_t same_name = named == native_names.end() ? 0 : named->second;
    nlohmann::json invocation;
    // A system tool is called by its own name. Another tool is too, but only if its name is unique
    // among the visible entries and the pinned request holds this exact definition; otherwise the
    // model must go through invoke_tool with the id, which stays unambiguous.
    if (d.kind == ToolKind::System || (*pinned && same_name == 1 && pinned_holds(*pinned, *definition))) {
      invocation = {{"nativeTool", native}};
    } else {
      invocation = {{"nativeTool", "invoke_tool"}, {"capabilityId", d.id}};
    }
    nlohmann::json value = {{"id", d.id},
                            {"capabilityType", std::string(tools::tool_kind_text(d.kind))},
                            {"effect", d.effect},
                            {"definition", definition_value(*definition)},
                            {"invocation", std::move(invocation)}};
    hits.push_back(Hit{score, d.id, d.kind == ToolKind::A2a ? "agents" : "capabilities", std::move(value)});
  }

  if (run.tool_services.skills) {
    auto skills = run.tool_services.skills->list_skills();
    // A failure to list skills fails the whole search, whereas a single unreadable tool schema is
    // skipped.
    if (!skills) return std::unexpected(std::move(skills.error()));
    for (const auto& skill : *skills) {
      if (!skill.enabled || !skill_capability_allowed(run.run_config, skill.id, skill.name)) continue;
      const auto score = score_capability_text(fmt::format("{} {}", skill.name, skill.description), terms);
      if (score == 0) continue;
      auto id = "skill:" + skill.id;
      nlohmann::json value = {{"id", id}, {"name", skill.name}, {"description", skill.description}};
      hits.push_back(Hit{score, std::move(id), "skills", std::move(value)});
    }
  }

  // Higher scores come first and equal scores go by id, so the order does not depend on how the
  // sources list their entries. An offset in a cursor relies on this.
  std::ranges::stable_sort(hits, [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });

  nlohmann::json ordered = nlohmann::json::array();
  for (const auto& hit : hits) ordered.push_back({hit.score, hit.id, hit.group, hit.value});
  // Covers all hits, not just the current page, so a change in a hit already read also ends the
  // cursor.
  const auto fingerprint = sha256_hex(compact_dump(nlohmann::json::array({terms, ordered})));

  std::uint64_t offset = 0;
  if (cursor) {
    const auto colon = cursor->find(':');
    std::optional<std::uint64_t> read;
    if (colon != std::string::npos && std::string_view(*cursor).substr(0, colon) == fingerprint) {
      read = read_offset(std::string_view(*cursor).substr(colon + 1));
    }
    // An offset equal to the number of hits is accepted and gives an empty page without a further
    // cursor.
    if (!read || *read > hits.size()) return std::unexpected(std::string(search_cursor_invalid_text));
    offset = *read;
  }

  auto budget = page_budget(run);
  if (!budget) return std::unexpected(std::move(budget.error()));

  tools::CapabilitySearchPage page;
  std::uint64_t total = 0;
  std::size_t next = offset;
  for (; next < hits.size() && next - offset < search_page_hits; ++next) {
    const auto length = compact_dump(hits[next].value).size();
    // Estimates one token per three bytes, rounded up, so 100 bytes count as 34.
    const std::uint64_t estimate = (length + 2) / 3;
    // The first hit of a page is taken even when it exceeds the budget; otherwise the next cursor
    // would repeat the same offset and paging would never advance.
    if (next > offset && total + estimate > *budget) break;
    total += estimate;
    auto& list = hits[next].group == "skills" ? page.skills
                 : hits[next].group == "agents" ? page.agents
                                                 : page.capabilities;
    list.push_back(hits[next].value);
  }
  if (next < hits.size()) page.next_cursor = fmt::format("{}:{}", fingerprint, next);
  return page;
}

}  // namespace morvane::orchestrator
