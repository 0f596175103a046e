#include "journal/detail/verified_events.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "db/connection.hpp"
#include "journal/detail/session_memo.hpp"

namespace morvane::journal {
namespace {

// The session's events from `from_seq` through `through_seq`.
struct KeptEvents {
  std::int64_t from_seq = 0;
  std::int64_t through_seq = 0;
  std::shared_ptr<std::vector<ReplayedEvent>> events;
  // Their media items together.
  std::uint64_t media_count = 0;
};

std::uint64_t media_of(std::span<const ReplayedEvent> events) {
  std::uint64_t total = 0;
  for (const ReplayedEvent& event : events) total += event.media_count;
  return total;
}

SessionMemo<KeptEvents> kept_events;

// What is kept for the session when it reaches back to `from_seq` and no
// further than `last_seq`.
std::optional<KeptEvents> kept_from(const std::weak_ptr<db::DatabaseKernel>& database, std::string_view session,
                                    std::int64_t from_seq, std::int64_t last_seq) {
  auto found = kept_events.find(database, session);
  // A session that lost rows is not the one whose events were kept.
  if (!found || !found->events || found->from_seq > from_seq || found->through_seq > last_seq) return std::nullopt;
  return found;
}

// The kept events followed by `added`: appended in place while no read holds
// them, else into a copy, so that what a read holds never changes.
std::shared_ptr<std::vector<ReplayedEvent>> extended(std::shared_ptr<std::vector<ReplayedEvent>> events,
                                                     std::vector<ReplayedEvent> added) {
  if (added.empty()) return events;
  if (events.use_count() != 1) {
    events = std::make_shared<std::vector<ReplayedEvent>>(*events);
  } else {
    // The last reader's release happens before this write.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  events->insert(events->end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return events;
}

}  // namespace

std::expected<VerifiedEvents, std::string> read_verified_events(db::Transaction& tx,
                                                                const std::weak_ptr<db::DatabaseKernel>& database,
                                                                std::string_view session, std::int64_t from_seq) {
  auto last = journal_last_seq(tx, session);
  if (!last) return std::unexpected(std::move(last.error()));
  std::optional<KeptEvents> kept = kept_from(database, session, from_seq, *last);
  KeptEvents entry =
      kept ? std::move(*kept) : KeptEvents{from_seq, from_seq - 1, std::make_shared<std::vector<ReplayedEvent>>(), 0};
  kept.reset();
  auto added = journal_replay_events(tx, session, std::max(from_seq, entry.through_seq + 1));
  if (!added) return std::unexpected(std::move(added.error()));
  // The memo lets go of the events while they grow, so that no copy is needed.
  kept_events.change(database, session, [&](KeptEvents& held) {
    if (held.events == entry.events) held.events.reset();
  });
  entry.media_count += media_of(*added);
  entry.events = extended(std::move(entry.events), std::move(*added));
  entry.through_seq = *last;
  VerifiedEvents verified{*last, entry.events, {}, 0};
  const auto first = std::ranges::lower_bound(*entry.events, from_seq, {}, &ReplayedEvent::seq);
  verified.events = std::span<const ReplayedEvent>(first, entry.events->end());
  verified.media_count = entry.media_count - media_of(std::span<const ReplayedEvent>(entry.events->begin(), first));
  kept_events.keep(database, session, std::move(entry));
  return verified;
}

}  // namespace morvane::journal
