#pragma once

// Trigger storage: definitions, bindings to processes, trigger events with
// their dispatch claims, the scheduler's queries, and fire times. Callers use
// these headers only. The trigger service over this storage (definitions
// with their remote credentials, firing, dispatch into process runs) is
// "triggers/trigger_service.hpp", kept apart for its heavier includes; beside
// it "triggers/trigger_scheduler.hpp" (the scheduler's passes),
// "triggers/polling_source.hpp", "triggers/event_triggers.hpp" and
// "triggers/trigger_tasks.hpp" (the two supervised tasks).

#include "triggers/dispatch_claims.hpp"    // claim under a lease, mark dispatched, finish
#include "triggers/fire_times.hpp"         // compute_next_fire_at, parse_weekday_name, IntervalConfig
#include "triggers/scheduler_queries.hpp"  // due list, earliest next fire, mark fired, poll state
#include "triggers/trigger_bindings.hpp"   // "trigger.binding.*"
#include "triggers/trigger_events.hpp"     // "trigger.event.*"
#include "triggers/trigger_records.hpp"    // TriggerRecord, TriggerBindingRecord, TriggerEventRecord
#include "triggers/trigger_rows.hpp"       // "trigger.save", "trigger.load", "trigger.list", ...
