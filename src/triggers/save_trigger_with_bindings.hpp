#pragma once

// The save behind the create and update tools: the trigger's definition,
// then, when the arguments carry bindings, its complete binding set.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/db_handle.hpp"
#include "triggers/trigger_tool_args.hpp"

namespace morvane::triggers {

struct TriggerService;

inline constexpr const char* kRemoteTriggerNeedsServices =
    "Remote triggers cannot be saved before the application's services have started.";

// {"trigger", "bindings", "bindingReplacement"}. With the service the save
// is the service's own (credentials, wake-ups); without it the row is
// written as it is stored and nothing is announced. Bindings replace the
// trigger's old ones only when updating; their policies and processes are
// checked before anything is written.
std::expected<nlohmann::json, std::string> save_trigger_with_bindings(const db::DbHandle& db,
                                                                      const TriggerService* service, SaveArgs args,
                                                                      bool creating);

}  // namespace morvane::triggers
