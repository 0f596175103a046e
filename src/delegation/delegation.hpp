#pragma once

// Delegation: plans of child tasks run by local workers or remote agents.
// Callers use these headers only.

#include "delegation/delegation_inputs.hpp"        // the eight request inputs, read with json::from_json_value
#include "delegation/delegation_reads.hpp"         // the reads callers submit themselves (plan, tasks, event pages ...)
#include "delegation/delegation_records.hpp"       // plans, tasks, events, messages, artifacts, reservations, snapshots
#include "delegation/delegation_repository.hpp"    // DelegationRepository: every change, then "delegation.changed"
#include "delegation/delegation_rows.hpp"          // rows read back as records, the JSON column helpers
#include "delegation/delegation_service.hpp"       // DelegationService::plan_snapshot
#include "delegation/delegation_storage.hpp"       // the storage operations inside their transaction
#include "delegation/delegation_storage_keys.hpp"  // op keys, statuses, refusal texts
#include "delegation/remote_task_progress.hpp"     // record_remote_task_progress, the remote worker's progress hook
#include "delegation/stored_reads.hpp"             // snapshots and event pages with JSON columns as stored
#include "delegation/task_recovery.hpp"            // start-up recovery of interrupted tasks
