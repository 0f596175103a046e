#pragma once

// Delegation: plans of child tasks run by local workers or remote agents.
// Callers use these headers only.

#include "delegation/delegation_records.hpp"     // DelegationPlan, DelegationTask, DelegationPlanSnapshot
#include "delegation/delegation_repository.hpp"  // DelegationRepository: every change, then "delegation.changed"
#include "delegation/delegation_rows.hpp"        // rows read back as records
#include "delegation/delegation_service.hpp"     // DelegationService::plan_snapshot
#include "delegation/remote_task_progress.hpp"   // record_remote_task_progress, the remote worker's progress hook
#include "delegation/task_recovery.hpp"          // start-up recovery of interrupted tasks
