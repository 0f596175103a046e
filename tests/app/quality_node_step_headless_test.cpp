/*
 * Drives the built program through its headless command channel to run one process node as a
 * quality test, and checks the answers, the log on standard error and the stored rows. Each test
 * publishes a board, scripts the model's replies on a fake provider where a model call is
 * expected, sends the command and compares what comes back. Rows are read beside the program while
 * it runs, or from the database opened directly once it has stopped. The last test covers the same
 * trace ids on a detached run of a whole process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "process_program.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::app::quality_node_step_headless_test {
namespace {

using nlohmann::json;
using testing::Database;
using testing::FakeProviderServer;
using testing::ScriptedResponse;
using testing::TempFolder;
using testing::answer_reply;
using testing::processes::ProcessProgram;
using testing::processes::board;
using testing::processes::decision_node;
using testing::processes::edge;
using testing::processes::error_text;
using testing::processes::final_response_reply;
using testing::processes::process_node;
using testing::processes::text_field;

// Start asks for "Customer"; node n1 ("Step") reads it; "Gate" decides.
json tested_board() {
  // The binding goes by id: in1 takes output f1 of terminal-start, the field that the start
  // settings below declare. The name Customer is what the caller's input values are matched
  // against and what the refusal for a missing value quotes.
  json step = process_node("n1", {{"inputs",
                                   {{{"id", "in1"},
                                     {"sourceNodeId", "terminal-start"},
                                     {"sourceOutputId", "f1"},
                                     {"name", "Customer"},
                                     {"required", true}}}}});
  step["label"] = "Step";
  // The declared output Result lets a reply of the wrong shape fail this node, which the
  // failing-node test relies on.
  json shaped = process_node("n2", {{"outputs", {text_field("o1", "Result")}}});
  json b = board({step, decision_node("Gate", false), shaped},
                 {edge("e1", "terminal-start", "n1"), edge("e2", "n1", "Gate"), edge("e3", "Gate", "n2"),
                  edge("e4", "n2", "terminal-stop")});
  // Index 0 has to be the start terminal in the list board() builds, as this is where the field f1
  // read by n1 gets declared.
  b["nodes"][0]["startSettings"] = {{"inputs", {text_field("f1", "Customer")}}};
  return b;
}

// Both members outlive the program that each test body creates as a local, so the data folder and
// the provider are still there while it shuts down.
class QualityNodeStepHeadless : public ::testing::Test {
 protected:
  TempFolder home;
  FakeProviderServer server;
};

TEST_F(QualityNodeStepHeadless, RefusalsLeaveNoRunAndNoThread) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const std::string process = program.publish(tested_board());
  // An empty error means that the refusal's wording is not compared; that case then counts only
  // through the checks after the loop that nothing was stored or sent.
  struct Case {
    json input;
    std::string error;
  };
  // In the third case the inner {1} becomes the JSON array [1], so an array and a string are both
  // tried where an object is needed. The sixth passes an explicit empty object, which gets past
  // that type check and is refused for the required Customer instead.
  const Case cases[] = {
      {{{"nodeId", "Gate"}}, "Quality node 'Gate' is type 'decision'; only process nodes can run as single-node tests."},
      {{{"nodeId", "x"}}, "Quality node 'x' was not found"},
      {{{"nodeId", "n1"}, {"inputValues", {1}}}, "Quality node input values must be a JSON object."},
      {{{"nodeId", "n1"}, {"inputValues", "Acme"}}, "Quality node input values must be a JSON object."},
      {{{"nodeId", "n1"}, {"inputValues", {{"Customer", "Acme"}}}, {"modelEndpointResourceId", "m9"}},
       "Enterprise model endpoint 'm9' is not installed locally."},
      {{{"nodeId", "n1"}, {"inputValues", json::object()}}, "Quality node input 'Customer' is required."},
      {{{"nodeId", "n1"}, {"processVersion", "v9"}}, ""},
  };
  for (const auto& c : cases) {
    json input = c.input;
    // The process id exists only after publishing, so it is added to a copy of each case here.
    input["processId"] = process;
    const std::string error = error_text(program.ask("run_quality_node_step", {{"input", input}}));
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.input;
    }
  }
  EXPECT_EQ(program.value("list_process_runs"), json::array());
  EXPECT_EQ(server.request_count(), 0u);
  program.stop();
  Database db(testing::data_folder(home));
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM process_runs"), "0");
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM conversations"), "0");
}

TEST_F(QualityNodeStepHeadless, ANodeRunsAloneOnTheGivenInputsAndCompletesItsRun) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const std::string process = program.publish(tested_board(), "Billing");

  // Held: the command waits on the model while the row says what it does.
  server.enqueue(answer_reply("Done").held());
  // Written straight to the child because program.value would wait for the answer, which cannot
  // come while the model's reply is held.
  program.child().write(json({{"id", 900},
                              {"cmd", "run_quality_node_step"},
                              {"args",
                               {{"input",
                                 {{"processId", process},
                                  {"nodeId", "n1"},
                                  {"inputValues", {{"Customer", "Acme"}}},
                                  {"qualityStepId", "s1"}}}}}})
                            .dump() +
                        "\n");
  // Once the provider has the request, the run is known to be waiting on the model, so the row can
  // be read without racing the command.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
  EXPECT_EQ(testing::read_beside(home, "SELECT status || ' ' || summary || ' ' || next_node_id FROM process_runs"),
            "running Running quality test for Step n1");
  // The given value is stored under the caller's key and again under the field id f1, the id that
  // n1's input binding names.
  EXPECT_EQ(testing::read_beside(home, "SELECT json_extract(checkpoint_json, '$.outputsByNode') FROM process_runs"),
            R"({"terminal-start":{"Customer":"Acme","f1":"Acme"}})");
  server.release_held();
  // No filter is needed while this is the only run; the id has to be taken before the second
  // command adds another.
  const std::string held_run = testing::read_beside(home, "SELECT id FROM process_runs");
  EXPECT_EQ(program.wait_end(held_run)["status"], "completed");

  // Not held: the answer is the finished run's state.
  server.enqueue(answer_reply("Done again"));
  // The key differs from Customer in case and has a trailing space, yet it must still satisfy the
  // required input.
  const json state = program.value("run_quality_node_step", {{"input",
                                                              {{"processId", process},
                                                               {"nodeId", "n1"},
                                                               {"inputValues", {{"customer ", "Beta"}}},
                                                               {"qualityStepId", "s1"}}}});
  EXPECT_EQ(state["run"]["status"], "completed");
  // n1 has an edge to Gate, but a single-node run does not follow it: no next node is left and
  // only one node run exists.
  EXPECT_EQ(state["run"]["nextNodeId"], nullptr);
  ASSERT_EQ(state["nodeRuns"].size(), 1u);
  EXPECT_EQ(state["nodeRuns"][0]["nodeId"], "n1");
  EXPECT_EQ(state["nodeRuns"][0]["status"], "completed");
  const std::string run_id = state["run"]["id"];
  const std::string thread = state["run"]["workspaceThreadId"];
  // Standard error holds the lines of both commands: input_keys=[Customer] comes from the held
  // one, [customer ] from the second, logged as the caller typed it.
  const std::string log = program.child().stderr_text();
  EXPECT_THAT(log, ::testing::HasSubstr(fmt::format(
                       "[quality] step_id=s1 case_id=none phase=node_step_start process_id={} version=latest "
                       "node_id=n1 model_endpoint_id=none input_keys=[Customer]\n",
                       process)));
  EXPECT_THAT(log, ::testing::HasSubstr("input_keys=[customer ]\n"));
  EXPECT_TRUE(morvane::testing::part_match(
      log, R"(\[quality\] step_id=s1 case_id=none phase=model_action_start thread_id=ThreadId\(\d+\) run_id=\S+ process_run_id=)" +
               run_id + R"( loop_iteration=\d+\n)"))
      << log;
  program.stop();

  Database db(testing::data_folder(home));
  EXPECT_EQ(db.text("SELECT title || ' ' || hidden_from_threads FROM conversations WHERE id = '" + thread + "'"),
            "Quality test: Billing 1");
  // The missing case id is kept as a JSON null, while the log lines print it as none.
  EXPECT_EQ(db.text("SELECT json_extract(checkpoint_json, '$.qualityTrace') FROM process_runs WHERE id = '" + run_id + "'"),
            R"({"stepId":"s1","caseId":null})");
  // The normalised key fed the node's input as well as the start entry.
  EXPECT_EQ(db.text("SELECT json_extract(checkpoint_json, '$.outputsByNode.\"terminal-start\"') FROM process_runs "
                    "WHERE id = '" + run_id + "'"),
            R"({"customer ":"Beta","f1":"Beta"})");
}

TEST_F(QualityNodeStepHeadless, AFailingNodeAnswersTheFailedRunsState) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const std::string process = program.publish(tested_board());
  // The reply carries Wrong, but n2 declares Result, so the node fails. The command still answers
  // with the run's state, not with an error.
  server.enqueue(final_response_reply({{"Wrong", 1}}));
  const json state =
      program.value("run_quality_node_step", {{"input", {{"processId", process}, {"nodeId", "n2"}}}});
  EXPECT_EQ(state["run"]["status"], "failed");
  ASSERT_EQ(state["nodeRuns"].size(), 1u);
  EXPECT_EQ(state["nodeRuns"][0]["status"], "failed");
  EXPECT_THAT(program.child().stderr_text(),
              ::testing::HasSubstr("[quality] step_id=none case_id=none phase=node_step_start"));
  program.stop();
  Database db(testing::data_folder(home));
  EXPECT_EQ(db.text("SELECT title FROM conversations"), "Quality test: Flow") << "a failed node keeps its thread";
}

TEST_F(QualityNodeStepHeadless, ADetachedStartStoresItsQualityTraceOnlyWhenGivenIds) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const std::string process = program.publish(
      board({process_node("Step")}, {edge("e1", "terminal-start", "Step"), edge("e2", "Step", "terminal-stop")}));
  server.enqueue(answer_reply("Plain"));
  const std::string plain = program.value("start_detached_process_run", {{"input", {{"processId", process}}}})["run"]["id"];
  EXPECT_EQ(program.wait_end(plain)["status"], "completed");
  // This has to be checked before the traced run starts, because standard error accumulates and
  // would then contain [quality] lines.
  EXPECT_THAT(program.child().stderr_text(), ::testing::Not(::testing::HasSubstr("[quality]")));

  server.enqueue(answer_reply("Traced"));
  const std::string traced = program.value("start_detached_process_run",
                                           {{"input", {{"processId", process}, {"qualityStepId", "s1"}}}})["run"]["id"];
  EXPECT_EQ(program.wait_end(traced)["status"], "completed");
  const std::string log = program.child().stderr_text();
  EXPECT_TRUE(morvane::testing::part_match(
      log, R"(\[quality\] step_id=s1 case_id=none phase=detached_setup_start thread_id=ThreadId\(\d+\) process_id=)" +
               process + "\n"))
      << log;
  EXPECT_THAT(log, ::testing::HasSubstr("phase=process_run_created thread_id="));
  EXPECT_THAT(log, ::testing::HasSubstr("phase=model_action_start thread_id="));
  program.stop();
  Database db(testing::data_folder(home));
  // json_extract turns a stored JSON null into SQL NULL, so COALESCE falls back to json_type,
  // which gives the text null only if the key is present. The plain run's result therefore shows a
  // qualityTrace key holding null, not an absent key.
  const auto trace_of = [&](const std::string& id) {
    return db.text("SELECT COALESCE(json_extract(checkpoint_json, '$.qualityTrace'), json_type(checkpoint_json, "
                   "'$.qualityTrace')) FROM process_runs WHERE id = '" + id + "'");
  };
  EXPECT_EQ(trace_of(plain), "null");
  EXPECT_EQ(trace_of(traced), R"({"stepId":"s1","caseId":null})");
}

}  // namespace
}  // namespace morvane::app::quality_node_step_headless_test
