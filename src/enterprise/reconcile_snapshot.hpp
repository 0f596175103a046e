#pragma once

// The plan checked against what the database really holds: processes and
// model endpoints bound to their local rows, a kept artifact without complete
// install facts (or a kept process without its published version) turned
// into an update, the install facts of kept artifacts carried into the plan,
// and every entry's stored text and content digest written anew. Only reads.

#include <expected>
#include <string>

#include "db/db_handle.hpp"
#include "enterprise/reconcile_plan.hpp"

namespace morvane::enterprise {

inline constexpr const char* kOpReconcileSnapshot = "enterprise.reconcile.snapshot";

std::expected<ReconcilePlan, std::string> reconcile_snapshot(const db::DbHandle& db, ReconcilePlan plan);

}  // namespace morvane::enterprise
