/*
 * Moves trigger events through their dispatch states with guarded SQL updates, each public
 * function doing its database work in one db_write call. A claim first settles lapsed leases, then
 * walks the due queued events page by page until one is claimed or the queue is used up. The
 * claimed event is later marked dispatched and finished, and each update names the status it
 * expects, so the number of changed rows tells whether the step applied. The slot row in
 * process_dispatch_slots is what holds back a second "queue" or "skip" event of the same process
 * between claim and finish.
 */
#include "triggers/dispatch_claims.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::triggers {
namespace {

using Claim = std::optional<ClaimedTriggerEvent>;

// One due event with the policy found for it. available_at, created_at and id together are also
// the position from which the next page goes on.
struct ClaimCandidate {
  std::string id;
  std::optional<std::string> binding_id;
  std::string process_id;
  std::optional<std::string> process_version;
  // Empty when the select found no enabled binding for the event.
  std::optional<std::string> policy;
  std::int64_t available_at = 0;
  std::string created_at;
};

// The policy of the event's own binding, or, for an event that lost its
// binding, of the trigger's first enabled binding to the same process.
constexpr const char* kCandidateSelect =
    "SELECT e.id, e.binding_id, e.process_id, e.process_version, "
    "(SELECT b.concurrency_policy FROM process_trigger_bindings b WHERE b.enabled = 1 AND "
    "((e.binding_id IS NOT NULL AND b.id = e.binding_id) OR "
    "(e.binding_id IS NULL AND b.trigger_id = e.trigger_id AND b.process_id = e.process_id)) "
    "ORDER BY b.id LIMIT 1), e.available_at, e.created_at FROM trigger_events e "
    "WHERE e.status = 'queued' AND e.available_at <= ?1 AND e.process_id IS NOT NULL";

// Columns are read by position, so the indexes must follow the column order of kCandidateSelect.
std::expected<ClaimCandidate, std::string> map_claim_candidate(const db::Statement& row) {
  db::RowColumns columns(row);
  ClaimCandidate candidate;
  candidate.id = columns.text(0);
  candidate.binding_id = columns.optional_text(1);
  candidate.process_id = columns.text(2);
  candidate.process_version = columns.optional_text(3);
  candidate.policy = columns.optional_text(4);
  candidate.available_at = columns.int64(5);
  candidate.created_at = columns.text(6);
  return columns.finish(std::move(candidate));
}

// One page of candidates in claim order, after `last` when given.
std::expected<std::vector<ClaimCandidate>, std::string> claim_candidates(db::Transaction& tx, std::int64_t now,
                                                                         const ClaimCandidate* last) {
  // The id as last key makes the order total. The condition for the next page compares the same
  // three columns in the same order; if the two differed, pages could repeat or miss events.
  constexpr const char* kOrder = " ORDER BY e.available_at, e.created_at, e.id LIMIT ?2";
  if (!last) return tx.query_rows(std::string(kCandidateSelect) + kOrder, map_claim_candidate, now, kClaimCandidatePage);
  // The tuples compare from left to right: after (100, "t1", "b") comes (100, "t1", "c"), but not
  // (100, "t1", "a"). A position by key also stays right when the walk has just skipped events of
  // the page before, where an offset would step over rows.
  return tx.query_rows(std::string(kCandidateSelect) + " AND (e.available_at, e.created_at, e.id) > (?3, ?4, ?5)" + kOrder,
                       map_claim_candidate, now, kClaimCandidatePage, last->available_at, last->created_at, last->id);
}

// The order of the three statements matters. Claims that have a run leave 'claimed' first, so the
// next two touch only claims without one, and a repaired event keeps its slot while its run goes
// on.
std::expected<void, std::string> resolve_lapsed_claims(db::Transaction& tx, std::int64_t now) {
  // A run exists: the dispatch happened, only its mark was lost.
  auto repaired = tx.run(
      "UPDATE trigger_events SET status = 'dispatched', "
      "process_run_id = (SELECT r.id FROM process_runs r WHERE r.trigger_event_id = trigger_events.id LIMIT 1), "
      "dispatched_at = COALESCE(dispatched_at, created_at), claim_owner = NULL, claim_expires_at = NULL "
      "WHERE status = 'claimed' AND claim_expires_at <= ?1 "
      "AND EXISTS (SELECT 1 FROM process_runs r WHERE r.trigger_event_id = trigger_events.id)",
      now);
  if (!repaired) return repaired;
  // Must come before the requeue, because it finds the slots through events that are still
  // 'claimed'.
  auto freed = tx.run(
      "DELETE FROM process_dispatch_slots WHERE trigger_event_id IN "
      "(SELECT id FROM trigger_events WHERE status = 'claimed' AND claim_expires_at <= ?1)",
      now);
  if (!freed) return freed;
  // attempt is left as it is, so an event whose attempt 1 lapsed becomes attempt 2 when it is
  // claimed again.
  return tx.run(
      "UPDATE trigger_events SET status = 'queued', claim_owner = NULL, claim_expires_at = NULL "
      "WHERE status = 'claimed' AND claim_expires_at <= ?1",
      now);
}

// What one candidate came to.
enum class CandidateOutcome { Claimed, PassedOver };

// Applies the policies to candidates one at a time within one transaction and holds the claim once
// it is made. It keeps references to the transaction and the worker id, so it must not outlive
// either.
class ClaimWalk {
 public:
  ClaimWalk(db::Transaction& tx, const std::string& worker_id, std::int64_t now, std::int64_t lease_end)
      : tx_(tx), worker_id_(worker_id), now_(now), lease_end_(lease_end) {}

