#pragma once

// Records describing a model endpoint and the token budgets of a run. Read and
// written with the strict JSON readers of "utils/json/codec.hpp"; object keys
// keep their case as stored and sent to the page.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::model {

inline constexpr std::uint64_t default_context_tokens = 128000;
inline constexpr std::uint64_t default_output_tokens = 8000;
inline constexpr std::uint64_t default_safety_percent = 5;
inline constexpr std::uint64_t default_memory_tokens = 8000;

// What a run may spend on context, output and memory. Unknown keys are refused.
struct ModelBudget {
  std::uint64_t context_tokens = default_context_tokens;
  std::uint64_t output_tokens = default_output_tokens;
  std::uint64_t safety_percent = default_safety_percent;
  std::uint64_t memory_tokens = default_memory_tokens;

  friend bool operator==(const ModelBudget&, const ModelBudget&) = default;
};

inline auto json_record(json::Of<ModelBudget>) {
  return json::record<ModelBudget>(
             "ModelBudget",
             json::field(&ModelBudget::context_tokens, "contextTokens").or_default(default_context_tokens),
             json::field(&ModelBudget::output_tokens, "outputTokens").or_default(default_output_tokens),
             json::field(&ModelBudget::safety_percent, "safetyPercent").or_default(default_safety_percent),
             json::field(&ModelBudget::memory_tokens, "memoryTokens").or_default(default_memory_tokens))
      .strict();
}

// A measured state of a conversation's context.
struct ContextBudgetRecord {
  std::uint64_t used_tokens = 0;
  std::optional<std::uint64_t> estimated_tokens;
  std::optional<std::uint64_t> counted_tokens;
  std::uint64_t window_tokens = 0;
  std::uint64_t compact_threshold_tokens = 0;
  double percent_used = 0;
  std::string status;
  std::string last_measured_at;
};

inline auto json_record(json::Of<ContextBudgetRecord>) {
  return json::record<ContextBudgetRecord>(
      "ContextBudgetRecord", json::field(&ContextBudgetRecord::used_tokens, "usedTokens"),
      json::field(&ContextBudgetRecord::estimated_tokens, "estimatedTokens"),
      json::field(&ContextBudgetRecord::counted_tokens, "countedTokens"),
      json::field(&ContextBudgetRecord::window_tokens, "windowTokens"),
      json::field(&ContextBudgetRecord::compact_threshold_tokens, "compactThresholdTokens"),
      json::field(&ContextBudgetRecord::percent_used, "percentUsed"),
      json::field(&ContextBudgetRecord::status, "status"),
      json::field(&ContextBudgetRecord::last_measured_at, "lastMeasuredAt"));
}

// An allow ("whitelist") or deny ("blacklist") list of capability ids.
struct AgentConfigRecord {
  std::string mode;
  std::vector<std::string> items;

  friend bool operator==(const AgentConfigRecord&, const AgentConfigRecord&) = default;
};

inline auto json_record(json::Of<AgentConfigRecord>) {
  return json::record<AgentConfigRecord>("AgentConfigRecord", json::field(&AgentConfigRecord::mode, "mode"),
                                         json::field(&AgentConfigRecord::items, "items").or_default());
}

// One endpoint in a save of the models section.
struct ModelEndpointUpsert {
  std::optional<std::string> id;
  std::string name;
  std::string provider;
  std::optional<std::string> protocol;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_version;
  std::optional<std::string> auth_kind;
  std::optional<std::string> config_json;
  bool enabled = true;
  std::optional<std::string> managed_by;
  std::optional<std::string> managed_resource_id;
  bool locked = false;
  // Absent: keep the stored key; null: delete it; a text: store it.
  std::optional<std::optional<std::string>> api_key;
};

