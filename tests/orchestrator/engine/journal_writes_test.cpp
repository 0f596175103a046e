#include <gtest/gtest.h>

#include "journal/journal_fixture.hpp"
#include "journal/turn_support.hpp"
#include "orchestrator/engine/engine_fixture.hpp"
#include "orchestrator/engine/run_loop.hpp"

namespace morvane::orchestrator {
namespace {

// The engine's journal writes against a real journal session: the model
// turn's own writes are played by the journal's test turn.
class EngineJournalTest : public journal::testing::JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    ASSERT_TRUE(exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('conv-1','t','x','x')"));
    engine_.run.journal_db = handle();
    engine_.run.settings_snapshot = journal::testing::settings_with_endpoint();
    engine_.offer(testing::internal_tool("read_file"));
  }

  testing::EngineHarness engine_;
};

TEST_F(EngineJournalTest, ToolResultsAndTheTurnEndReachTheSession) {
  auto& run = engine_.run;
  engine_.model.then([](OrchestratorRun& r) -> records::ModelAction {
    EXPECT_TRUE(journal::testing::run_chat_turn(journal_run_of(r), "msg-1", {journal::testing::tool_call("c1")}));
    return records::ToolCallsAction{{testing::call_of("read_file", {{"path", "a"}}, "c1")}};
  });
  auto first = run_orchestrator_iteration(run);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(engine_.updates.size(), 2u);
  // The finished step points at the stored result.
  ASSERT_TRUE(engine_.updates[1].step.output_json.has_value());
  EXPECT_NE(engine_.updates[1].step.output_json->find("\"callId\":\"c1\""), std::string::npos)
      << *engine_.updates[1].step.output_json;
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_calls WHERE call_id='c1' AND result_seq IS NOT NULL"), 1);

  engine_.model.then(records::DirectRespondAction{"done"});
  auto second = run_orchestrator_iteration(run);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(query_text("SELECT group_concat(source_id) FROM agent_events WHERE kind='turn_end'"), "turn-end:run-1");
}

// A driver that stores the run's result takes the turn's end mark into that
// write: the engine leaves it due and writes none of its own.
TEST_F(EngineJournalTest, ARunWhoseDriverTakesTheTurnEndLeavesTheMarkDue) {
  auto& run = engine_.run;
  run.turn_end_rides = true;
  engine_.model.then([](OrchestratorRun& r) -> records::ModelAction {
    EXPECT_TRUE(journal::testing::run_chat_turn(journal_run_of(r), "msg-1"));
    return records::DirectRespondAction{"done"};
  });
  auto ended = run_orchestrator_iteration(run);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_TRUE(run.turn_end_due);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='turn_end'"), 0);
}

// The action's plan goes down with its first start, or on its own when the
// action ends before any call starts: never a call run unplanned, never a
// plan lost.
TEST_F(EngineJournalTest, TheActionsPlanIsDownWithTheFirstStartOrWhenNoneStarts) {
  struct Case {
    std::string label;
    bool stop_before_start;
    std::string stored;
  };
  const std::vector<Case> cases = {{"runs", false, R"(read_file|{"path":"a"}|1)"},
                                   {"stopped first", true, R"(read_file|{"path":"a"}|0)"}};
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    // A conversation of its own for each case.
    auto& run = engine_.run;
    const std::string id = "c" + std::to_string(n);
    run.conversation_id = "conv-case-" + id;
    ASSERT_TRUE(exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('" + *run.conversation_id +
                     "','t','x','x')"));
    engine_.model.then([&](OrchestratorRun& r) -> records::ModelAction {
      EXPECT_TRUE(journal::testing::run_chat_turn(journal_run_of(r), "msg-" + id, {journal::testing::tool_call(id)}));
      if (c.stop_before_start) r.cancellation.cancel();
      return records::ToolCallsAction{{testing::call_of("read_file", {{"path", "a"}}, id)}};
    });
    engine_.executed.clear();
    auto step = run_orchestrator_iteration(run);
    EXPECT_EQ(step.has_value(), !c.stop_before_start) << (step ? "" : step.error());
    EXPECT_EQ(engine_.executed.size(), c.stop_before_start ? 0u : 1u);
    EXPECT_EQ(query_text("SELECT execution_tool_id||'|'||execution_arguments_json||'|'||started FROM agent_calls WHERE "
                         "call_id='" + id + "'"),
              c.stored);
  }
}

}  // namespace
}  // namespace morvane::orchestrator