  // Decides what becomes of one candidate. "concurrent" goes straight to the claim; "queue" and
  // "skip" need a process with no active run and must then win its dispatch slot. An error from
  // here ends the whole walk, while PassedOver lets it go on.
  std::expected<CandidateOutcome, std::string> consider(const ClaimCandidate& candidate) {
    if (!candidate.policy) return skip(candidate, kBindingGoneOrDisabled);
    const std::string& policy = *candidate.policy;
    if (policy == "concurrent") return claim(candidate, false);
    if (policy != "queue" && policy != "skip")
      return std::unexpected(fmt::format(fmt::runtime(kUnsupportedEventPolicy), candidate.id, policy));
    // A run waiting at a gate or for an approval counts as active too, so it holds back "queue"
    // and "skip" events just as a running one does.
    auto active = tx_.query_one(
        "SELECT EXISTS (SELECT 1 FROM process_runs WHERE process_id = ?1 AND status IN ('running', "
        "'waiting_manual_gate', 'waiting_capability_approval'))",
        [](const db::Statement& row) { return db::int64_column(row, 0); }, candidate.process_id);
    if (!active) return std::unexpected(std::move(active.error()));
    if (*active != 0) return busy(candidate, policy, kProcessHasActiveRun);
    // The slot covers the time between a claim and the appearance of its run, which the check
    // above cannot see. It is taken before the event is claimed, so claim() has to give it back if
    // the event turns out to be gone.
    auto slot = tx_.run(
        "INSERT OR IGNORE INTO process_dispatch_slots (process_id, trigger_event_id, claimed_at, lease_expires_at) "
        "VALUES (?1, ?2, ?3, ?4)",
        candidate.process_id, candidate.id, now_, lease_end_);
    if (!slot) return std::unexpected(std::move(slot.error()));
    // An ignored insert changes no row, which is read as the slot being held already.
    if (tx_.changes() == 0) return busy(candidate, policy, kProcessOwnsDispatchSlot);
    return claim(candidate, true);
  }

  // Moves the claim out, so it is meant to be called once, after consider returned Claimed.
  Claim take_claim() { return std::move(claimed_); }

 private:
  // Under "skip" a busy process ends the event for good with the reason as its error. Under
  // "queue" the event is left untouched and is looked at again by a later call.
  std::expected<CandidateOutcome, std::string> busy(const ClaimCandidate& candidate, const std::string& policy,
                                                    const char* reason) {
    if (policy == "skip") return skip(candidate, reason);
    return CandidateOutcome::PassedOver;
  }

