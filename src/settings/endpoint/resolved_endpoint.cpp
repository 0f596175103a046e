/*
 * Turns an endpoint record and a default budget into a parsed config, a budget and a request
 * target, and reuses the result while both inputs stay equal. A lookup first replaces the key,
 * then searches a small list under a mutex; on a miss it resolves outside the lock and adds an
 * entry. Callers share the result through a pointer to const.
 */
#include "settings/endpoint/resolved_endpoint.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "settings/endpoint/model_endpoint_options.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"

namespace morvane::model {
namespace {

struct KeptEndpoint {
  settings::ModelEndpointRecord record;
  ModelBudget default_budget;
  std::shared_ptr<const ResolvedEndpoint> resolved;
};

constexpr std::string_view api_key_stand_in = "key";

// A few endpoints in use at once; the oldest entry goes first.
constexpr std::size_t kept_endpoints = 8;

std::mutex endpoints_mutex;
std::vector<KeptEndpoint> endpoints;

// A config that does not parse is a result too: its error text fills the three fields, and keeping
// it saves the same failing parse next time.
std::shared_ptr<const ResolvedEndpoint> resolve(const settings::ModelEndpointRecord& record,
                                                const ModelBudget& default_budget) {
  auto parsed = json::parse_json_text(record.config_json);
  if (!parsed) {
    const std::unexpected<std::string> error(parsed.error());
    return std::make_shared<const ResolvedEndpoint>(ResolvedEndpoint{parsed, error, error});
  }
  auto budget = model_budget_of_config(default_budget, record.provider, record.model.value_or(std::string()), *parsed);
  auto endpoint = resolve_endpoint_record(record, *parsed);
  return std::make_shared<const ResolvedEndpoint>(
      ResolvedEndpoint{std::move(parsed), std::move(budget), std::move(endpoint)});
}

}  // namespace

settings::ModelEndpointRecord without_api_key(const settings::ModelEndpointRecord& record) {
  settings::ModelEndpointRecord out = record;
  if (out.api_key && !trim_unicode_whitespace(*out.api_key).empty()) out.api_key = std::string(api_key_stand_in);
  return out;
}

std::shared_ptr<const ResolvedEndpoint> resolved_endpoint(const settings::ModelEndpointRecord& given,
                                                          const ModelBudget& default_budget) {
  // Records that differ just in their non-blank keys, say "k1" and "k2", become equal here and
  // share one entry.
  const settings::ModelEndpointRecord record = without_api_key(given);
  {
    std::lock_guard lock(endpoints_mutex);
    const auto found = std::ranges::find_if(endpoints, [&](const KeptEndpoint& kept) {
      return kept.default_budget == default_budget && kept.record == record;
    });
    if (found != endpoints.end()) return found->resolved;
  }
  auto resolved = resolve(record, default_budget);
  std::lock_guard lock(endpoints_mutex);
  // Entries stand in order of insertion and a hit does not move them: with eight kept, a ninth
  // drops index 0.
  if (endpoints.size() >= kept_endpoints) endpoints.erase(endpoints.begin());
  endpoints.push_back({record, default_budget, resolved});
  return resolved;
}

}  // namespace morvane::model
