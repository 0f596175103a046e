#include <gtest/gtest.h>

#include <string>

#include "a2a/a2a.hpp"
#include "a2a_agent.hpp"
#include "app/app_test_support.hpp"
#include "db/db_facade.hpp"
#include "db/open_database.hpp"
#include "db/typed_columns.hpp"
#include "platform/memory_credential_store.hpp"

namespace morvane::a2a::a2a_loaded_agent_test {
namespace {

using morvane::testing::A2aFake;
using nlohmann::json;

// A stored agent "peer" with a secret header, over a database of its own.
class A2aLoadedAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::open_database(folder_.path() / "a2a.sqlite");
    ASSERT_TRUE(db) << db.error();
    service_.emplace(A2aService{*db, secrets::SecretStore(*db, platform::make_memory_credential_store()), A2aRuntime()});
    auto saved = a2a_upsert(*service_, upsert("k-1"));
    ASSERT_TRUE(saved) << saved.error();
    id_ = saved->id;
    tools_.emplace(*service_);
  }

  A2aAgentUpsert upsert(std::optional<std::string> key) const {
    A2aAgentUpsert input;
    input.id = id_.empty() ? std::nullopt : std::optional(id_);
    input.name = "peer";
    input.card_url = fake_.card_url();
    input.headers = {{"X-Key", std::move(key), true, true}};
    return input;
  }

  // The X-Key the agent's last SendMessage carried.
  std::expected<std::string, std::string> call() {
    fake_.result("SendMessage", {{"message", {{"role", "ROLE_AGENT"}, {"parts", {{{"text", "4"}}}}}}});
    auto outcome = tools_->call_agent({id_, "peer", std::nullopt, true}, "sum", std::nullopt, std::nullopt,
                                      std::nullopt, async::CancellationToken());
    if (!outcome) return std::unexpected(outcome.error());
    return fake_.rpc_requests().back().header("X-Key").value_or("");
  }

  std::optional<std::string> key_last_used() const {
    auto used = db::db_read(service_->db, "test.secret_use", id_, [this](db::Transaction& tx) {
      return tx.query_optional(
          "SELECT last_used_at FROM secret_refs WHERE owner_id=?1",
          [](const db::Statement& row) { return db::optional_text_column(row, 0); }, id_);
    });
    EXPECT_TRUE(used) << used.error();
    return used && *used ? **used : std::nullopt;
  }

  app::testing::TempFolder folder_;
  A2aFake fake_;
  std::optional<A2aService> service_;
  std::optional<A2aToolRuntime> tools_;
  std::string id_;
};

// A started agent's calls go on with what its start read: the keyring and
// the secret's use stamp are left alone until something changes the agent.
TEST_F(A2aLoadedAgentTest, CallsOfAStartedAgentReuseWhatItsStartRead) {
  ASSERT_TRUE(a2a_start_agent_by_id(*service_, id_));
  const auto stamped = key_last_used();
  ASSERT_TRUE(stamped);
  ASSERT_NE(service_->runtime.loaded_agent(id_), nullptr);
  EXPECT_EQ(call().value_or("failed"), "k-1");
  EXPECT_EQ(call().value_or("failed"), "k-1");
  EXPECT_EQ(key_last_used(), stamped);
}

// Whatever changes the agent makes the next call read it afresh.
TEST_F(A2aLoadedAgentTest, ASaveStopOrDeleteForgetsWhatTheStartRead) {
  ASSERT_TRUE(a2a_start_agent_by_id(*service_, id_));
  ASSERT_TRUE(a2a_upsert(*service_, upsert("k-2")));
  EXPECT_EQ(service_->runtime.loaded_agent(id_), nullptr);
  EXPECT_EQ(call().value_or("failed"), "k-2");

  ASSERT_TRUE(a2a_start_agent_by_id(*service_, id_));
  ASSERT_TRUE(a2a_stop_agent_by_id(*service_, id_));
  EXPECT_EQ(service_->runtime.loaded_agent(id_), nullptr);

  ASSERT_TRUE(a2a_start_agent_by_id(*service_, id_));
  ASSERT_TRUE(a2a_delete(*service_, id_));
  auto gone = call();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "A2A agent '" + id_ + "' was not found");
}

// A failed start drops the earlier record: the agent is read at each call.
TEST_F(A2aLoadedAgentTest, AFailedStartForgetsTheEarlierRecord) {
  ASSERT_TRUE(a2a_start_agent_by_id(*service_, id_));
  fake_.set_card(json{{"name", "Peer"}, {"supportedInterfaces", json::array()}});
  EXPECT_FALSE(a2a_start_agent_by_id(*service_, id_));
  EXPECT_EQ(service_->runtime.loaded_agent(id_), nullptr);
  EXPECT_EQ(call().value_or("failed"), "k-1");
}

// A record loaded before another agent was forgotten may predate a save: it is not kept.
TEST(A2aLoadedAgents, ARecordLoadedAcrossAForgetIsNotKept) {
  const A2aRuntime runtime;
  A2aAgentRecord agent;
  agent.id = "a2a-x";
  const auto before = runtime.loaded_agents_mark();
  runtime.forget_loaded_agent("a2a-y");
  runtime.keep_loaded_agent(agent, before);
  EXPECT_EQ(runtime.loaded_agent("a2a-x"), nullptr);
  runtime.keep_loaded_agent(agent, runtime.loaded_agents_mark());
  EXPECT_NE(runtime.loaded_agent("a2a-x"), nullptr);
}

}  // namespace
}  // namespace morvane::a2a::a2a_loaded_agent_test
