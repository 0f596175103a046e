/*
 * Runs single database jobs by hand through run_job, on the test's own thread, and checks what
 * each one leaves in the shared counters, the reply slot and the record of active operations. A
 * bench holds one real connection and one block of counters; a test builds a job on them, sets the
 * queued count to one, runs the job and reads a snapshot. The count has to be set first, since a
 * job takes itself off the queue when it runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/detail/kernel_job.hpp"
#include "kernel_fixture.hpp"

namespace morvane::db::testing {
namespace {

using ::testing::StartsWith;
using VoidResult = std::expected<void, std::string>;

// The connection's file lies in the folder, so the folder is declared first: it is made before the
// connection opens and removed after it has closed.
struct JobBench {
  TempFolder folder;
  Connection connection = *Connection::open(folder.path() / "jobs.sqlite");
  std::shared_ptr<detail::KernelCounters> counters = std::make_shared<detail::KernelCounters>();

  template <class F>
  detail::JobPtr make_job(DbAccess access, std::uint64_t kernel_id, F closure,
                          std::shared_ptr<detail::ReplySlot<std::monostate>> slot) {
    // The header takes a bare pointer to the counters, so the bench must outlive the job. The
    // fixed call site shows up again as job.cpp:10:4 in the refusal text of a later test.
    detail::JobHeader header{access, OperationContext{"corr-job", "test.job"}, CallerLocation{"job.cpp", 10, 4},
                             detail::Clock::now(), counters.get(), kernel_id};
    return detail::JobPtr(new detail::ClosureJob<void, F>(std::move(header), std::move(closure), std::move(slot)));
  }
};

TEST(KernelJobTest, JobWhoseCallerLeftIsSkippedButItsWaitCounts) {
  for (DbAccess access : {DbAccess::Read, DbAccess::Write}) {
    SCOPED_TRACE(access_name(access));
    JobBench bench;
    bool ran = false;
    auto slot = std::make_shared<detail::ReplySlot<std::monostate>>();
    auto job = bench.make_job(access, 1, [&](Transaction&) -> VoidResult {
      ran = true;
      return {};
    }, slot);
    // Moving the enqueue time back 3 ms gives a queue wait of at least 3000 us without a sleep.
    job->header().enqueued = detail::Clock::now() - std::chrono::milliseconds(3);
    // One job counts as queued. The receiver is then made and dropped in one line, so nobody waits
    // for the reply when the job starts.
    bench.counters->queued(access == DbAccess::Read) = 1;
    { detail::ReplyReceiver<std::monostate> gone(slot); }

    detail::run_job(std::move(job), bench.connection);
    auto stats = bench.counters->snapshot();
    EXPECT_FALSE(ran);
    EXPECT_EQ(stats.queued_reads + stats.queued_writes, 0u);
    EXPECT_EQ(stats.reads + stats.writes + stats.rollbacks, 0u);
    EXPECT_GE(stats.max_queue_wait_us, 3000u);
    EXPECT_FALSE(bench.connection.in_transaction());
  }
}

TEST(KernelJobTest, WriteRefusedAtJobStartCountsAsRollback) {
  JobBench bench;
  const std::uint64_t kernel_id = 4242;
  // Marks this thread as already inside a read on the same kernel id, which makes the job's own
  // start fail. The entry must be popped again on this thread.
  ASSERT_TRUE(detail::push_active_operation(kernel_id, DbAccess::Read, OperationContext{"outer", "test.outer"},
                                            CallerLocation{"outer.cpp", 1, 2})
                  .has_value());
  bool ran = false;
  auto slot = std::make_shared<detail::ReplySlot<std::monostate>>();
  detail::ReplyReceiver<std::monostate> receiver(slot);
  bench.counters->queued(false) = 1;
  detail::run_job(bench.make_job(DbAccess::Write, kernel_id, [&](Transaction&) -> VoidResult {
                    ran = true;
                    return {};
                  }, slot),
                  bench.connection);
  detail::pop_active_operation();

  auto reply = slot->wait();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(to_text(reply->error()),
            "Database operation 'test.job' failed: direct same-thread Read lease reentry from job.cpp:10:4 while Read "
            "operation 'test.outer' from outer.cpp:1:2 is active (kind=ReentrantLease, retryable=false, "
            "correlation_id=corr-job, caller=job.cpp:10:4)");
  EXPECT_FALSE(ran);
  auto stats = bench.counters->snapshot();
  // The closure never ran, yet the refused job counts once as a write and once as a rollback.
  EXPECT_EQ(stats.writes, 1u);
  EXPECT_EQ(stats.rollbacks, 1u);
  EXPECT_FALSE(stats.active_write);
  EXPECT_FALSE(detail::find_active_operation(kernel_id).has_value());
}

TEST(KernelJobTest, ReadsAreListedInFlightWhileTheyRun) {
  JobBench bench;
  auto slot = std::make_shared<detail::ReplySlot<std::monostate>>();
  detail::ReplyReceiver<std::monostate> receiver(slot);
  KernelStats during;
  bench.counters->queued(true) = 1;
  detail::run_job(bench.make_job(DbAccess::Read, 7, [&](Transaction&) -> VoidResult {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    // Taken inside the closure after a 2 ms sleep, so the read is still active and
                    // is at least 2000 us old.
                    during = bench.counters->snapshot();
                    return {};
                  }, slot),
                  bench.connection);
  EXPECT_EQ(during.active_reads, 1u);
  EXPECT_GE(during.oldest_active_read_us, 2000u);
  auto after = bench.counters->snapshot();
  EXPECT_EQ(after.active_reads, 0u);
  EXPECT_EQ(after.oldest_active_read_us, 0u);
  EXPECT_EQ(after.reads, 1u);
  EXPECT_GE(after.max_lease_us, 2000u);
}

}  // namespace
}  // namespace morvane::db::testing