  std::expected<CandidateOutcome, std::string> skip(const ClaimCandidate& candidate, const char* reason) {
    // The timestamp text is made at the first skip and reused, so all events skipped in one walk
    // carry the same finished_at and a walk without skips formats nothing.
    if (!now_text_) {
      auto text = format_utc_timestamp(now_, 0);
      if (!text) return std::unexpected(std::move(text.error()));
      now_text_ = std::move(*text);
    }
    auto skipped = tx_.run(
        "UPDATE trigger_events SET status = 'skipped', error = ?1, finished_at = ?2 WHERE id = ?3 AND status = "
        "'queued'",
        reason, *now_text_, candidate.id);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    return CandidateOutcome::PassedOver;
  }

  // Takes the event for the worker if it is still queued. holds_slot says whether consider has
  // just inserted a slot for it.
  std::expected<CandidateOutcome, std::string> claim(const ClaimCandidate& candidate, bool holds_slot) {
    auto claimed = tx_.run(
        "UPDATE trigger_events SET status = 'claimed', claim_owner = ?1, claim_expires_at = ?2, attempt = attempt + 1 "
        "WHERE id = ?3 AND status = 'queued'",
        worker_id_, lease_end_, candidate.id);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    // The count belongs to the statement run last, so it must be read before anything else is run
    // on the transaction.
    if (tx_.changes() == 0) {
      // No longer queued: the slot taken for it is given back.
      if (holds_slot) {
        auto freed = tx_.run("DELETE FROM process_dispatch_slots WHERE trigger_event_id = ?1", candidate.id);
        if (!freed) return std::unexpected(std::move(freed.error()));
      }
      return CandidateOutcome::PassedOver;
    }
    // The new number was computed inside the update, so it is read back instead of being derived
    // here.
    auto attempt = tx_.query_one("SELECT attempt FROM trigger_events WHERE id = ?1",
                                 [](const db::Statement& row) { return db::int64_column(row, 0); }, candidate.id);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    claimed_ = ClaimedTriggerEvent{.id = candidate.id,
                                   .process_id = candidate.process_id,
                                   .binding_id = candidate.binding_id,
                                   .process_version = candidate.process_version,
                                   .attempt = static_cast<std::uint32_t>(*attempt),
                                   .claim_expires_at = lease_end_};
    return CandidateOutcome::Claimed;
  }

  db::Transaction& tx_;
  const std::string& worker_id_;
  std::int64_t now_;
  std::int64_t lease_end_;
  // Empty until the first skip.
  std::optional<std::string> now_text_;
  Claim claimed_;
};

}  // namespace

// Checks its input before opening a transaction, then claims at most one event. An empty optional
// means that no due event could be claimed; it is not an error.
std::expected<Claim, std::string> claim_trigger_event(const db::DbHandle& db, const std::string& worker_id,
                                                      std::int64_t now, std::int64_t lease_seconds) {
  if (trim_unicode_whitespace(worker_id).empty()) return std::unexpected(std::string(kWorkerIdEmpty));
  if (lease_seconds <= 0) return std::unexpected(std::string(kLeaseNotPositive));
  std::int64_t lease_end = 0;
  // With now 100 and a lease of 30 the claim ends at 130, and a call at 130 already treats it as
  // lapsed. A sum too large for the type becomes its maximum.
  if (__builtin_add_overflow(now, lease_seconds, &lease_end)) lease_end = std::numeric_limits<std::int64_t>::max();
  return db::db_write(db, kOpDispatchClaim, worker_id,
                      [worker_id, now, lease_end](db::Transaction& tx) -> std::expected<Claim, std::string> {
                        if (auto resolved = resolve_lapsed_claims(tx, now); !resolved)
                          return std::unexpected(std::move(resolved.error()));
                        ClaimWalk walk(tx, worker_id, now, lease_end);
                        // Page after page, so that a long queue of one busy
                        // process cannot hide the events of idle ones.
                        std::optional<ClaimCandidate> last;
                        // With 600 due events of one busy "queue" process the pages hold 256, 256
                        // and 88, and the short third page ends the walk.
                        for (;;) {
                          auto page = claim_candidates(tx, now, last ? &*last : nullptr);
                          if (!page) return std::unexpected(std::move(page.error()));
                          for (const auto& candidate : *page) {
                            auto outcome = walk.consider(candidate);
                            if (!outcome) return std::unexpected(std::move(outcome.error()));
                            if (*outcome == CandidateOutcome::Claimed) return walk.take_claim();
                          }
                          // A full page may be the last one, in which case one more query returns
                          // an empty page and ends here. This return also guarantees that back()
                          // below is never called on an empty page.
                          if (static_cast<std::int64_t>(page->size()) < kClaimCandidatePage) return Claim();
                          last = std::move(page->back());
                        }
                      });
}

