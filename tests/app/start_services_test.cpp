#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>

#include "app/app_state.hpp"
#include "app/shutdown_storage.hpp"
#include "app/start_services.hpp"
#include "app_state_fixture.hpp"
#include "app_test_support.hpp"
#include "db/db_facade.hpp"
#include "platform/memory_credential_store.hpp"
#include "triggers/trigger_tasks.hpp"
#include "utils/async/runtime.hpp"
#include "workspace/file_job_task.hpp"

namespace morvane::app {
namespace {

using testing::TempFolder;

class StartServicesTest : public testing::AppStateTest {
 protected:
  std::expected<void, std::string> start() {
    // Named: g++ 12 destroys a temporary argument of a coroutine twice.
    const AppHandle shell;
    auto result = runtime_.block_on(start_services(*state_, shell, runtime_));
    if (!result) return std::unexpected(result.error().text());
    return *result;
  }

  // The names of the application events published since `subscription` was taken.
  static std::vector<std::string> drained(events::AppEventSubscription& subscription) {
    std::vector<std::string> names;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (int i = 0; i < 16; ++i) {
      auto next = subscription.next_app_event_until(deadline);
      if (!next) break;
      auto* event = std::get_if<events::AppEvent>(&*next);
      if (!event) break;
      names.push_back(events::app_event_name(*event));
    }
    return names;
  }
};

TEST_F(StartServicesTest, StartsOnceAnnouncesAndRegistersTheFileJobTask) {
  auto subscription = state_->events.subscribe_app_events();
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(state_->supervisor.is_active());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto next = subscription.next_app_event_until(deadline);
  ASSERT_TRUE(next.has_value());
  const auto& envelope = std::get<events::AppEventEnvelope>(std::get<events::AppEvent>(*next));
  EXPECT_EQ(envelope.name, "app.started");
  EXPECT_EQ(envelope.id.rfind("appevt", 0), 0u) << envelope.id;
  EXPECT_FALSE(envelope.occurred_at.empty());
  EXPECT_EQ(envelope.source, "app");
  EXPECT_EQ(envelope.subject_id, "desktop");
  EXPECT_EQ(envelope.payload, (nlohmann::json{{"app", "morvane-desktop"}}));
  EXPECT_FALSE(envelope.origin_trigger_event_id || envelope.origin_process_run_id);

  // The second start does nothing: no second announcement, and the file-job
  // and trigger tasks are the ones registered by the first.
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(drained(subscription).empty());
  ASSERT_TRUE(state_->triggers);
  for (const char* name : {workspace::kFileJobTaskName, triggers::kSchedulerTask, triggers::kEventsTask}) {
    TaskBody unused = [](async::CancellationToken) -> boost::asio::awaitable<TaskResult> { co_return TaskResult{}; };
    auto again = runtime_.block_on(state_->supervisor.register_task(name, std::move(unused)));
    ASSERT_TRUE(again.has_value() && again->has_value()) << name;
    EXPECT_FALSE(**again) << name;
  }
}

// A start hands copies of the shared handles to its blocking steps; once it
// and those steps are done, each handle has as many owners as before. One
// owner too few frees the service while the state still holds it.
TEST_F(StartServicesTest, AStartLeavesTheSharedHandlesAsItFoundThem) {
  const auto owners = state_->mcp.runtime.use_count();
  ASSERT_TRUE(start().has_value());
  // Every pool thread takes one of these only after dropping its last job.
  const auto threads = runtime_.blocking_pool().max_threads();
  std::latch all_busy(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::future<std::expected<void, async::JoinError>>> holds;
  for (std::size_t i = 0; i < threads; ++i) holds.push_back(runtime_.submit_blocking([&] { all_busy.arrive_and_wait(); }));
  for (auto& hold : holds) ASSERT_TRUE(hold.get().has_value());
  // The artifact refresh task keeps its clone of the enterprise service
  // until it ends.
  ASSERT_TRUE(runtime_.block_on(state_->supervisor.shutdown_tasks(std::chrono::seconds(2))).has_value());
  EXPECT_EQ(state_->mcp.runtime.use_count(), owners);
}

TEST_F(StartServicesTest, ConcurrentStartsRecoverAndAnnounceOnce) {
  exec("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 'T', 't', 't');"
       "INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) "
       "VALUES ('r', 'c', 'm', 'running', 't');");
  auto subscription = state_->events.subscribe_app_events();
  auto first = std::async(std::launch::async, [this] { return start(); });
  auto second = std::async(std::launch::async, [this] { return start(); });
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(drained(subscription), std::vector<std::string>{"app.started"});
}

TEST_F(StartServicesTest, FailedRecoveryLeavesTheStartToBeRetried) {
  exec("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 'T', 't', 't');"
       "INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) "
       "VALUES ('r', 'c', 'm', 'running', 't');"
       "CREATE TRIGGER refuse BEFORE UPDATE ON execution_runs BEGIN SELECT RAISE(ABORT, 'runs are frozen'); END;");
  auto subscription = state_->events.subscribe_app_events();
  auto failed = start();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("runs are frozen"), std::string::npos) << failed.error();
  EXPECT_FALSE(state_->supervisor.is_active());
  EXPECT_TRUE(drained(subscription).empty());

  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(drained(subscription), std::vector<std::string>{"app.started"});
}

}  // namespace
}  // namespace morvane::app
