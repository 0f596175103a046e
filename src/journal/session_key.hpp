#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "records/active_task.hpp"
#include "records/run_modes.hpp"
#include "utils/json/enums.hpp"

namespace morvane::settings {
struct SettingsSnapshot;
}
namespace morvane::async {
class CancellationToken;
}
namespace morvane::model {
class ModelService;
}

namespace morvane::journal {

// Condenses a tool result too large to show with a model call; the
// orchestrator supplies it. `target_tokens` bounds the condensed text.
class ResultCondenser {
 public:
  virtual ~ResultCondenser() = default;
  virtual std::expected<std::string, std::string> compact_material(const std::string& material,
                                                                   std::vector<std::string> media,
                                                                   const std::string& relevance,
                                                                   std::uint64_t target_tokens) = 0;
  // How many model calls it has made for the run so far.
  virtual std::uint64_t model_calls() const { return 0; }
};

// The tools a run's catalog offers in its mode, as the journal judges them.
struct JournalTools {
  // Tool id to effect ("read", "write", "destructive", ...).
  std::map<std::string, std::string> effects;
  // Their families ("internal.web", "mcp:{server}"), sorted, once each.
  std::vector<std::string> families;
};

// What the journal needs to know of the run it works for.
struct JournalRun {
  json::RunMode mode = json::RunMode::Chat;
  std::string run_id;
  std::optional<std::string> conversation_id;
  // Set when the run belongs to a process run.
  std::optional<std::string> process_run_id;
  // A run without a database handle touches no storage.
  std::optional<db::DbHandle> db;
  // What the configuration hash of a prefix covers besides the prefix itself.
  std::shared_ptr<const settings::SettingsSnapshot> settings;
  std::vector<std::string> preloaded;
  std::optional<records::NormalizedRunFilter> skill_filter;
  std::optional<nlohmann::json> output_schema;
  std::optional<records::ActiveTask> active_task;
  // Shared, not copied: a run's view is taken for each journal operation.
  // None offers no tool.
  std::shared_ptr<const JournalTools> tools;
  std::shared_ptr<ResultCondenser> condenser;
  // Lets a compaction measure its new epoch with the provider's own count.
  std::shared_ptr<const model::ModelService> model_service;
  std::shared_ptr<const async::CancellationToken> cancellation;
};

// "process:{run}" for a process-node run (delegated workers included), else the
// conversation id itself, else "run:{run}". It is the agent_sessions id and
// the correlation id of every storage operation of the session.
std::string journal_session_key(const JournalRun& run);

const std::map<std::string, std::string>& journal_tool_effects(const JournalRun& run);
const std::vector<std::string>& journal_tool_families(const JournalRun& run);

// The conversation whose session a run belongs to: its conversation id unless
// it belongs to a process run.
std::optional<std::string> journal_session_id(const JournalRun& run);

}  // namespace morvane::journal