// Records the run on an event that this worker still holds. The slot stays in place, since it is
// freed when the event ends.
std::expected<void, std::string> mark_trigger_event_dispatched(const db::DbHandle& db, const std::string& event_id,
                                                               const std::string& worker_id,
                                                               const std::string& process_run_id,
                                                               const std::string& dispatched_at) {
  return db::db_write(
      db, kOpDispatchMarkDispatched, event_id,
      [event_id, worker_id, process_run_id, dispatched_at](db::Transaction& tx) -> std::expected<void, std::string> {
        // The owner is part of the condition, so a worker whose lapsed claim has passed to another
        // cannot mark the event.
        auto marked = tx.run(
            "UPDATE trigger_events SET status = 'dispatched', process_run_id = ?1, dispatched_at = ?2, "
            "claim_expires_at = NULL WHERE id = ?3 AND status = 'claimed' AND claim_owner = ?4",
            process_run_id, dispatched_at, event_id, worker_id);
        if (!marked) return marked;
        if (tx.changes() == 1) return {};
        // The run can end before its dispatch is marked, and the event then already has a final
        // status. That counts as success only if the event names this very run.
        auto ended = tx.query_one(
            "SELECT EXISTS (SELECT 1 FROM trigger_events WHERE id = ?1 AND process_run_id = ?2 AND status IN "
            "('succeeded', 'failed', 'cancelled'))",
            [](const db::Statement& row) { return db::int64_column(row, 0); }, event_id, process_run_id);
        if (!ended) return std::unexpected(std::move(ended.error()));
        if (*ended != 0) return {};
        return std::unexpected(fmt::format(fmt::runtime(kEventNotClaimedByWorker), event_id, worker_id));
      });
}

// Gives a claimed or dispatched event its final status and clears its lease, then deletes its slot
// in the same transaction.
std::expected<void, std::string> finish_trigger_event(const db::DbHandle& db, const std::string& event_id,
                                                      const std::string& status, const std::optional<std::string>& error,
                                                      const std::string& finished_at) {
  // Refused before the database is touched, so a status such as "queued" cannot bring an event
  // back this way.
  if (status != "succeeded" && status != "failed" && status != "cancelled" && status != "skipped")
    return std::unexpected(fmt::format(fmt::runtime(kInvalidTerminalStatus), status));
  return db::db_write(
      db, kOpDispatchFinish, event_id,
      [event_id, status, error, finished_at](db::Transaction& tx) -> std::expected<void, std::string> {
        auto finished = tx.run(
            "UPDATE trigger_events SET status = ?1, error = ?2, finished_at = ?3, claim_owner = NULL, "
            "claim_expires_at = NULL WHERE id = ?4 AND status IN ('claimed', 'dispatched')",
            status, error, finished_at, event_id);
        if (!finished) return finished;
        // A second finish finds the event in a final status, changes no row and fails here.
        if (tx.changes() != 1) return std::unexpected(fmt::format(fmt::runtime(kEventNotFinishable), event_id));
        // A "concurrent" event took no slot; the delete then simply removes nothing.
        return tx.run("DELETE FROM process_dispatch_slots WHERE trigger_event_id = ?1", event_id);
      });
}

}  // namespace morvane::triggers
