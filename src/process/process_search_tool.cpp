/*
 * Searches the process library by a full scan: each listed process has its draft and version list
 * loaded, is flattened into one lowered string and is matched against the query words. Nothing is
 * indexed or cached here, so the cost grows with the size of the library, not with the requested
 * limit. Processes that match at least one word are ranked, cut to the limit and returned as JSON.
 * The first storage error ends the whole search, so a caller gets either the full ranking or an
 * error.
 */
#include <algorithm>

#include "orchestrator/turn/json_values.hpp"
#include "process/process_library.hpp"
#include "process/process_tools.hpp"
#include "records/process/process_inputs.hpp"
#include "utils/json/codec.hpp"
#include "utils/search_words.hpp"
#include "utils/text.hpp"

namespace morvane::process {

namespace {

// Goes depth first: a field's own three texts come before those of its children, and a field
// without children ends the recursion. Nested output fields can thus be found like top-level ones.
void add_fields(std::vector<std::string>& parts, const std::vector<records::IoFieldRecord>& fields) {
  for (const auto& field : fields) {
    parts.push_back(field.name);
    parts.push_back(field.description);
    parts.push_back(field.data_type);
    add_fields(parts, field.children);
  }
}

void add_all(std::vector<std::string>& parts, const std::vector<std::string>& texts) {
  parts.insert(parts.end(), texts.begin(), texts.end());
}

// What a process is found by, ASCII-lowered.
std::string search_text(const records::ProcessSummaryRecord& summary,
                        const std::vector<records::ProcessVersionRecord>& versions,
                        const records::ProcessBoardSnapshot& board) {
  // The id of the process itself is not added, while ids of sub-processes used by its nodes are
  // added below.
  std::string text = summary.title + " " + summary.preview + " " + summary.group_name.value_or("") + " " +
                     summary.published_version.value_or("");
  // Every version string goes in, so an older version finds the process too; the titles and
  // previews of versions do not.
  for (const auto& version : versions) text += " " + version.version;
  text += " ";
  std::vector<std::string> parts;
  // The board is the draft's, so a word that stands only in a published snapshot gives no match.
  for (const auto& node : board.nodes) {
    parts.push_back(node.type);
    parts.push_back(node.label);
    if (const auto& settings = node.process_settings) {
      parts.push_back(settings->description);
      if (settings->model_endpoint_id) parts.push_back(*settings->model_endpoint_id);
      add_fields(parts, settings->outputs);
      add_all(parts, settings->mcp_config.items);
      add_all(parts, settings->a2a_config.items);
      add_all(parts, settings->auto_allow_write_ids);
      add_all(parts, settings->auto_allow_destructive_ids);
    }
    if (node.decision_settings) parts.push_back(node.decision_settings->description);
    if (const auto& sub = node.sub_process_settings) {
      parts.push_back(sub->process_id);
      parts.push_back(sub->payload_json);
    }
  }
  for (const auto& edge : board.edges) parts.push_back(edge.label.value_or(""));
  // The space keeps neighbouring parts from running together: the labels "pay" and "roll" become
  // "pay roll", which does not contain "payroll". An edge without a label only adds a further
  // space.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ' ';
    text += parts[i];
  }
  return ascii_lower(text);
}

// Starting from an explicit array makes a process without versions show [] instead of null.
nlohmann::json version_entries(const std::vector<records::ProcessVersionRecord>& versions) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& version : versions) {
    entries.push_back({{"version", version.version},
                       {"publishedAt", version.published_at},
                       {"title", version.title},
                       {"preview", version.preview}});
  }
  return entries;
}

// The score and title are kept beside the JSON so that sorting need not read them back out of it.
struct Hit {
  std::uint64_t score = 0;
  std::string title;
  nlohmann::json value;
};

}  // namespace

std::expected<nlohmann::json, std::string> search_processes_tool(const db::DbHandle& db,
                                                                 const nlohmann::json& arguments) {
  auto args = morvane::json::from_json_value<records::ProcessSearchArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  // Settled before any storage is read, so a query without usable words costs no scan.
  const std::vector<std::string> words = search_query_words(args->words);
  if (words.empty()) return std::unexpected(std::string(kSearchNeedsWord));
  const std::uint64_t limit = search_result_limit(args->max_results, kDefaultSearchResults, kMaxSearchResults);
  auto summaries = list_processes_op(db);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  std::vector<Hit> hits;
  for (const auto& summary : *summaries) {
    auto draft = load_process_draft(db, summary.id);
    if (!draft) return std::unexpected(std::move(draft.error()));
    auto versions = list_process_versions_op(db, summary.id);
    if (!versions) return std::unexpected(std::move(versions.error()));
    const std::string text = search_text(summary, *versions, draft->snapshot);
    WordMatch match = match_search_words(text, words);
    if (match.matched.empty()) continue;
    hits.push_back(Hit{.score = match.score,
                       .title = summary.title,
                       .value = {{"processId", summary.id},
                                 {"title", summary.title},
                                 {"preview", summary.preview},
                                 {"groupId", orchestrator::turn::json_or_null(summary.group_id)},
                                 {"groupName", orchestrator::turn::json_or_null(summary.group_name)},
                                 {"updatedAt", summary.updated_at},
                                 {"publishedVersion", orchestrator::turn::json_or_null(summary.published_version)},
                                 {"availableVersions", version_entries(*versions)},
                                 {"score", match.score},
                                 {"matchedWords", std::move(match.matched)}}});
  }
  // Higher scores come first, and equal scores go by title in byte order: 3 "B", 5 "C", 3 "A"
  // becomes C, A, B. Hits equal in both keep the order of the process list.
  std::ranges::stable_sort(hits, [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.title < b.title;
  });
  nlohmann::json results = nlohmann::json::array();
  // The cut comes after sorting, so it drops the weakest hits: with 12 hits and a limit of 10, the
  // last two go.
  for (std::size_t i = 0; i < hits.size() && i < limit; ++i) results.push_back(std::move(hits[i].value));
  // The answer names the words and the limit actually used, which can differ from the raw
  // arguments.
  return nlohmann::json{{"query", words}, {"maxResults", limit}, {"results", std::move(results)}};
}

}  // namespace morvane::process
