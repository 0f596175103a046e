#pragma once

// The replayed events of a session, kept per database between turns: a row
// is decoded and its checksum checked once per process, and a later turn
// reads only the rows added since. Rows are never changed in place, and a
// process that starts again checks every row once more. A read shares the
// kept events instead of copying them.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "journal/session_events.hpp"

namespace morvane::db {
class DatabaseKernel;
class Transaction;
}  // namespace morvane::db

namespace morvane::journal {

struct VerifiedEvents {
  std::int64_t through_seq = 0;
  // Holds what `events` points into; never changed while a read holds it.
  std::shared_ptr<const std::vector<ReplayedEvent>> kept;
  // Every replayed event of the session from the asked seq through `through_seq`.
  std::span<const ReplayedEvent> events;
  // Their media items together, kept with them rather than counted each turn.
  std::uint64_t media_count = 0;
};

// Only inside a read transaction: a write could still roll back what it kept.
std::expected<VerifiedEvents, std::string> read_verified_events(db::Transaction& tx,
                                                                const std::weak_ptr<db::DatabaseKernel>& database,
                                                                std::string_view session, std::int64_t from_seq);

}  // namespace morvane::journal
