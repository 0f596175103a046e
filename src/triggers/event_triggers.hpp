#pragma once

// Event triggers: application events that carry an envelope, matched against
// the enabled event triggers by name and filter, and the sub-process requests
// by which a running process fires a named trigger. Blocks on storage and on
// the launches: call it from the blocking pool.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "events/app_event.hpp"
#include "triggers/trigger_service.hpp"

namespace morvane::triggers {

inline constexpr const char* kSubProcessEvent = "process.sub_process";
inline constexpr const char* kSubProcessMissingTriggerId = "Sub-process event is missing triggerId";

// Enabled triggers of kind "event" whose `eventName` is exactly `event_name`, in list order.
std::vector<TriggerRecord> select_event_triggers(const std::vector<TriggerRecord>& triggers,
                                                 std::string_view event_name);

// Every member of `filter` holds: "source" and "subjectId" against the
// envelope's own fields, any other key against the payload's top-level
// member, all compared type-strictly (1 is not 1.0). A filter that is not an
// object holds.
bool event_filter_matches(const nlohmann::json& filter, const events::AppEventEnvelope& envelope);

// Fires the matching event triggers, or carries out a sub-process request. A
// failed firing does not keep the candidates after it from firing; the first
// failure text is the result. A sub-process envelope without "triggerId"
// fires nothing and is no error.
std::expected<void, std::string> handle_app_event_for_triggers(const TriggerService& service,
                                                               const process::RunEmit& emit,
                                                               const events::AppEventEnvelope& envelope);

}  // namespace morvane::triggers
