/*
 * Runs the quality-run commands through a real headless program talking to a fake enterprise
 * server, and checks both ends: the answer the program writes and the requests the server
 * recorded. Each test connects first, scripts the server's answer before the question that will
 * use it, and reads the recorded requests after stopping the program. Many checks compare raw
 * text, because key order and the spelling of absent values are part of what is held fixed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/headless_program.hpp"
#include "enterprise_fake/enterprise_fake.hpp"
#include "enterprise_program.hpp"

namespace morvane::enterprise::quality_headless_test {
namespace {

using app::testing::Program;
using app::testing::TempFolder;
using morvane::testing::FakeEnterpriseServer;
using morvane::testing::ScriptedResponse;
using nlohmann::json;
using nlohmann::ordered_json;

using testing::connect_program;
using testing::service_env;

// The parameter has to be ordered_json: plain nlohmann json sorts its keys, so the order on the
// wire would be lost before it could be checked.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The value of the last answer with its members in the order written.
ordered_json written_value(const Program& program) { return ordered_json::parse(program.raw())["value"]; }

// gtest builds a new fixture for each test, so requests and scripted answers do not carry over
// between tests. The program is a local of the test body and is therefore destroyed before the
// folder and the server it uses.
class QualityHeadless : public ::testing::Test {
 protected:
  void SetUp() override { fake_.set_account("person@example.com", "acct-Zq-token"); }

  TempFolder home_;
  FakeEnterpriseServer fake_;
};

// Leaves out the optional suiteId, which the request must still send as an empty suite_id.
const json kPrepareInput = {{"localProcessId", "P"}, {"processResourceId", "res-1"}, {"processVersion", "v2"}};

TEST_F(QualityHeadless, PrepareNeedsAPublisherAndSendsTheFourKeysInOrder) {
  fake_.set_role("member");
  Program program(home_, service_env(fake_));
  connect_program(program);
  auto refused = program.ask("prepare_quality_run", {{"input", kPrepareInput}});
  EXPECT_EQ(refused["error"], "Only organization owners and admins can publish processes to enterprise");
  // The role is checked before anything is sent, so a refused member leaves no trace on the
  // server.
  EXPECT_TRUE(fake_.requests_to("quality/runs/prepare").empty());

  // Changes the stored role while the program keeps running; the next command has to pick it up
  // without reconnecting.
  testing::sqlite_exec(home_, "UPDATE enterprise_connections SET role = 'admin';");
  // The answer lacks run and suite, names its links in snake_case and has an unknown key. The
  // written value fills the two gaps with null, uses camelCase, drops the extra key and sorts the
  // counters, so z,a comes out as a,z.
  fake_.set_quality_prepare(R"({"process":{"id":"res-1"},"manifest":{"steps":[{"id":"s1"}]},"counters":{"z":1,"a":0},
                               "report_url":"https://r/1","enterprise_url":"https://e/1","extra":true})");
  auto prepared = program.ask("prepare_quality_run", {{"input", kPrepareInput}});
  ASSERT_EQ(prepared["ok"], true) << program.raw();
  EXPECT_EQ(written_value(program).dump(),
            R"({"run":null,"process":{"id":"res-1"},"suite":null,"manifest":{"steps":[{"id":"s1"}]},)"
            R"("counters":{"a":0,"z":1},"reportUrl":"https://r/1","enterpriseUrl":"https://e/1"})");

  // An object without counters is refused as a whole; the process and manifest that did arrive are
  // not passed on. The request itself has gone out and is counted below.
  fake_.set_quality_prepare(R"({"process":{},"manifest":{}})");
  json with_suite = kPrepareInput;
  with_suite["suiteId"] = "suite-9";
  auto broken = program.ask("prepare_quality_run", {{"input", with_suite}});
  EXPECT_THAT(broken["error"].get<std::string>(),
              ::testing::StartsWith("Could not parse enterprise service response: missing field `counters`"));
  program.stop();

  const auto requests = fake_.requests_to("quality/runs/prepare");
  // Two requests for three questions: the member's was refused locally, while the one with the
  // unreadable answer did reach the server.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"local_process_id":"P","process_resource_id":"res-1","process_version":"v2","suite_id":""})");
  EXPECT_EQ(ordered_json::parse(requests[1].body)["suite_id"], "suite-9");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + fake_.access_token());
}

TEST_F(QualityHeadless, AStepGoesToItsEncodedPathWithEveryKeyAndARefusedTokenIsRetriedOnce) {
  fake_.set_role("member");
  Program program(home_, service_env(fake_));
  connect_program(program);
  const json minimal = {{"manifestStepId", "s"}, {"status", "passed"}};
  const std::string endpoint = "quality/runs/r%2F1/steps/s%201";

  // Variant names are case sensitive: "model" is taken further down, "Model" is not. The refusal
  // happens while the arguments are read, so no request results.
  json capital = minimal;
  capital["failureCategory"] = "Model";
  auto refused = program.ask("submit_quality_step", {{"runId", "r/1"}, {"stepId", "s 1"}, {"input", capital}});
  EXPECT_THAT(refused["error"].get<std::string>(), ::testing::HasSubstr("unknown variant `Model`"));
  EXPECT_THAT(refused["error"].get<std::string>(),
              ::testing::StartsWith("invalid args `input` for command `submit_quality_step`"));

  // The ids are percent-encoded one by one: "r/1" becomes r%2F1 and "s 1" becomes s%201. Left as
  // it is, the slash would split the run id into two path segments and the scripted endpoint would
  // not match.
  fake_.script(endpoint, ScriptedResponse::json(200, R"({"acknowledged":true,"counters":{"b":1,"a":2},"x":1})"));
  auto acked = program.ask("submit_quality_step", {{"runId", "r/1"}, {"stepId", "s 1"}, {"input", minimal}});
  ASSERT_EQ(acked["ok"], true) << program.raw();
  EXPECT_EQ(written_value(program).dump(), R"({"acknowledged":true,"counters":{"a":2,"b":1},"nextStepId":null})");

  json full = minimal;
  // Adds the edge values to the minimal input: an explicit null, a negative latency and a nested
  // object. They are checked in the repeated request below.
  full.update({{"caseId", nullptr}, {"failureCategory", "model"}, {"latencyMs", -5}, {"blocks", {{"k", 1}}}});
  // Only one 401 is scripted, so the repeat gets the fake's own default answer, which is where the
  // submitted counter comes from.
  fake_.script(endpoint, ScriptedResponse::text(401, ""));
  auto retried = program.ask("submit_quality_step", {{"runId", "r/1"}, {"stepId", "s 1"}, {"input", full}});
  ASSERT_EQ(retried["ok"], true) << program.raw();
  EXPECT_EQ(retried["value"]["counters"], json({{"submitted", 1}}));
  program.stop();

  const auto requests = fake_.requests_to(endpoint);
  // One request for the minimal input and two for the full one, the 401 and its repeat. The input
  // with "Model" adds none.
  ASSERT_EQ(requests.size(), 3u);
  const auto body = ordered_json::parse(requests[0].body);
  // Seventeen keys are sent although the input gave two. failure_category is the exception: it is
  // left out altogether when not given, not sent empty.
  EXPECT_THAT(keys_of(body),
              ::testing::ElementsAre("manifest_step_id", "case_id", "case_type", "model_endpoint_resource_id",
                                     "process_version", "node_id", "local_process_run_id", "status",
                                     "assertion_results", "extracted_facts", "token_usage", "latency_ms",
                                     "cost_inputs", "node_result_summaries", "blocks", "artifact_metadata",
                                     "generated_artifact_policy"));
  // Absent values follow their type: text becomes "", the latency 0, free JSON null, and the
  // artifact policy "metadata_only".
  EXPECT_EQ(requests[0].body,
            R"({"manifest_step_id":"s","case_id":"","case_type":"","model_endpoint_resource_id":"",)"
            R"("process_version":"","node_id":"","local_process_run_id":"","status":"passed",)"
            R"("assertion_results":null,"extracted_facts":null,"token_usage":null,"latency_ms":0,)"
            R"("cost_inputs":null,"node_result_summaries":null,"blocks":null,"artifact_metadata":null,)"
            R"("generated_artifact_policy":"metadata_only"})");
  // The refused attempt and its one repeat carry the same body, the repeat a fresh token.
  EXPECT_EQ(requests[1].body, requests[2].body);
  const auto retried_body = ordered_json::parse(requests[2].body);
  EXPECT_EQ(retried_body["failure_category"], "model");
  // Index 8 is the place right after status, so a given category pushes assertion_results from 8
  // to 9.
  EXPECT_EQ(keys_of(retried_body)[8], "failure_category");
  // An explicit null is sent just like an absent key.
  EXPECT_EQ(retried_body["case_id"], "");
  // A negative latency goes out unchanged, neither clamped to 0 nor refused.
  EXPECT_EQ(retried_body["latency_ms"], -5);
  EXPECT_EQ(retried_body["blocks"], json({{"k", 1}}));
  // One token request in the whole test: the 401 leads to a single refresh, and the minimal step
  // before it needed none.
  EXPECT_EQ(fake_.requests_to("enterprise/token").size(), 1u);
  EXPECT_NE(requests[1].header("authorization"), requests[2].header("authorization"));
  EXPECT_EQ(requests[2].header("authorization"), "Bearer " + fake_.access_token());
}

TEST_F(QualityHeadless, CompleteSendsAnEmptyObjectAndNeedsAReportUrl) {
  Program program(home_, service_env(fake_));
  connect_program(program);
  auto missing = program.ask("complete_quality_run", json::object());
  EXPECT_EQ(missing["error"],
            "invalid args `runId` for command `complete_quality_run`: command complete_quality_run missing required "
            "key runId");

  // The run id "q?1" must be sent as q%3F1, since a bare question mark would begin the query
  // string. The key reportUrl is present here but null, which is refused like any unreadable
  // answer.
  fake_.script("quality/runs/q%3F1/complete",
               ScriptedResponse::json(200, R"({"status":"completed","counters":{},"reportUrl":null})"));
  auto refused = program.ask("complete_quality_run", {{"runId", "q?1"}});
  EXPECT_THAT(refused["error"].get<std::string>(),
              ::testing::StartsWith("Could not parse enterprise service response: "));
  // The snake_case report_url is read as well, and the value is written in its own order, not the
  // server's. The array [2,1] inside the counters keeps its order.
  fake_.script("quality/runs/q%3F1/complete",
               ScriptedResponse::json(200, R"({"report_url":"https://r","counters":{"n":[2,1]},"status":"done"})"));
  auto done = program.ask("complete_quality_run", {{"runId", "q?1"}});
  ASSERT_EQ(done["ok"], true) << program.raw();
  EXPECT_EQ(written_value(program).dump(), R"({"status":"done","counters":{"n":[2,1]},"reportUrl":"https://r"})");

  // A refused answer quoting the bearer token does not show it.
  const std::string token = fake_.access_token();
  // The token stands where a boolean is expected, so parsing fails on the very value that holds
  // it, and an error text quoting that value would reveal it.
  fake_.script("quality/runs/q1/steps/s1",
               ScriptedResponse::json(200, json{{"acknowledged", token}, {"counters", {}}}.dump()));
  // The status "x" gets past the argument check, so the error comes from the answer and not from
  // the input.
  auto echoed = program.ask("submit_quality_step",
                            {{"runId", "q1"}, {"stepId", "s1"}, {"input", {{"manifestStepId", "s"}, {"status", "x"}}}});
  const std::string echoed_error = echoed["error"].get<std::string>();
  EXPECT_THAT(echoed_error, ::testing::StartsWith("Could not parse enterprise service response: "));
  EXPECT_THAT(echoed_error, ::testing::Not(::testing::HasSubstr(token)));

  // An interrupt answer has no required shape: even a mixed array is handed on as the value.
  fake_.script("quality/runs/q1/interrupt", ScriptedResponse::json(200, R"([1,"two",{"b":null}])"));
  auto interrupted = program.ask("interrupt_quality_run", {{"runId", "q1"}});
  ASSERT_EQ(interrupted["ok"], true) << program.raw();
  EXPECT_EQ(interrupted["value"], json::parse(R"([1,"two",{"b":null}])"));
  program.stop();

  const auto completes = fake_.requests_to("quality/runs/q%3F1/complete");
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_EQ(completes[0].body, "{}");
  // at(0) throws if no interrupt was recorded, which fails the test, where operator[] would read
  // past the end.
  EXPECT_EQ(fake_.requests_to("quality/runs/q1/interrupt").at(0).body, "{}");
}

}  // namespace
}  // namespace morvane::enterprise::quality_headless_test
