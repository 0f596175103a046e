/*
 * Commits a batch of queued writes in one transaction while letting a single job fail without the
 * rest. Each job that take_job accepts runs inside a savepoint, and its outcome waits in a Member
 * until the shared transaction is settled; only then are the callers answered. If the transaction
 * cannot be begun, or ends before all jobs had their turn, those that have not run go through
 * run_taken_job one by one.
 */
#include "db/detail/write_group.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace morvane::db::detail {

namespace {

constexpr std::string_view kSavepoint = "SAVEPOINT kernel_job";
constexpr std::string_view kRelease = "RELEASE kernel_job";
constexpr std::string_view kRollbackTo = "ROLLBACK TO kernel_job";

struct Member {
  KernelJob* job = nullptr;
  std::optional<DbError> error;
};

// Undoes a failed member's savepoint; false when that did not work and the
// transaction's state is no longer known.
bool undo_member(Connection& connection) {
  // ROLLBACK TO undoes the changes but leaves the savepoint itself in place, so RELEASE has to
  // follow to remove it.
  return connection.run_cached(kRollbackTo).has_value() && connection.run_cached(kRelease).has_value();
}

// Runs one member inside its savepoint. False when the group's transaction
// is gone with it (SQLite rolls a transaction back on some failures).
bool run_member(Member& member, Connection& connection, KernelCounters& counters) {
  JobHeader& header = member.job->header();
  const auto start = Clock::now();
  counters.start_job(kWriterSlot, start);
  bool open = true;
  if (auto pushed = push_active_operation(header.kernel_id, header.access, header.context, header.caller); !pushed) {
    member.error = std::move(pushed.error());
  } else {
    if (auto saved = connection.run_cached(kSavepoint); !saved) {
      member.error = classify_sqlite_error(header.context, std::move(saved.error()));
    } else {
      member.error = call_closure(*member.job, connection);
      // Asked before any further savepoint statement: when SQLite has rolled the whole transaction
      // back, the savepoint went with it, and RELEASE or ROLLBACK TO would only fail.
      if (!connection.in_transaction()) {
        open = false;
      } else if (member.error) {
        open = undo_member(connection);
      } else if (auto released = connection.run_cached(kRelease); !released) {
        member.error = classify_sqlite_error(header.context, std::move(released.error()));
        open = undo_member(connection);
      }
      // The closure may have succeeded and only RELEASE failed, so a value it stored must not stay
      // beside the error.
      if (member.error) member.job->discard_value();
    }
    pop_active_operation();
  }
  if (member.error) counters.rollbacks.fetch_add(1);
  counters.finish_job(kWriterSlot, Clock::now() - start);
  return open;
}

// What a member that had run is told when the transaction it shared ended
// without a commit.
DbError undone_error(const Member& member, const DbError& cause) {
  // An Application error belongs to the job whose closure reported it, so the others see Internal;
  // other kinds keep their meaning and pass through.
  const DbErrorKind kind = cause.kind == DbErrorKind::Application ? DbErrorKind::Internal : cause.kind;
  DbError error = db_error(kind, member.job->header().context,
                           "the write was undone with the transaction it shared: " + cause.message);
  error.sqlite_primary = cause.sqlite_primary;
  error.sqlite_extended = cause.sqlite_extended;
  return error;
}

void answer(Member& member) {
  if (member.error) {
    member.job->reply_error(std::move(*member.error));
  } else {
    member.job->reply_value();
  }
}

}  // namespace

void run_write_group(std::vector<JobPtr> jobs, Connection& connection) {
  std::erase_if(jobs, [](JobPtr& job) { return !take_job(*job, kWriterSlot); });
  if (jobs.empty()) return;
  auto run_alone = [&](std::size_t from) {
    for (std::size_t i = from; i < jobs.size(); ++i) run_taken_job(*jobs[i], connection, kWriterSlot);
  };
  if (jobs.size() == 1) return run_alone(0);

  KernelCounters& counters = *jobs.front()->header().counters;
  // There is one commit for the group, so the strictest member decides: a single Synced job among
  // ten makes all ten commit as Synced.
  const bool synced = std::ranges::any_of(
      jobs, [](const JobPtr& job) { return job->header().context.durability == Durability::Synced; });
  if (!set_commit_level(connection, synced ? Durability::Synced : Durability::Deferred)) return run_alone(0);
  if (!connection.run_cached("BEGIN IMMEDIATE")) return run_alone(0);

  std::vector<Member> members;
  members.reserve(jobs.size());
  for (JobPtr& job : jobs) members.push_back(Member{job.get(), std::nullopt});

  std::optional<DbError> cause;
  std::size_t ran = 0;
  while (ran < members.size()) {
    Member& member = members[ran++];
    if (run_member(member, connection, counters)) continue;
    // The transaction went with this member: the ones before it are undone
    // too, the ones after it run on their own.
    cause = member.error ? *member.error
                         : db_error(DbErrorKind::Internal, member.job->header().context, "the transaction ended early");
    break;
  }
  if (!cause) {
    if (auto committed = connection.run_cached("COMMIT"); !committed) {
      rollback_if_open(connection);
      cause = classify_sqlite_error(members.front().job->header().context, std::move(committed.error()));
    }
  }
  // With five jobs where the third ends the transaction, ran is 3: the first two get the undone
  // error, the third keeps its own if it has one, and the last two run alone below. Members that
  // already failed are skipped, so their rollback is not counted twice.
  for (std::size_t i = 0; cause && i < ran; ++i) {
    Member& member = members[i];
    if (member.error) continue;
    member.job->discard_value();
    member.error = undone_error(member, *cause);
    counters.rollbacks.fetch_add(1);
  }
  for (std::size_t i = 0; i < ran; ++i) answer(members[i]);
  run_alone(ran);
}

}  // namespace morvane::db::detail
