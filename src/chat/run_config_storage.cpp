/*
 * Turns the JSON text stored with a run into a `NormalizedRunConfig`, with two degrees of
 * strictness. `load_run_config_json` fetches the column and passes a non-NULL text to
 * `read_stored_run_config`. There the three filters are read strictly, so a bad one ends the load,
 * while the other members are read leniently over the defaults the struct starts with.
 */
#include "chat/run_config_storage.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "utils/json/codec.hpp"
#include "utils/log.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {
namespace {

using storage_steps::first_row;

// The detailed reason goes to the log only; the returned message names just the member, or
// "(document)" when the text as a whole is unusable.
std::string refusal(std::string_view run_id, std::string_view member, std::string_view reason) {
  log_line("chat.run_config", fmt::format("run {}: stored member {} does not read: {}", run_id, member, reason));
  return fmt::format(fmt::runtime(kStoredRunConfigInvalid), member);
}

// A member that reads, or its default.
template <class T>
void read_lenient(const nlohmann::json& object, const char* key, T& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return;
  // A value that does not read leaves `out` untouched, which is how the member keeps its default.
  if (auto value = json::from_json_value<T>(*found)) out = std::move(*value);
}

}  // namespace

std::expected<NormalizedRunConfig, std::string> read_stored_run_config(std::string_view run_id,
                                                                       std::string_view text) {
  auto value = json::parse_json_text(text);
  if (!value) return std::unexpected(refusal(run_id, "(document)", value.error()));
  if (!value->is_object()) return std::unexpected(refusal(run_id, "(document)", "not an object"));
  NormalizedRunConfig config;
  struct Filter {
    const char* key;
    std::optional<NormalizedRunFilter> NormalizedRunConfig::*member;
  };
  for (const Filter& filter : {Filter{"mcp_filter", &NormalizedRunConfig::mcp_filter},
                               Filter{"a2a_filter", &NormalizedRunConfig::a2a_filter},
                               Filter{"skill_filter", &NormalizedRunConfig::skill_filter}}) {
    const auto found = value->find(filter.key);
    // An absent key and an explicit null both mean no filter, and neither is an error.
    if (found == value->end() || found->is_null()) continue;
    auto read = json::from_json_value<NormalizedRunFilter>(*found);
    if (!read) return std::unexpected(refusal(run_id, filter.key, read.error()));
    // Parsed as `config.*(filter.member)`, so the table's member pointer picks which filter is
    // set.
    config.*filter.member = std::move(*read);
  }
  read_lenient(*value, "streaming_enabled", config.streaming_enabled);
  read_lenient(*value, "load_from_start_ids", config.load_from_start_ids);
  read_lenient(*value, "auto_allow_write_ids", config.auto_allow_write_ids);
  read_lenient(*value, "auto_allow_destructive_ids", config.auto_allow_destructive_ids);
  return config;
}

std::expected<NormalizedRunConfig, std::string> load_run_config_json(db::Transaction& tx, std::string_view run_id) {
  auto row = first_row(tx, "SELECT run_config_json FROM execution_runs WHERE id = ?1", run_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Two layers: the outer one is a failed query, the inner one a run id without a row.
  if (!*row) return NormalizedRunConfig{};
  const auto text = (*row)->column_optional_text(0);
  if (!text) return NormalizedRunConfig{};
  return read_stored_run_config(run_id, *text);
}

}  // namespace morvane::chat
