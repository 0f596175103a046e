#include "journal/detail/verified_events.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "db/connection.hpp"

namespace morvane::journal {
namespace {

struct Entry {
  // Weak, so that a new database at a freed address never matches.
  std::weak_ptr<db::DatabaseKernel> database;
  std::string session;
  VerifiedEvents events;
};

// A few sessions run at once; the oldest entry goes first.
constexpr std::size_t kept_sessions = 8;

std::mutex cache_mutex;
std::vector<Entry> cache;

bool same_database(const std::weak_ptr<db::DatabaseKernel>& a, const std::weak_ptr<db::DatabaseKernel>& b) {
  return !a.expired() && !b.expired() && !a.owner_before(b) && !b.owner_before(a);
}

std::optional<VerifiedEvents> kept_from(const std::weak_ptr<db::DatabaseKernel>& database, std::string_view session,
                                        std::int64_t from_seq) {
  std::lock_guard lock(cache_mutex);
  const auto found = std::ranges::find_if(
      cache, [&](const Entry& entry) { return entry.session == session && same_database(entry.database, database); });
  if (found == cache.end() || found->events.from_seq > from_seq) return std::nullopt;
  VerifiedEvents kept{from_seq, found->events.through_seq, {}};
  const auto first = std::ranges::lower_bound(found->events.events, from_seq, {}, &ReplayedEvent::seq);
  kept.events.assign(first, found->events.events.end());
  return kept;
}

void keep(const std::weak_ptr<db::DatabaseKernel>& database, std::string_view session, VerifiedEvents events) {
  std::lock_guard lock(cache_mutex);
  std::erase_if(cache, [&](const Entry& entry) {
    return entry.database.expired() || (entry.session == session && same_database(entry.database, database));
  });
  if (cache.size() >= kept_sessions) cache.erase(cache.begin());
  cache.push_back(Entry{database, std::string(session), std::move(events)});
}

}  // namespace

std::expected<VerifiedEvents, std::string> read_verified_events(db::Transaction& tx,
                                                                const std::weak_ptr<db::DatabaseKernel>& database,
                                                                std::string_view session, std::int64_t from_seq) {
  auto last = journal_last_seq(tx, session);
  if (!last) return std::unexpected(std::move(last.error()));
  std::optional<VerifiedEvents> kept = kept_from(database, session, from_seq);
  // A session that lost rows is not the one whose events were kept.
  if (kept && kept->through_seq > *last) kept.reset();
  VerifiedEvents verified = kept ? std::move(*kept) : VerifiedEvents{from_seq, from_seq - 1, {}};
  auto added = journal_replay_events(tx, session, std::max(from_seq, verified.through_seq + 1));
  if (!added) return std::unexpected(std::move(added.error()));
  verified.events.insert(verified.events.end(), std::make_move_iterator(added->begin()),
                         std::make_move_iterator(added->end()));
  verified.through_seq = *last;
  if (!database.expired()) keep(database, session, verified);
  return verified;
}

}  // namespace morvane::journal
