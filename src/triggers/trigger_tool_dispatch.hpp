#pragma once

// The work of the four trigger tools: search, create, update and test run.
// Called on the calling run's thread; blocks on storage.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/db_handle.hpp"
#include "process/process_runner.hpp"

namespace morvane::triggers {

struct TriggerService;

inline constexpr const char* kUnsupportedTriggerTool = "Unsupported trigger tool '{}'.";
inline constexpr const char* kTriggerSearchNeedsWord = "internal.triggers.search requires at least one non-empty word.";
inline constexpr const char* kCreateRefusesTriggerId =
    "internal.triggers.create does not accept triggerId; use update instead.";
inline constexpr const char* kUpdateNeedsTriggerId = "internal.triggers.update requires triggerId.";
inline constexpr const char* kRunNeedsApplication = "internal.triggers.run requires an active application runtime.";
inline constexpr const char* kRunNeedsServices = "internal.triggers.run requires initialized application services.";

// The application a calling run belongs to.
struct TriggerToolApplication {
  // None while the application's services are not yet built.
  std::shared_ptr<const TriggerService> service;
  // Where the runs a test fire starts report; empty: no front end watches.
  process::RunEmit emit;
};

struct TriggerToolContext {
  // None: the run has no application, and test runs are refused.
  std::optional<TriggerToolApplication> application;
};

// The tool's JSON result, or the error text the call fails with.
std::expected<nlohmann::json, std::string> trigger_tool_dispatch(const db::DbHandle& db,
                                                                 const TriggerToolContext& context,
                                                                 std::string_view tool_id, nlohmann::json arguments);

}  // namespace morvane::triggers
