#pragma once

// The rule layer of delegation over its repository; stateless, copies share
// the database handle and the hub. Only the plan snapshot is built so far.

#include <expected>
#include <string>

#include "db/db_handle.hpp"
#include "delegation/delegation_records.hpp"
#include "delegation/delegation_storage_keys.hpp"
#include "events/event_hub.hpp"

namespace morvane::delegation {

struct DelegationService {
  db::DbHandle db;
  events::EventHub hub;

  // The plan, its tasks and its latest event sequence: three reads, not one
  // transaction, so they may show slightly different moments.
  std::expected<DelegationPlanSnapshot, std::string> plan_snapshot(const std::string& plan_id) const;
};

}  // namespace morvane::delegation