inline auto json_record(json::Of<ModelEndpointUpsert>) {
  return json::record<ModelEndpointUpsert>(
      "ModelEndpointUpsert", json::field(&ModelEndpointUpsert::id, "id"),
      json::field(&ModelEndpointUpsert::name, "name"), json::field(&ModelEndpointUpsert::provider, "provider"),
      json::field(&ModelEndpointUpsert::protocol, "protocol"), json::field(&ModelEndpointUpsert::base_url, "baseUrl"),
      json::field(&ModelEndpointUpsert::model, "model"), json::field(&ModelEndpointUpsert::api_version, "apiVersion"),
      json::field(&ModelEndpointUpsert::auth_kind, "authKind"),
      json::field(&ModelEndpointUpsert::config_json, "configJson"),
      json::field(&ModelEndpointUpsert::enabled, "enabled").or_default(true),
      json::field(&ModelEndpointUpsert::managed_by, "managedBy"),
      json::field(&ModelEndpointUpsert::managed_resource_id, "managedResourceId"),
      json::field(&ModelEndpointUpsert::locked, "locked").or_default(false),
      // Defaulted to absent, so that the positional form may stop after "locked"
      // and leave the stored key alone.
      json::field(&ModelEndpointUpsert::api_key, "apiKey").or_default());
}

// An endpoint as a run sees it.
struct ModelEndpointSnapshot {
  std::string id;
  std::string name;
  std::string provider;
  std::string protocol;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_version;
  std::string auth_kind;
  std::string config_json;
  std::optional<std::string> managed_by;
  std::optional<std::string> managed_resource_id;

  friend bool operator==(const ModelEndpointSnapshot&, const ModelEndpointSnapshot&) = default;
};

inline auto json_record(json::Of<ModelEndpointSnapshot>) {
  return json::record<ModelEndpointSnapshot>(
      "ModelEndpointSnapshot", json::field(&ModelEndpointSnapshot::id, "id"),
      json::field(&ModelEndpointSnapshot::name, "name"), json::field(&ModelEndpointSnapshot::provider, "provider"),
      json::field(&ModelEndpointSnapshot::protocol, "protocol"),
      json::field(&ModelEndpointSnapshot::base_url, "baseUrl"), json::field(&ModelEndpointSnapshot::model, "model"),
      json::field(&ModelEndpointSnapshot::api_version, "apiVersion"),
      json::field(&ModelEndpointSnapshot::auth_kind, "authKind"),
      json::field(&ModelEndpointSnapshot::config_json, "configJson"),
      json::field(&ModelEndpointSnapshot::managed_by, "managedBy"),
      json::field(&ModelEndpointSnapshot::managed_resource_id, "managedResourceId"));
}

// Token counts reported for a process node run ("usage"); written only.
struct TokenUsageCounts {
  std::int64_t output_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::int64_t cache_write_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t non_cache_input_tokens = 0;

  friend bool operator==(const TokenUsageCounts&, const TokenUsageCounts&) = default;
};

inline auto json_record(json::Of<TokenUsageCounts>) {
  return json::record<TokenUsageCounts>("TokenUsageCounts",
                                        json::field(&TokenUsageCounts::output_tokens, "outputTokens"),
                                        json::field(&TokenUsageCounts::reasoning_tokens, "reasoningTokens"),
                                        json::field(&TokenUsageCounts::cache_write_tokens, "cacheWriteTokens"),
                                        json::field(&TokenUsageCounts::cache_read_tokens, "cacheReadTokens"),
                                        json::field(&TokenUsageCounts::non_cache_input_tokens, "nonCacheInputTokens"));
}

// Budget as stored JSON text and back; an absent budget is the default one.
std::string model_budget_to_json_text(const ModelBudget& budget);
std::expected<ModelBudget, std::string> model_budget_from_json_text(std::string_view text);
ModelBudget model_budget_or_default(const std::optional<ModelBudget>& budget);

// A snapshot from JSON text (object, or an array of exactly 11 values).
std::expected<ModelEndpointSnapshot, std::string> model_endpoint_snapshot_de(std::string_view text);

}  // namespace morvane::model
