/*
 * Runs the real program headless against a fake enterprise service and checks which process runs
 * are reported to it, in what batches and with what recorded outcome. The tests write rows
 * straight into the SQLite database of a temporary home, then cause uploads by starting the
 * application services, cancelling a run or letting one complete. They compare the requests the
 * fake received, the report state table and the program's stderr. Uploads caused by a cancel or a
 * completion go on in the background, so their effects are polled for before they are checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/headless_program.hpp"
#include "app/process_program.hpp"
#include "enterprise_fake/enterprise_fake.hpp"
#include "enterprise_program.hpp"

namespace morvane::enterprise::usage_headless_test {
namespace {

using app::testing::data_folder;
using app::testing::Database;
using app::testing::Program;
using app::testing::TempFolder;
using morvane::testing::FakeEnterpriseServer;
using morvane::testing::ScriptedResponse;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

using testing::connect_program;
using testing::service_env;
using testing::sqlite_exec;
using testing::sqlite_text;

// Tries up to 300 times with 50ms between tries, so about 15 seconds plus the time spent in done,
// and returns at the first success. A timeout gives false and fails nothing by itself, so callers
// have to assert the result.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// ordered_json keeps keys in the order they were parsed, so comparing this list checks the order
// of the keys as well as their presence.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The exact keys of a reported run, in the order they must stand in the request body. A missing,
// added or moved key fails the comparison.
const std::vector<std::string> kRunKeys = {"local_run_id", "local_process_id", "process_resource_id", "process_title",
                                           "process_version", "status", "started_at", "updated_at", "finished_at",
                                           "nodes"};
// The same for a node entry. It is compared with a node that has no usage events, so the model and
// token keys must be there even when there is nothing to count.
const std::vector<std::string> kNodeKeys = {
    "local_node_run_id", "local_node_id", "node_label", "attempt", "status", "model_endpoint_resource_id",
    "model_provider", "model_name", "output_tokens", "reasoning_tokens", "cache_write_tokens", "cache_read_tokens",
    "non_cache_input_tokens", "started_at", "finished_at"};

// P is the organization's process (its artifact R belongs to e1); Q's
// artifact belongs to another enterprise, L is a local process. 120 finished
// runs of P, r119 the newest; three runs of P still open, to be cancelled.
std::string seed_sql() {
  // The runs q-done and l-done carry an updated_at in 2021, later than the seeded runs of P. They
  // would head the first batch if runs were not filtered by the enterprise that owns their
  // process.
  std::string sql = R"sql(
INSERT INTO processes (id, title, draft_json, created_at, updated_at, managed_by, managed_resource_id, locked)
  VALUES ('P', 'Org <P>', '{}', 't', 't', 'enterprise', 'R', 1),
         ('Q', 'Other', '{}', 't', 't', 'enterprise', 'R2', 1),
         ('L', 'Local', '{}', 't', 't', NULL, NULL, 0);
INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at)
  VALUES ('P', 'v1', 'Org <P>', '{}', 't'), ('Q', 'v1', 'Other', '{}', 't'), ('L', 'v1', 'Local', '{}', 't');
INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, manifest_json, status, updated_at)
  VALUES ('R', 'e1', 'process', '1', 'P', '{}', 'installed', 't'),
         ('R2', 'e0', 'process', '1', 'Q', '{}', 'installed', 't');
INSERT INTO process_runs (id, process_id, process_version, status, started_at, updated_at, finished_at) VALUES
  ('q-done', 'Q', 'v1', 'completed', '2019-01-01T00:00:00Z', '2021-01-01T00:00:00Z', '2021-01-01T00:00:00Z'),
  ('l-done', 'L', 'v1', 'completed', '2019-01-01T00:00:00Z', '2021-01-01T00:00:00Z', '2021-01-01T00:00:00Z'),
  ('live1', 'P', 'v1', 'waiting_manual_gate', '2019-01-01T00:00:00Z', '2019-01-01T00:00:00Z', NULL),
  ('live2', 'P', 'v1', 'waiting_manual_gate', '2019-01-01T00:00:00Z', '2019-01-01T00:00:00Z', NULL),
  ('live3', 'P', 'v1', 'waiting_manual_gate', '2019-01-01T00:00:00Z', '2019-01-01T00:00:00Z', NULL);
)sql";
  for (int i = 0; i < 120; ++i) {
    // r118 is interrupted and has no finish time. As the second newest run it lands in the first
    // batch and shows that such a run is reported too, with a null finished_at.
    const std::string status = i == 118 ? "interrupted" : "completed";
    // The quotes are part of the value so that a bare NULL fits the same slot. The time is built
    // from i, so r119 gets 00:01:59 and r070 gets 00:01:10, and a higher number means a newer run.
    const std::string finished = i == 118 ? "NULL" : fmt::format("'2020-01-01T00:{:02}:{:02}Z'", i / 60, i % 60);
    sql += fmt::format(
        "INSERT INTO process_runs (id, process_id, process_version, status, started_at, updated_at, finished_at) "
        "VALUES ('r{:03}', 'P', 'v1', '{}', '2019-06-01T00:00:00Z', '2020-01-01T00:{:02}:{:02}Z', {});\n",
        i, status, i / 60, i % 60, finished);
  }
  // n2 is inserted before n1 although it starts later, so the expected order n1, n2 cannot come
  // from insertion order. n0 has an invalidated_at and must be dropped. u3 names no node run, and
  // its 1000 output tokens must not turn up in the sums of any node.
  sql += R"sql(
INSERT INTO process_node_runs (id, run_id, node_id, node_label, attempt, status, started_at, finished_at, invalidated_at)
  VALUES ('n2', 'r119', 'b', 'Second', 1, 'running', '2030-02-01T00:00:02Z', NULL, NULL),
         ('n1', 'r119', 'a', 'First', 2, 'completed', '2030-02-01T00:00:01Z', '2030-02-01T00:00:03Z', NULL),
         ('n0', 'r119', 'a', 'First', 1, 'failed', '2030-02-01T00:00:00Z', '2030-02-01T00:00:01Z', 't');
INSERT INTO execution_runs (id, process_node_run_id, status, started_at) VALUES ('x1', 'n1', 'completed', 't');
INSERT INTO process_model_usage_events (id, process_run_id, process_node_run_id, execution_run_id,
  managed_model_resource_id, provider, model, output_tokens, reasoning_tokens, cache_write_tokens,
  cache_read_tokens, non_cache_input_tokens, occurred_at) VALUES
  ('u1', 'r119', 'n1', 'x1', 'mA', 'openai', 'gpt-b', 10, 1, 2, 3, 4, 't'),
  ('u2', 'r119', 'n1', 'x1', 'mB', 'anthropic', 'gpt-a', 5, 1, 1, 1, 1, 't'),
  ('u3', 'r119', NULL, 'x1', 'mZ', 'zzz', 'zzz', 1000, 0, 0, 0, 0, 't');
)sql";
  return sql;
}

// Gives each test its own temporary home and fake service, since GoogleTest builds a new fixture
// per test. Programs are locals of the test bodies, so they are destroyed before the home and the
// service they use.
class UsageHeadless : public ::testing::Test {
 protected:
  void SetUp() override { fake_.set_account("person@example.com", "acct-Zq-token"); }
  testing::Env env() const { return service_env(fake_); }
  // Connecting comes first because the seed only inserts rows: the program must already have
  // created the tables.
  void connect_and_seed(Program& program) {
    connect_program(program);
    sqlite_exec(home_, seed_sql());
  }
  // Parses into ordered_json so that the key order of each body can still be checked. The tests
  // use the index as the number of the upload, counting refused requests as well.
  std::vector<ordered_json> posted() const {
    std::vector<ordered_json> out;
    for (const auto& request : fake_.requests_to("enterprise/process-runs"))
      out.push_back(ordered_json::parse(request.body));
    return out;
  }
  // Counts the report rows that match an SQL condition. The count comes back as text, which is why
  // it is compared with strings such as "50"; the condition "1" counts the whole table.
  std::string state(const std::string& where) const {
    return sqlite_text(home_, "SELECT COUNT(*) FROM enterprise_process_run_report_state WHERE " + where);
  }

  TempFolder home_;
  FakeEnterpriseServer fake_;
};

TEST_F(UsageHeadless, FinishedRunsGoUpFiftyAtATimeAndEachOutcomeIsRecorded) {
  Program program(home_, env());
  connect_and_seed(program);
  // The start-up recovery uploads the newest 50.
  ASSERT_EQ(program.ask("start_application_services")["ok"], true) << program.raw();
  // Read without polling, so the test relies on the start-up upload being done by the time
  // start_application_services answers.
  auto bodies = posted();
  ASSERT_EQ(bodies.size(), 1u);
  const auto& runs = bodies[0]["runs"];
  EXPECT_EQ(keys_of(bodies[0]), std::vector<std::string>{"runs"});
  ASSERT_EQ(runs.size(), 50u);
  EXPECT_EQ(runs[0]["local_run_id"], "r119");
  // Newest first, r119 down to r070 makes exactly 50 runs.
  EXPECT_EQ(runs[49]["local_run_id"], "r070");
  EXPECT_EQ(keys_of(runs[0]), kRunKeys);
  EXPECT_EQ(runs[0]["process_title"], "Org <P>");
  EXPECT_EQ(runs[0]["process_resource_id"], "R");
  EXPECT_EQ(runs[1]["status"], "interrupted");
  EXPECT_TRUE(runs[1]["finished_at"].is_null());
  // runs[2] is r117, which has no node rows: the key stays and holds an empty array.
  EXPECT_EQ(runs[2]["nodes"], json::array());
  const auto& nodes = runs[0]["nodes"];
  ASSERT_EQ(nodes.size(), 2u);  // the invalidated attempt is left out
  EXPECT_EQ(nodes[0]["local_node_run_id"], "n1");
  // n1 used two models, and the three model fields do not describe a single event. Each expected
  // value is the greatest text of its own column: mB over mA, openai over anthropic, gpt-b over
  // gpt-a.
  EXPECT_EQ(nodes[0]["model_endpoint_resource_id"], "mB");
  EXPECT_EQ(nodes[0]["model_provider"], "openai");
  EXPECT_EQ(nodes[0]["model_name"], "gpt-b");
  // Tokens are summed over the events of the node: 10 from u1 and 5 from u2 give 15, and below 4
  // and 1 give 5.
  EXPECT_EQ(nodes[0]["output_tokens"], 15);
  EXPECT_EQ(nodes[0]["non_cache_input_tokens"], 5);
  EXPECT_EQ(nodes[1]["local_node_run_id"], "n2");
  // n2 has no usage events, so its model texts are empty and its counts are zero, not null.
  EXPECT_EQ(nodes[1]["model_endpoint_resource_id"], "");
  EXPECT_EQ(nodes[1]["model_name"], "");
  EXPECT_EQ(nodes[1]["output_tokens"], 0);
  EXPECT_EQ(nodes[1]["cache_read_tokens"], 0);
  EXPECT_TRUE(nodes[1]["finished_at"].is_null());
  EXPECT_EQ(keys_of(nodes[1]), kNodeKeys);
  EXPECT_EQ(state("status = 'uploaded' AND attempts = 1 AND enterprise_id = 'e1' AND uploaded_at IS NOT NULL"), "50");

  // A 500 marks the whole batch failed with the service's whole text.
  fake_.script("enterprise/process-runs", ScriptedResponse::text(500, "down"));
  // Cancelling makes live1 the newest unreported run. It leads the next batch, followed by r069
  // down to r021, which again makes 50.
  ASSERT_EQ(program.ask("cancel_process_run", {{"runId", "live1"}})["ok"], true) << program.raw();
  // Waits for the rows and not for the request, because the outcome can only be recorded after the
  // service has answered.
  ASSERT_TRUE(eventually([&] { return state("status = 'failed'") == "50"; }));
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_EQ(posted()[1]["runs"][0]["local_run_id"], "live1");
  EXPECT_EQ(posted()[1]["runs"][0]["status"], "cancelled");
  // In SQLite, joining text with NULL gives NULL, so COALESCE is needed to see the other two
  // values while uploaded_at is still unset.
  EXPECT_EQ(sqlite_text(home_, "SELECT attempts || '|' || last_error || '|' || COALESCE(uploaded_at, 'none') FROM "
                               "enterprise_process_run_report_state WHERE process_run_id = 'live1'"),
            "1|Morvane enterprise service returned 500 Internal Server Error|none");

  // A refused token is refreshed once and the same batch sent again.
  const auto refreshes = fake_.requests_to("enterprise/token").size();
  // Only one refusal is scripted, so the repeated request gets the fake's normal answer.
  fake_.script("enterprise/process-runs",
               ScriptedResponse::json(401, R"({"message":"Artifact token does not include usage:write"})"));
  ASSERT_EQ(program.ask("cancel_process_run", {{"runId", "live2"}})["ok"], true) << program.raw();
  // Failed runs are picked again along with new ones. This batch is live2, live1 and r069 down to
  // r022, and with the first 50 that makes 100. live2 takes the place of r021, which keeps its
  // failed row.
  ASSERT_TRUE(eventually([&] { return state("status = 'uploaded'") == "100"; }));
  ASSERT_EQ(posted().size(), 4u);
  EXPECT_EQ(posted()[2], posted()[3]);
  EXPECT_EQ(fake_.requests_to("enterprise/token").size(), refreshes + 1);
  // Index 3 is the repeated request. It must carry the token the service holds now, not the one
  // that was refused.
  EXPECT_EQ(fake_.requests_to("enterprise/process-runs")[3].header("authorization"), "Bearer " + fake_.access_token());
  // live1 failed in the batch before and went up in this one: its attempts rise from 1 to 2 and
  // the success clears the old error.
  EXPECT_EQ(state("process_run_id = 'live1' AND status = 'uploaded' AND attempts = 2 AND last_error IS NULL"), "1");

  // Refused twice: no attempt is recorded.
  fake_.script("enterprise/process-runs", ScriptedResponse::text(401, "no"));
  // Two refusals are needed, since the first one only leads to a token refresh and a second send.
  fake_.script("enterprise/process-runs", ScriptedResponse::text(401, "no"));
  ASSERT_EQ(program.ask("cancel_process_run", {{"runId", "live3"}})["ok"], true) << program.raw();
  // Polls the requests because no row will change in this case. Four earlier requests and two
  // refused ones make six.
  ASSERT_TRUE(eventually([&] { return posted().size() == 6u; }));
  // Once the program has stopped, the rows and the log read below can no longer change.
  program.stop();
  // 100 uploaded and r021, still failed from the 500; nothing for live3.
  EXPECT_EQ(state("1"), "101");
  EXPECT_EQ(state("process_run_id = 'live3'"), "0");
  EXPECT_EQ(posted()[4]["runs"].size(), 23u);  // live3 and the 22 runs left
  for (const auto& body : posted())
    for (const auto& run : body["runs"]) {
      EXPECT_NE(run["local_run_id"], "q-done");
      EXPECT_NE(run["local_run_id"], "l-done");
    }
  const std::string log = program.stderr_text();
  // The newline at the end of the expected text pins the end of the log line, so anything logged
  // after the status would fail the check.
  EXPECT_THAT(log, ::testing::HasSubstr("[usage] run_id=live1 phase=enterprise_usage_upload_failed error=Morvane "
                                        "enterprise service returned 500 Internal Server Error\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("[usage] run_id=live2 phase=enterprise_usage_upload uploaded=50\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("[usage] run_id=live3 phase=enterprise_usage_upload_failed error=Morvane "
                                        "enterprise service returned 401 Unauthorized\n"));
}

TEST_F(UsageHeadless, WithoutAConnectionACancelSendsNothing) {
  // A first program is started and stopped so that the tables exist. The seed is then written
  // while no program is running, and without connecting to an enterprise.
  Program seeding(home_, env());
  ASSERT_EQ(seeding.ask("list_conversations")["ok"], true) << seeding.raw();
  seeding.stop();
  Database(data_folder(home_)).exec(seed_sql());
  Program program(home_, env());
  ASSERT_EQ(program.ask("start_application_services")["ok"], true) << program.raw();
  auto cancelled = program.ask("cancel_process_run", {{"runId", "live1"}});
  ASSERT_EQ(cancelled["ok"], true) << program.raw();
  // An upload that must not happen cannot be polled for, so the test leaves half a second for a
  // wrong one to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  program.stop();
  // This covers requests to every path, so the program may not ask for a token either.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_THAT(program.stderr_text(), ::testing::Not(::testing::HasSubstr("[usage]")));
}

// The other tests insert finished runs or cancel open ones. Here a published process really runs
// to its end, and that end must cause the upload.
TEST_F(UsageHeadless, ARunThatCompletesThroughTheRunLoopIsReported) {
  app::testing::processes::ProcessProgram program(home_, env());
  ASSERT_EQ(program.ask("save_enterprise_account",
                        {{"input", {{"email", "person@example.com"}, {"token", "acct-Zq-token"}}}})["ok"],
            true);
  ASSERT_EQ(program.ask("connect_enterprise", {{"input", {{"enterpriseId", "e1"}}}})["ok"], true);
  using app::testing::processes::board;
  using app::testing::processes::edge;
  // One edge leads straight from the start terminal to the stop terminal, so the run can complete
  // without waiting for anything.
  const std::string process = program.publish(board({}, {edge("e1", "terminal-start", "terminal-stop")}), "Org flow");
  // Ties the newly published process to artifact R of e1, the link by which runs are chosen for
  // reporting. managed_by is 'enterprise_publisher' here and 'enterprise' in the seeded rows, and
  // runs of both kinds must be reported.
  sqlite_exec(home_, "UPDATE processes SET managed_by = 'enterprise_publisher', managed_resource_id = 'R' WHERE id = '" +
                         process + "';\n"
                         "INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, "
                         "manifest_json, status, updated_at) VALUES ('R', 'e1', 'process', '1', 'P', '{}', "
                         "'installed', 't');\n");
  // Started before the run exists, so the start-up recovery finds nothing to send and the single
  // request expected below can only come from the run's completion.
  ASSERT_EQ(program.ask("start_application_services")["ok"], true);
  const std::string thread = program.new_conversation();
  const json started = program.value("start_process_run",
                                     {{"input", {{"workspaceThreadId", thread}, {"processId", process}}}});
  const std::string run_id = started["run"]["id"];
  EXPECT_EQ(program.wait_end(run_id)["status"], "completed");
  ASSERT_TRUE(eventually([&] { return state("status = 'uploaded'") == "1"; })) << program.child().stderr_text();
  program.stop();
  const auto bodies = posted();
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0]["runs"].size(), 1u);
  EXPECT_EQ(bodies[0]["runs"][0]["local_run_id"], run_id);
  EXPECT_EQ(bodies[0]["runs"][0]["process_resource_id"], "R");
  EXPECT_EQ(bodies[0]["runs"][0]["status"], "completed");
  EXPECT_EQ(bodies[0]["runs"][0]["process_title"], "Org flow");
  EXPECT_THAT(program.child().stderr_text(),
              ::testing::HasSubstr("[usage] run_id=" + run_id + " phase=enterprise_usage_upload uploaded=1\n"));
}

// After leaving one organization and joining another, the first one's runs
// (their process kept archived) are not reported to the second.
TEST_F(UsageHeadless, RunsOfTheOrganizationLeftAreNeverReportedToTheNextOne) {
  Program program(home_, env());
  connect_program(program);
  // A process of the organization `enterprise` with one finished run.
  const auto seed = [&](const std::string& id, const std::string& resource, const std::string& enterprise) {
    // {0} is the process id, {1} the resource and {2} the enterprise. Doubled braces are fmt's way
    // to write a literal brace, so '{{}}' reaches SQLite as '{}'.
    sqlite_exec(home_, fmt::format(R"sql(
INSERT INTO processes (id, title, draft_json, created_at, updated_at, managed_by, managed_resource_id, locked)
  VALUES ('{0}', 'T', '{{}}', 't', 't', 'enterprise', '{1}', 1);
INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at)
  VALUES ('{0}', 'v1', 'T', '{{}}', 't');
INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, manifest_json,
  status, updated_at) VALUES ('{1}', '{2}', 'process', '1', 'T', 'process', '{0}', '{{}}', 'installed', 't');
INSERT INTO process_runs (id, process_id, process_version, status, started_at, updated_at, finished_at)
  VALUES ('{0}-done', '{0}', 'v1', 'completed', '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z');
)sql",
                                   id, resource, enterprise));
  };
  // PA is added while e1 is still connected, so the disconnect below has to deal with it as a
  // process of that organization.
  seed("PA", "RA", "e1");
  ASSERT_EQ(program.ask("disconnect_enterprise")["ok"], true) << program.raw();
  // Three columns joined into one text: archived is 1, managed_by is enterprise and the resource
  // is RA. The process and its link outlive the disconnect, so PA-done must be held back by its
  // enterprise and not by missing rows.
  EXPECT_EQ(sqlite_text(home_, "SELECT archived || managed_by || managed_resource_id FROM processes WHERE id = 'PA'"),
            "1enterpriseRA");
  ASSERT_EQ(program.ask("connect_enterprise", {{"input", {{"enterpriseId", "e2"}}}})["ok"], true) << program.raw();
  seed("PB", "RB", "e2");
  ASSERT_EQ(program.ask("start_application_services")["ok"], true) << program.raw();
  program.stop();
  const auto bodies = posted();
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0]["runs"].size(), 1u);
  EXPECT_EQ(bodies[0]["runs"][0]["local_run_id"], "PB-done");
  // group_concat takes in the whole table, so a row of any status for PA-done would add a second
  // entry and fail the check.
  EXPECT_EQ(sqlite_text(home_, "SELECT group_concat(process_run_id || ':' || enterprise_id) FROM "
                               "enterprise_process_run_report_state"),
            "PB-done:e2");
}

}  // namespace
}  // namespace morvane::enterprise::usage_headless_test
