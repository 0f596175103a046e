/*
 * Remembers configuration hashes together with the inputs they belong to, so that a later run with
 * equal inputs can be given the hash by comparison. The lookup checks a run and its prefix against
 * the kept entries and returns nothing on a miss; the hash itself is worked out by the caller, who
 * hands it in to be kept. Both sides strip the API key from the endpoint before comparing or
 * storing, and one mutex guards the shared list.
 */
#include "journal/detail/kept_configuration_hashes.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/endpoint/provider_endpoint.hpp"
#include "settings/endpoint/resolved_endpoint.hpp"
#include "settings/settings_snapshot.hpp"
#include "utils/json/strict_equal.hpp"

namespace morvane::journal {
namespace {

// Each field except `hash` is part of the key. A further input to the hash would have to be added
// here, in matches and where the entry is built, or a hash of other inputs could be returned.
struct KeptHash {
  settings::ModelEndpointRecord endpoint;
  model::ModelBudget default_budget;
  json::RunMode mode = json::RunMode::Chat;
  std::vector<std::string> preloaded;
  std::optional<records::NormalizedRunFilter> skill_filter;
  std::optional<nlohmann::json> output_schema;
  std::vector<std::string> tool_families;
  model::ModelTurnRequest prefix;
  std::string hash;
};

// A few runs at once, each with its epoch's prefix and maybe a new one.
constexpr std::size_t kept_hashes = 8;

std::mutex hashes_mutex;
// Ordered from the oldest kept to the newest, and touched only under hashes_mutex.
std::vector<KeptHash> hashes;

// An absent schema equals only an absent one, so it differs from a schema that holds JSON null.
bool same_json(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || json::json_equal_strict(*a, *b);
}

// Compares the parameters alone; same_prefix has already found the other fields equal.
bool same_tools(const std::vector<model::ModelToolDefinition>& a, const std::vector<model::ModelToolDefinition>& b) {
  return std::ranges::equal(
      a, b, [](const auto& x, const auto& y) { return json::json_equal_strict(x.parameters, y.parameters); });
}

// Defaulted equality first; it takes 1 for 1.0 inside JSON values, which
// write differently, so those are compared again strictly.
bool same_prefix(const model::ModelTurnRequest& a, const model::ModelTurnRequest& b) {
  if (!(a == b) || !a.messages.empty()) return false;
  if (!same_tools(a.tools, b.tools)) return false;
  // The equality above ensures that `b` has its optional parts wherever `a` does, so they are
  // dereferenced without a check.
  if (a.deferred_tools && !same_tools(*a.deferred_tools, *b.deferred_tools)) return false;
  if (a.response_format &&
      !json::json_equal_strict(a.response_format->json_schema.schema, b.response_format->json_schema.schema))
    return false;
  return true;
}

const settings::ModelEndpointRecord* endpoint_of(const JournalRun& run) {
  return run.settings ? model::active_model_endpoint(*run.settings) : nullptr;
}

// `endpoint` as without_api_key gives it.
bool matches(const KeptHash& kept, const JournalRun& run, const settings::ModelEndpointRecord& endpoint,
             const model::ModelTurnRequest& prefix) {
  // Needs run.settings to be set. Both callers ensure it by returning early when endpoint_of gives
  // null, as it does for a run without settings.
  return kept.endpoint == endpoint && kept.default_budget == run.settings->tool_policy.model_budget &&
         kept.mode == run.mode && kept.preloaded == run.preloaded && kept.skill_filter == run.skill_filter &&
         same_json(kept.output_schema, run.output_schema) && kept.tool_families == journal_tool_families(run) &&
         same_prefix(kept.prefix, prefix);
}

}  // namespace

std::optional<std::string> journal_kept_configuration_hash(const JournalRun& run,
                                                           const model::ModelTurnRequest& prefix) {
  const settings::ModelEndpointRecord* active = endpoint_of(run);
  if (active == nullptr || !prefix.messages.empty()) return std::nullopt;
  const settings::ModelEndpointRecord endpoint = model::without_api_key(*active);
  std::lock_guard lock(hashes_mutex);
  const auto found =
      std::ranges::find_if(hashes, [&](const KeptHash& kept) { return matches(kept, run, endpoint, prefix); });
  if (found == hashes.end()) return std::nullopt;
  return found->hash;
}

void journal_keep_configuration_hash(const JournalRun& run, const model::ModelTurnRequest& prefix, std::string hash) {
  const settings::ModelEndpointRecord* active = endpoint_of(run);
  if (active == nullptr || !prefix.messages.empty()) return;
  // Filled by position, so the order here must follow the fields of KeptHash.
  KeptHash kept{model::without_api_key(*active),
                run.settings->tool_policy.model_budget,
                run.mode,
                run.preloaded,
                run.skill_filter,
                run.output_schema,
                journal_tool_families(run),
                prefix,
                std::move(hash)};
  std::lock_guard lock(hashes_mutex);
  // Equal inputs are removed before the size is checked, so that keeping them again in a full list
  // replaces their entry and pushes out no other. A lookup moves nothing, so age counts from the
  // last keep.
  std::erase_if(hashes, [&](const KeptHash& entry) { return matches(entry, run, kept.endpoint, prefix); });
  if (hashes.size() >= kept_hashes) hashes.erase(hashes.begin());
  hashes.push_back(std::move(kept));
}

}  // namespace morvane::journal
