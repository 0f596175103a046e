/*
 * Drives the awaitable database calls from an io_context thread on which blocking is forbidden,
 * and waits for their results on the test thread through futures. The tests follow a job from
 * admission through the queue to a worker and back: results and rollbacks, refused reentry,
 * shutdown, a full writer queue, many readers at once, and workers started on demand. Where timing
 * matters they poll the kernel's counters or meet inside the callbacks, so that the state under
 * test is reached before it is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "kernel_fixture.hpp"
#include "utils/async/io_thread.hpp"

namespace morvane::db::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using VoidResult = std::expected<void, std::string>;

// One io_context thread marked as such, so any blocking call on it aborts.
class IoThread {
 public:
  // The work guard keeps run() from returning while nothing has been spawned yet. The thread
  // starts in the body, once the context and the guard exist.
  IoThread() : work_(boost::asio::make_work_guard(context_)) {
    thread_ = std::thread([this] {
      // The mark belongs to the thread, so it has to be set here and not in the constructor, which
      // runs on the test's thread.
      async::IoThreadScope scope;
      context_.run();
    });
  }
  // stop() makes run() return even with coroutines still waiting. The join comes before the
  // members are destroyed, so the thread never uses a dead context.
  ~IoThread() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  boost::asio::io_context& context() { return context_; }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> awaitable) {
    // Shared between this call and the coroutine, which finishes on the io thread after spawn has
    // returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The lambda is handed over uncalled, so co_spawn keeps it alive with its captures while the
    // coroutine runs. Calling it here would leave the coroutine pointing at captures that are
    // already gone.
    boost::asio::co_spawn(
        context_,
        [promise, awaitable = std::move(awaitable)]() mutable -> boost::asio::awaitable<void> {
          promise->set_value(co_await std::move(awaitable));
        },
        boost::asio::detached);
    return future;
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <class T>
T get_within(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The limit turns a lost completion into a reported failure. There is no T to return then, and
  // abort ends the process without joining a thread that might never finish.
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no result within the limit";
    std::abort();
  }
  return future.get();
}

class DbFacadeAsyncTest : public KernelTest {};

TEST_F(DbFacadeAsyncTest, AwaitableFormsRunOnTheKernelWithoutBlockingTheIoThread) {
  IoThread io;
  auto written = io.spawn(db_write_async(handle(), "test.items.insert", "async-1",
                                         [](Transaction& tx) { return insert_item(tx, "from-async"); }));
  auto written_result = get_within(written);
  ASSERT_TRUE(written_result.has_value()) << written_result.error();

  auto read = io.spawn(db_read_async(handle(), "test.items.name", "async-2",
                                     [](Transaction& tx) -> std::expected<std::string, std::string> {
                                       // A failed query carries a SqliteError while the callback's
                                       // error type is a string, so only the message is passed on.
                                       auto name = tx.query_text("SELECT name FROM items");
                                       if (!name) return std::unexpected(name.error().message);
                                       return *name;
                                     }));
  auto name = get_within(read);
  ASSERT_TRUE(name.has_value()) << name.error();
  EXPECT_EQ(*name, "from-async");

  // The insert happens before the callback reports its error, so the count below shows that an
  // error rolls the transaction back.
  auto failed = io.spawn(db_write_async(handle(), "test.fail", "async-3", [](Transaction& tx) -> VoidResult {
    (void)insert_item(tx, "rolled-back");
    return std::unexpected("resource.not_found: no such thing");
  }));
  // The callback's own text comes back unchanged, without the operation and kind that other
  // failures carry.
  EXPECT_EQ(get_within(failed).error(), "resource.not_found: no such thing");
  EXPECT_EQ(count_items(), 1);
}

TEST_F(DbFacadeAsyncTest, AwaitableFormsRefuseSameThreadReentryAndStoppedKernels) {
  // The callback runs on a worker that holds a read lease, and from inside it asks for a write.
  // The refusal becomes the callback's own error and so reaches the outer caller unaltered, which
  // is why the checked text names 'test.inner'.
  auto outer = db_read(handle(), "test.outer", "corr-outer", [&](Transaction&) -> VoidResult {
    // The refusal is decided before anything is awaited, so a private loop
    // on this worker thread finishes at once.
    boost::asio::io_context local;
    // Stays empty if the coroutine never completes, which the check after the loop tells apart
    // from a refusal.
    std::optional<VoidResult> inner;
    boost::asio::co_spawn(
        local,
        [&]() -> boost::asio::awaitable<void> {
          inner = co_await db_write_async(handle(), "test.inner", "corr-inner", [](Transaction&) -> VoidResult { return {}; });
        },
        boost::asio::detached);
    local.run();
    if (!inner || inner->has_value()) return std::unexpected("inner call was not refused");
    return std::unexpected(inner->error());
  });
  ASSERT_FALSE(outer.has_value());
  // The inner call is a write; the Read lease in the text is the one the outer operation already
  // holds.
  EXPECT_THAT(outer.error(), StartsWith("Database operation 'test.inner' failed: direct same-thread Read lease reentry"));
  EXPECT_THAT(outer.error(), HasSubstr("while Read operation 'test.outer' from "));

  ASSERT_TRUE(shutdown_storage(handle()).has_value());
  IoThread io;
  // Through the handle a stopped kernel looks like one that was never started.
  auto through_handle = io.spawn(db_read_async(handle(), "test.late", "x", [](Transaction&) -> VoidResult { return {}; }));
  EXPECT_EQ(get_within(through_handle).error(), "Database storage kernel has not been started.");

  // kernel_ still refers to the kernel after shutdown, so this call gets past the handle and meets
  // the refusal of the kernel itself. It yields a DbError with kind and caller instead of a
  // string.
  auto through_kernel = io.spawn(submit_read_async(kernel_, OperationContext{"late", "test.late"},
                                                   [](Transaction&) -> VoidResult { return {}; },
                                                   CallerLocation{"late.cpp", 1, 1}));
  auto refused = get_within(through_kernel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_text(refused.error()),
            "Database operation 'test.late' failed: database kernel is shutting down (kind=WorkerUnavailable, "
            "retryable=true, correlation_id=late, caller=late.cpp:1:1)");
}

// Takes about 5 s: the admission limit itself.
TEST_F(DbFacadeAsyncTest, FullWriterQueueTimesOutAdmissionAfterTheLimit) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  auto hold = [&](Transaction&) -> VoidResult {
    ++runs;
    // Occupies the writer until the test lets go. The count of rounds bounds the wait, so a lost
    // release cannot hold the writer for good.
    for (int i = 0; i < 20000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  };
  std::thread holder([&] { (void)db_write(handle(), "test.hold", "hold", hold); });
  // The holder must be running before the queue is filled, or it would take one of the 64 places
  // itself.
  for (int i = 0; i < 5000 && !kernel_stats(*kernel_).active_write; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  IoThread io;
  std::vector<std::future<VoidResult>> queued;
  auto count = [&](Transaction&) -> VoidResult {
    ++runs;
    return {};
  };
  for (int i = 0; i < 64; ++i) queued.push_back(io.spawn(db_write_async(handle(), "test.queued", "q", count)));
  // Spawning only schedules the calls on the io thread, so the test waits until all 64 have really
  // been queued.
  for (int i = 0; i < 5000 && kernel_stats(*kernel_).queued_writes < 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(kernel_stats(*kernel_).queued_writes, 64u);

  // Started before the blocking call so that both wait during the same five seconds. The blocking
  // form runs on the test thread, as the io thread would abort on it.
  auto extra_async = io.spawn(db_write_async(handle(), "test.flood", "flood-async", count));
  const auto start = std::chrono::steady_clock::now();
  auto blocked = db_write(handle(), "test.flood", "flood-blocking", count);
  const auto waited = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(),
            "Database operation 'test.flood' failed: database queue admission exceeded 5000 ms "
            "(kind=AdmissionTimeout, retryable=true, correlation_id=flood-blocking)");
  // Only a lower bound is checked, since a loaded machine may wake the caller later.
  EXPECT_GE(waited, std::chrono::milliseconds(5000));
  auto async_refused = get_within(extra_async);
  ASSERT_FALSE(async_refused.has_value());
  EXPECT_EQ(async_refused.error(),
            "Database operation 'test.flood' failed: database queue admission exceeded 5000 ms "
            "(kind=AdmissionTimeout, retryable=true, correlation_id=flood-async)");
  // The two calls that timed out took no place in the queue and pushed no other job out.
  EXPECT_EQ(kernel_stats(*kernel_).queued_writes, 64u);

  // The release must come before the join, because the holder's callback waits for it.
  release = true;
  holder.join();
  for (auto& f : queued) EXPECT_TRUE(get_within(f).has_value());
  // 65 is the holder plus the 64 queued jobs. A refused job that ran later after all would raise
  // the count.
  EXPECT_EQ(runs.load(), 65);
  EXPECT_EQ(kernel_stats(*kernel_).queued_writes, 0u);
}

TEST_F(DbFacadeAsyncTest, ManyConcurrentAwaitingReadersAllComplete) {
  IoThread io;
  std::vector<std::future<std::expected<std::int64_t, std::string>>> reads;
  // All 200 are started before any result is collected, from a single io thread: a read that
  // blocked it would abort the process.
  for (int i = 0; i < 200; ++i) {
    reads.push_back(io.spawn(db_read_async(handle(), "test.count", "many",
                                           [](Transaction& tx) -> std::expected<std::int64_t, std::string> {
                                             auto n = tx.query_int64("SELECT count(*) FROM items");
                                             if (!n) return std::unexpected(n.error().message);
                                             return *n;
                                           })));
  }
  for (auto& f : reads) {
    auto value = get_within(f);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(*value, 0);
  }
  EXPECT_EQ(kernel_stats(*kernel_).reads, 200u);
}

// Threads of this process whose system name starts with `prefix`.
int threads_named(const std::string& prefix) {
  int count = 0;
  // Linux lists one directory per thread here. The kernel keeps at most 15 characters of a thread
  // name, so a longer prefix could never match; "mrv-db-reader-" takes 14.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    // A thread that ends during the listing leaves the name empty, so it is not counted.
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.starts_with(prefix)) ++count;
  }
  return count;
}

// The kernel starts no worker with itself. Reads that meet no free reader
// start one more each, up to every reader at once; the first write starts
// the writer; shutdown joins what was started.
TEST_F(DbFacadeAsyncTest, WorkersStartWithTheirFirstJobsUpToEveryReaderAtOnce) {
  EXPECT_EQ(threads_named("mrv-db-"), 0);
  IoThread io;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto meet = [&](Transaction&) -> VoidResult {
    const int now = ++inside;
    // Raises the maximum without losing a higher value from another thread. A failed exchange
    // reloads seen, and the loop ends once seen is at least now: with 2 stored and now at 3 it
    // writes 3, with 4 stored it leaves it.
    for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
    }
    // Each stays until every reader is inside at once, or gives up.
    for (int i = 0; i < 10000 && most.load() < static_cast<int>(kReaderCount); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --inside;
    return {};
  };
  std::vector<std::future<VoidResult>> reads;
  for (unsigned i = 0; i < kReaderCount; ++i) reads.push_back(io.spawn(db_read_async(handle(), "test.meet", "meet", meet)));
  for (auto& read : reads) EXPECT_TRUE(get_within(read).has_value());
  EXPECT_EQ(most.load(), static_cast<int>(kReaderCount));
  // The workers outlive their jobs, so they can still be counted after every read has finished.
  EXPECT_EQ(threads_named("mrv-db-reader-"), static_cast<int>(kReaderCount));
  // Reads alone must not start the writer.
  EXPECT_EQ(threads_named("mrv-db-writer"), 0);

  auto written = io.spawn(db_write_async(handle(), "test.items.insert", "first-write",
                                         [](Transaction& tx) { return insert_item(tx, "first"); }));
  ASSERT_TRUE(get_within(written).has_value());
  EXPECT_EQ(threads_named("mrv-db-writer"), 1);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(shutdown_storage(handle()).has_value());
  (void)::testing::internal::GetCapturedStderr();
  // Shutdown joins its workers before it returns, so the count can be taken at once without
  // polling.
  EXPECT_EQ(threads_named("mrv-db-"), 0);
}

}  // namespace
}  // namespace morvane::db::testing
