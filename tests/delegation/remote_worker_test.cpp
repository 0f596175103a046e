// The remote worker's own rules: its message ids, the capability forms it
// takes and what it needs before it reads anything.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "chat/chat_db_fixture.hpp"
#include "delegation/remote_worker.hpp"
#include "platform/memory_credential_store.hpp"

namespace morvane::delegation {
namespace {

using orchestrator::OrchestratorRun;

TEST(RemoteWorkerMessageId, IsFixedByItsSeedAndShapedAsAUuid) {
  EXPECT_EQ(a2a_message_id("abc"), "ef09e0f4-895a-451d-a687-95eeef08c409");
  EXPECT_EQ(a2a_message_id("abc"), a2a_message_id("abc"));
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (const std::string seed : std::vector<std::string>{"", "abc", "abd", "dt1", "dt1:m1", "dt1:m2", "\xFF"}) {
    const std::string id = a2a_message_id(seed);
    EXPECT_TRUE(std::regex_match(id, shape)) << seed << " " << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST(RemoteWorkerCapability, TakesBothPrefixesExactly) {
  struct Case {
    std::string capability;
    std::optional<std::string> agent;
  };
  const std::vector<Case> cases = {
      {"a2a:weather", "weather"},     {"a2a-agent:weather", "weather"}, {"a2a-agent:", ""},
      {"a2a:", ""},                   {"a2a:a2a-agent:x", "a2a-agent:x"}, {"A2A:weather", std::nullopt},
      {"a2a-agentweather", std::nullopt}, {" a2a:weather", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_worker_agent_id(c.capability), c.agent) << c.capability;
}

class RemoteWorkerTest : public chat::testing::ChatDbTest {};

// Each missing service is named in turn, before any agent is looked up.
TEST_F(RemoteWorkerTest, NamesTheFirstMissingServiceBeforeReadingAnything) {
  DelegationTask task;
  task.id = "dt1";
  task.delegation_mode = "a2a";
  task.assigned_capability_id = "a2a:nope";
  OrchestratorRun run;
  RemoteWorkerServices services;
  const auto error = [&] { return std::get<WorkerFailed>(run_remote_a2a_worker_task(run, task, services)).error; };
  EXPECT_EQ(error(), "A2A service is unavailable.");
  run.tool_services.storage = db();
  EXPECT_EQ(error(), "A2A runtime is unavailable.");
  services.a2a = a2a::A2aService{db(), secrets::SecretStore(db(), platform::make_memory_credential_store()),
                                 a2a::A2aRuntime()};
  EXPECT_EQ(error(), "A2A delegation requires database access.");
  run.journal_db = db();
  EXPECT_EQ(error(), "A2A agent 'nope' was not found.");
  task.assigned_capability_id = "A2A:nope";
  EXPECT_EQ(error(), "Invalid A2A worker capability 'A2A:nope'.");
}

}  // namespace
}  // namespace morvane::delegation
