/*
 * Reports model turns and turns a provider's token figures into table rows.
 * record_model_turn_usage publishes an event for each call it gets on a run with an event hub,
 * then goes on to storage only for completed process-node calls. There the reported usage is split
 * into five counts that don't overlap, and one transaction looks up the node and inserts the row.
 * Arithmetic saturates instead of wrapping, and a failed insert never reaches the model turn.
 */
#include "orchestrator/turn/model_usage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "db/db_facade.hpp"
#include "orchestrator/turn/json_values.hpp"
#include "orchestrator/turn/run_event_scope.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "utils/ids.hpp"
#include "utils/log.hpp"
#include "utils/saturating.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::orchestrator::turn {
namespace {

using storage_steps::first_row;
using storage_steps::run;

// A missing count becomes 0 and one too large for a signed value becomes the largest signed value,
// so the result is never negative.
std::int64_t as_signed(std::optional<std::uint64_t> value) {
  const std::uint64_t v = value.value_or(0);
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// The sign of b tells which way an overflow went: taking away a positive number can only pass the
// minimum, taking away a negative one only the maximum.
std::int64_t minus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

// Clamps only at the top. Its operands come from as_signed and are at least 0, so a sum can't
// overflow downwards.
std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// Counts the provider did not report stay null in the event, while the table row takes them as 0.
nlohmann::json usage_json(const model::ModelUsage& usage) {
  return {{"inputTokens", json_or_null(usage.input_tokens)},
          {"cachedInputTokens", json_or_null(usage.cached_input_tokens)},
          {"cacheCreationInputTokens", json_or_null(usage.cache_creation_input_tokens)},
          {"cacheCreation5mInputTokens", json_or_null(usage.cache_creation_5m_input_tokens)},
          {"cacheCreation1hInputTokens", json_or_null(usage.cache_creation_1h_input_tokens)},
          {"cacheReadInputTokens", json_or_null(usage.cache_read_input_tokens)},
          {"totalInputTokens", json_or_null(usage.total_input_tokens)},
          {"itpmInputTokens", json_or_null(usage.itpm_input_tokens)},
          {"outputTokens", json_or_null(usage.output_tokens)},
          {"reasoningTokens", json_or_null(usage.reasoning_tokens)},
          {"totalTokens", json_or_null(usage.total_tokens)}};
}

}  // namespace

// Splits the usage so that cached input and reasoning are not counted twice. How the plain input
// is found depends on whether the provider reports cache writes.
UsageRowCounts usage_row_counts(const model::ModelUsage& usage) {
  // The cache-read figure is preferred; the older-style cached input figure stands in only when it
  // is absent, and the two are never added.
  const std::int64_t cache_read = usage.cache_read_input_tokens ? as_signed(usage.cache_read_input_tokens)
                                                                : as_signed(usage.cached_input_tokens);
  const std::int64_t cache_write = as_signed(usage.cache_creation_input_tokens);
  // With no total reported, the input count serves as the total.
  const std::int64_t total_input =
      usage.total_input_tokens ? as_signed(usage.total_input_tokens) : as_signed(usage.input_tokens);
  // Providers that report cache writes count cache traffic apart from input.
  const bool split_cache = usage.cache_creation_input_tokens || usage.cache_creation_5m_input_tokens ||
                           usage.cache_creation_1h_input_tokens;
  // Whether a write field is present decides the case, not its value: a reported 0 still selects
  // the split reading.
  std::int64_t non_cache = 0;
  if (split_cache) {
    // A reported input count already leaves out the cache. Without one it is derived: total 1000,
    // read 600 and write 100 leave 300.
    non_cache = usage.input_tokens ? as_signed(usage.input_tokens) : minus(total_input, plus(cache_read, cache_write));
  } else {
    // Here the input includes what was read from the cache: input 1000 with 600 cached leaves 400.
    non_cache = minus(usage.input_tokens ? as_signed(usage.input_tokens) : total_input, cache_read);
  }
  const std::int64_t reasoning = as_signed(usage.reasoning_tokens);
  // Output is taken to include reasoning, so output 500 with reasoning 200 is stored as 300 and
  // 200.
  const std::int64_t output = minus(as_signed(usage.output_tokens), reasoning);
  // Inconsistent figures can make a difference negative: output 50 with reasoning 80 gives -30,
  // which is stored as 0.
  return {std::max<std::int64_t>(output, 0), std::max<std::int64_t>(reasoning, 0),
          std::max<std::int64_t>(cache_write, 0), std::max<std::int64_t>(cache_read, 0),
          std::max<std::int64_t>(non_cache, 0)};
}

// Each call makes a new row id, so storing the same turn twice adds two rows. An error returned
// from the callback becomes the result of the write.
std::expected<void, std::string> persist_model_usage(const db::DbHandle& db, ModelUsageRow row) {
  // Copied first, because the row is moved into the callback.
  const std::string correlation = row.process_run_id;
  return db::db_write(
      db, kOpPersistModelUsage, correlation, [row = std::move(row)](db::Transaction& tx) -> std::expected<void, std::string> {
        std::optional<std::string> node_run_id;
        // The query leaves out null node ids, so a row that comes back has a value to read. No row
        // is not an error: the usage is stored without a node.
        auto execution = first_row(tx,
                                   "SELECT process_node_run_id FROM execution_runs WHERE id = ?1 AND "
                                   "process_node_run_id IS NOT NULL",
                                   row.run_id);
        if (!execution) return std::unexpected(std::move(execution.error()));
        if (*execution) node_run_id = (*execution)->column_text(0);
        std::optional<std::string> node_id, node_label, node_type;
        if (node_run_id) {
          // A node run that cannot be read leaves the node columns empty.
          auto node = first_row(tx, "SELECT node_id, node_label, 'process' FROM process_node_runs WHERE id = ?1",
                                *node_run_id);
          if (node && *node) {
            node_id = (*node)->column_optional_text(0);
            node_label = (*node)->column_optional_text(1);
            node_type = (*node)->column_optional_text(2);
          }
        }
        auto now = utc_timestamp_now();
        // A row must have its time, so an unreadable clock fails the write.
        if (!now) return std::unexpected(std::move(now.error()));
        const auto turn = as_signed(row.model_turn);
        const auto duration = as_signed(row.duration_ms);
        // The values are bound by position and must keep the order of the column list. A missing
        // model name is stored as empty text.
        auto inserted = run(tx,
                            "INSERT INTO process_model_usage_events (id, process_run_id, process_node_run_id, "
                            "execution_run_id, model_turn, node_id, node_label, node_type, model_endpoint_id, "
                            "managed_model_resource_id, provider, model, duration_ms, output_tokens, reasoning_tokens, "
                            "cache_write_tokens, cache_read_tokens, non_cache_input_tokens, occurred_at) VALUES (?1, "
                            "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
                            new_prefixed_id("usage"), row.process_run_id, node_run_id, row.run_id, turn, node_id,
                            node_label, node_type, row.endpoint_id, row.managed_resource_id, row.provider,
                            row.model.value_or(""), duration, row.counts.output, row.counts.reasoning,
                            row.counts.cache_write, row.counts.cache_read, row.counts.non_cache_input, *now);
        if (!inserted) return std::unexpected(std::move(inserted.error()));
        return {};
      });
}

void record_model_turn_usage(const OrchestratorRun& run, std::string_view code, std::string_view status,
                             std::optional<std::uint64_t> duration_ms, const std::optional<model::ModelUsage>& usage,
                             std::optional<std::string> error) {
  // Without an event hub nothing happens at all, so no row is stored either.
  if (!run.tool_services.event_hub) return;
  const settings::ModelEndpointRecord* endpoint =
      run.settings_snapshot ? model::active_model_endpoint(*run.settings_snapshot) : nullptr;
  // The count holds finished turns, so the turn under way is one higher. Callers must report a
  // turn before they raise the count.
  const std::uint64_t turn = saturating_add(run.session_state.model_turns, 1);
  events::RuntimeEvent event = run_diagnostic(run, code, "model_turn", status, duration_ms);
  event.attributes = {
      {"runMode", records::run_mode_label(run.mode)},
      {"modelTurn", turn},
      {"endpointId", endpoint ? nlohmann::json(endpoint->id) : nlohmann::json(nullptr)},
      {"endpointName", endpoint ? nlohmann::json(endpoint->name) : nlohmann::json(nullptr)},
      {"provider", endpoint ? nlohmann::json(endpoint->provider) : nlohmann::json(nullptr)},
      {"protocol", endpoint ? nlohmann::json(endpoint->protocol) : nlohmann::json(nullptr)},
      {"model", endpoint ? json_or_null(endpoint->model) : nlohmann::json(nullptr)},
      {"tokenUsage", usage ? usage_json(*usage) : nlohmann::json(nullptr)},
      {"error", error ? nlohmann::json(compact_text(*error, 240)) : nlohmann::json(nullptr)},
  };
  // Published before the row is stored, so that a storage failure can't hold the event back.
  run.tool_services.event_hub->publish_runtime_event(std::move(event));

  // Past this point the journal database, process run id, settings and endpoint are all present,
  // and the code below dereferences them unchecked.
  if (status != "completed" || !usage || run.mode != RunMode::ProcessNode || !run.journal_db || !run.process_run_id ||
      !run.settings_snapshot || !endpoint)
    return;
  const UsageRowCounts counts = usage_row_counts(*usage);
  // Usage whose five counts all come out as 0 would add nothing to a sum, so no row is written.
  if (counts.empty()) return;
  ModelUsageRow row{.run_id = run.run_id,
                    .process_run_id = *run.process_run_id,
                    .endpoint_id = endpoint->id,
                    .provider = endpoint->provider,
                    .model = endpoint->model,
                    .managed_resource_id = endpoint->managed_resource_id,
                    .model_turn = turn,
                    .duration_ms = duration_ms.value_or(0),
                    .counts = counts};
  if (auto stored = persist_model_usage(*run.journal_db, std::move(row)); !stored) {
    log_line("usage", fmt::format("run_id={} process_run_id={} phase=persist_model_usage_failed error={}", run.run_id,
                                  *run.process_run_id, stored.error()));
  }
}

}  // namespace morvane::orchestrator::turn
