#pragma once

// The stored run configuration of a chat run (`execution_runs.run_config_json`).
//
// The records below stand in for the engine's own normalized run
// configuration until its area lands; they hold just what the stored form
// carries, and only this read uses them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/run_modes.hpp"
#include "utils/json/record.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

using records::FilterMode;
using records::NormalizedRunFilter;

struct NormalizedRunConfig {
  std::optional<NormalizedRunFilter> mcp_filter;
  std::optional<NormalizedRunFilter> a2a_filter;
  std::optional<NormalizedRunFilter> skill_filter;
  bool streaming_enabled = true;
  std::vector<std::string> load_from_start_ids;
  std::vector<std::string> auto_allow_write_ids;
  std::vector<std::string> auto_allow_destructive_ids;

  friend bool operator==(const NormalizedRunConfig&, const NormalizedRunConfig&) = default;
};

// The stored form: snake_case keys in declaration order.
inline auto json_record(json::Of<NormalizedRunConfig>) {
  using R = NormalizedRunConfig;
  return json::record<R>("NormalizedRunConfig", json::field(&R::mcp_filter, "mcp_filter"),
                         json::field(&R::a2a_filter, "a2a_filter"), json::field(&R::skill_filter, "skill_filter"),
                         json::field(&R::streaming_enabled, "streaming_enabled"),
                         json::field(&R::load_from_start_ids, "load_from_start_ids"),
                         json::field(&R::auto_allow_write_ids, "auto_allow_write_ids"),
                         json::field(&R::auto_allow_destructive_ids, "auto_allow_destructive_ids"));
}

inline constexpr const char* kStoredRunConfigInvalid =
    "context.recoverable: stored run configuration filter '{}' is unreadable; refusing to run without it";

// No run or NULL: the default configuration. Members it does not know are
// ignored and unreadable non-filter members take their defaults, but a
// filter that is present and does not read fails the load: a default would
// widen the run to every capability.
std::expected<NormalizedRunConfig, std::string> load_run_config_json(db::Transaction& tx, std::string_view run_id);

// The same rule applied to a stored text.
std::expected<NormalizedRunConfig, std::string> read_stored_run_config(std::string_view run_id,
                                                                       std::string_view text);

}  // namespace morvane::chat
