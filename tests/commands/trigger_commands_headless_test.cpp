/*
 * Drives a started program through its trigger commands and checks both the answers and what ends
 * up in its database. A test publishes a process, saves a trigger, binds the two and asks for a
 * firing with test_trigger; the returned events name the runs, which are then followed to their
 * end. The fixture's home folder is the shared state: the program works in it, and SQL reads
 * beside the program look into the same folder. These tests do not start the application services,
 * so firings come from test_trigger rather than from a schedule. The keyring tests skip themselves
 * without a private session.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/headless_program.hpp"
#include "app/process_program.hpp"

namespace morvane::commands::trigger_commands_headless_test {
namespace {

using app::testing::database_bytes;
using app::testing::keyring_item;
using app::testing::read_beside;
using app::testing::TempFolder;
using app::testing::processes::board;
using app::testing::processes::decision_node;
using app::testing::processes::edge;
using app::testing::processes::error_text;
using app::testing::processes::ProcessProgram;
using app::testing::processes::text_field;
using nlohmann::json;

json start_to_stop() { return board({}, {edge("e1", "terminal-start", "terminal-stop")}); }

// Both answers of the gate lead to the stop node, so either one completes the run. Until
// resolve_manual_gate names an edge, the run rests in waiting_manual_gate and still counts as
// active, which lets a test keep a process busy for as long as it needs.
json manual_gate_board() {
  return board({decision_node("Gate", true)},
               {edge("e1", "terminal-start", "Gate"), edge("e-yes", "Gate", "terminal-stop", "yes", "Yes"),
                edge("e-no", "Gate", "terminal-stop", "no", "No")});
}

// An hour is far longer than a test takes, so a trigger saved with this does not come due in the
// middle of one.
const json kHourly = {{"every", 1}, {"unit", "hours"}};

// A new fixture object, and with it a new home folder, is made for each test. Programs are locals
// of the test body, so they are gone before the folder member is destroyed.
class TriggerPrograms : public ::testing::Test {
 protected:
  // Takes the id straight from the result, so this is for saves expected to succeed. Tests of
  // refused saves use ask and error_text instead.
  std::string save(ProcessProgram& program, const std::string& name, const json& config = kHourly,
                   const std::string& kind = "interval") {
    return program.value("save_trigger", {{"input", {{"name", name}, {"kind", kind}, {"config", config}}}})["id"];
  }
  // Hands back the whole answer rather than its value, so a caller can check "ok" after a good
  // binding or read the error text of a refused one.
  json bind(ProcessProgram& program, const std::string& trigger, const std::string& process,
            const std::string& policy = "queue", bool enabled = true) {
    return program.ask("bind_trigger_to_process",
                       {{"input",
                         {{"triggerId", trigger}, {"processId", process}, {"concurrencyPolicy", policy},
                          {"enabled", enabled}}}});
  }
  // The result is an array with one event per enabled binding, in the state the event had when the
  // command returned: with a run, queued, skipped or failed.
  json fire(ProcessProgram& program, const std::string& trigger) {
    return program.value("test_trigger", {{"input", {{"triggerId", trigger}}}});
  }
  std::string beside(const std::string& sql) { return read_beside(home, sql); }

  TempFolder home;
};

TEST_F(TriggerPrograms, SavesAreCheckedAndNewTriggersStartWithoutHistory) {
  ProcessProgram program(home);
  auto refused = [&](const std::string& kind, const json& config) {
    return error_text(program.ask("save_trigger", {{"input", {{"name", "T"}, {"kind", kind}, {"config", config}}}}));
  };
  // Kinds are matched with their case: "interval" and "remote" are accepted elsewhere in these
  // tests, while the capitalised forms are refused.
  EXPECT_EQ(refused("Interval", kHourly), "Unsupported trigger kind 'Interval'.");
  EXPECT_EQ(refused("Remote", json::object()), "Unsupported trigger kind 'Remote'.");
  EXPECT_EQ(refused("interval", {{"every", 0}, {"unit", "hours"}}),
            "Interval trigger requires a positive 'every' value.");
  // None of the three refused saves may leave a trigger behind.
  EXPECT_EQ(program.value("list_triggers"), json::array());

  const json saved =
      program.value("save_trigger", {{"input", {{"name", "  Nightly  "}, {"kind", "interval"}, {"config", kHourly}}}});
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means the
  // id begins with "trig-".
  EXPECT_EQ(saved["id"].get<std::string>().rfind("trig-", 0), 0u) << saved;
  EXPECT_EQ(saved["name"], "Nightly");
  EXPECT_EQ(saved["enabled"], true);
  // A new trigger has no history, yet its next fire time is already worked out at the save.
  for (const char* key : {"lastFiredAt", "lastStatus", "lastError"}) EXPECT_TRUE(saved[key].is_null()) << key;
  EXPECT_TRUE(saved["nextFireAt"].is_string());
  EXPECT_EQ(program.value("get_trigger", {{"id", saved["id"]}}), saved);

  EXPECT_EQ(error_text(program.ask("set_trigger_enabled", {{"input", {{"id", "nope"}, {"enabled", false}}}})),
            "Trigger 'nope' was not found");
  const json off = program.value("set_trigger_enabled", {{"input", {{"id", saved["id"]}, {"enabled", false}}}});
  EXPECT_EQ(off["enabled"], false);
  // Switching a trigger off keeps its planned time; only the enabled flag is expected to differ.
  EXPECT_EQ(off["nextFireAt"], saved["nextFireAt"]);
  program.stop();
}

TEST_F(TriggerPrograms, AFiringStartsOneHiddenRunPerEnabledBindingSeededWithTheFiring) {
  ProcessProgram program(home);
  const std::string report = program.publish(start_to_stop(), "Report builder");
  const std::string audit = program.publish(start_to_stop(), "Audit");
  const std::string idle = program.publish(start_to_stop(), "Idle");
  const std::string t = save(program, "Weekly");
  ASSERT_EQ(bind(program, t, report)["ok"], true);
  ASSERT_EQ(bind(program, t, audit)["ok"], true);
  // The last argument stores this binding as disabled. It still counts among the three listed
  // below, but gets no event and no run.
  ASSERT_EQ(bind(program, t, idle, "queue", false)["ok"], true);
  EXPECT_EQ(program.value("list_trigger_bindings", {{"triggerId", t}}).size(), 3u);

  const json events = fire(program, t);
  ASSERT_EQ(events.size(), 2u) << events;
  // Audit comes first although Report builder was bound before it, so callers must not read the
  // events in binding order.
  EXPECT_EQ(events[0]["processTitle"], "Audit");
  EXPECT_EQ(events[1]["processTitle"], "Report builder");
  for (const auto& event : events) {
    EXPECT_EQ(event["sourceKind"], "test");
    EXPECT_EQ(event["sourceEventName"], "trigger.test");
    EXPECT_EQ(event["payload"], json({{"test", true}}));
    EXPECT_EQ(event["triggerId"], t);
    ASSERT_TRUE(event["processRunId"].is_string()) << event;
    const std::string run = event["processRunId"];
    // The run is waited for before its checkpoint is read, so the query looks at a row that has
    // settled.
    EXPECT_EQ(program.wait_end(run)["status"], "completed");
    EXPECT_EQ(beside(fmt::format(
                  "SELECT json_extract(checkpoint_json, '$.messages[0].agentName') FROM process_runs WHERE id = '{}'", run)),
              "trigger");
    const std::string content = beside(
        fmt::format("SELECT json_extract(checkpoint_json, '$.messages[0].content') FROM process_runs WHERE id = '{}'", run));
    // The first message is a fixed sentence, a blank line and the firing as JSON indented by two
    // spaces. With the keys in alphabetical order the payload and event name come first and can be
    // compared exactly; the event id differs from run to run and is searched for separately.
    EXPECT_EQ(content.rfind("Process trigger fired.\n\n{\n  \"payload\": {\n    \"test\": true\n  },\n"
                            "  \"sourceEventName\": \"trigger.test\",",
                            0),
              0u)
        << content;
    EXPECT_NE(content.find(fmt::format("\"triggerEventId\": \"{}\"", event["id"].get<std::string>())), std::string::npos);
  }
  // The inner query sorts before group_concat joins, which gives a fixed text to compare. Exactly
  // two hidden conversations are expected, so a run of the disabled binding would show up as
  // "Idle".
  EXPECT_EQ(beside("SELECT group_concat(title, '|') FROM (SELECT title FROM conversations WHERE "
                   "hidden_from_threads = 1 ORDER BY title)"),
            "Audit|Report builder");
  program.stop();
}

TEST_F(TriggerPrograms, PoliciesQueueBehindAndSkipBesideAnActiveRun) {
  ProcessProgram program(home);
  const std::string process = program.publish(manual_gate_board(), "Gated");
  const std::string g = save(program, "G");
  const std::string s = save(program, "S");
  // Both triggers are bound to the same process. The policy belongs to the binding, so one active
  // run makes G's next firing wait and S's firing give up.
  ASSERT_EQ(bind(program, g, process, "queue")["ok"], true);
  ASSERT_EQ(bind(program, s, process, "skip")["ok"], true);

  const json first = fire(program, g);
  ASSERT_EQ(first.size(), 1u);
  const std::string run = first[0]["processRunId"];
  // The run has stopped at the gate but not ended, and from here on it is what the other firings
  // run into.
  EXPECT_EQ(program.wait_end(run)["status"], "waiting_manual_gate");

  const json skipped = fire(program, s);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["status"], "skipped");
  EXPECT_EQ(skipped[0]["error"], "Process already has an active run.");

  const json second = fire(program, g);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["status"], "queued");
  EXPECT_TRUE(second[0]["processRunId"].is_null());

  // The mark is taken before the gate is answered, so the wait below looks at what follows and is
  // not satisfied by the earlier stop at the gate.
  const std::size_t from = program.mark();
  ASSERT_EQ(program.ask("resolve_manual_gate", {{"input",
                                                 {{"runId", run},
                                                  {"gateNodeId", "Gate"},
                                                  {"selectedEdgeId", "e-yes"},
                                                  {"note", "go"}}}})["ok"],
            true);
  EXPECT_EQ(program.wait_end(run, from)["status"], "completed");
  // Reads the event afresh from G's list, since the copies returned by fire keep the status of
  // that moment. An id that is not listed gives a null json.
  auto event_of = [&](const std::string& id) {
    for (const auto& e : program.value("list_trigger_events", {{"triggerId", g}}))
      if (e["id"] == id) return e;
    return json();
  };
  EXPECT_EQ(event_of(first[0]["id"])["status"], "succeeded");

  // Once the third firing has returned, the second has the free place and the third waits behind
  // it: the older event goes first. The second's run halts at the same gate, so the process is
  // busy again.
  const json third = fire(program, g);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0]["status"], "queued");
  const json dispatched = event_of(second[0]["id"]);
  EXPECT_EQ(dispatched["status"], "dispatched");
  EXPECT_TRUE(dispatched["processRunId"].is_string()) << dispatched;
  program.stop();
}

TEST_F(TriggerPrograms, AFailedLaunchFailsItsEventAndLeavesNoThread) {
  ProcessProgram program(home);
  json b = start_to_stop();
  // Gives the start node an input that must be filled in. A firing carries no value for it, so the
  // launch is refused after the event has already been created.
  b["nodes"][0]["startSettings"] = {{"inputs", {text_field("f1", "Customer")}}};
  const std::string process = program.publish(b, "Intake");
  const std::string t = save(program, "T");
  ASSERT_EQ(bind(program, t, process)["ok"], true);
  // The firing itself still succeeds: the refusal is reported in the event's status and error, not
  // as an error of the command.
  const json events = fire(program, t);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "failed");
  EXPECT_EQ(events[0]["error"], "Start input 'Customer' is required.");
  // Covers the thread under either sign, its title or its hidden flag, so one left half prepared
  // is noticed too.
  EXPECT_EQ(beside("SELECT COUNT(*) FROM conversations WHERE title = 'Triggered process' OR hidden_from_threads = 1"),
            "0");
  program.stop();
}

TEST_F(TriggerPrograms, BindingsAreCheckedAndDeletedTriggersKeepTheirEvents) {
  ProcessProgram program(home);
  const std::string process = program.publish(start_to_stop(), "Flow");
  const std::string t = save(program, "T");
  EXPECT_EQ(error_text(bind(program, t, process, "Queue")), "Unsupported trigger concurrency policy 'Queue'.");
  // The unknown process is refused by the database's foreign key, so the text is the one SQLite
  // gives.
  EXPECT_EQ(error_text(bind(program, t, "proc-unknown")), "FOREIGN KEY constraint failed");
  EXPECT_EQ(error_text(program.ask("unbind_trigger_from_process", {{"id", "x"}})), "Trigger binding 'x' was not found");
  const json binding = bind(program, t, process);
  ASSERT_EQ(binding["ok"], true);
  EXPECT_EQ(program.value("list_process_triggers", {{"processId", process}}).size(), 1u);

  const json events = fire(program, t);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(program.wait_end(events[0]["processRunId"])["status"], "completed");
  EXPECT_TRUE(program.value("delete_trigger", {{"id", t}}).is_null());
  // A null trigger id lists events without regard to their trigger, the one way left to find them
  // after the deletion has cleared their triggerId.
  const json kept = program.value("list_trigger_events", {{"triggerId", nullptr}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["id"], events[0]["id"]);
  EXPECT_TRUE(kept[0]["triggerName"].is_null());
  EXPECT_TRUE(kept[0]["triggerId"].is_null());
  EXPECT_EQ(error_text(program.ask("delete_trigger", {{"id", t}})), fmt::format("Trigger '{}' was not found", t));
  // The binding goes with its trigger, while the event above stays.
  EXPECT_EQ(program.value("list_process_triggers", {{"processId", process}}), json::array());
  program.stop();
}

// Remote credentials against a private gnome-keyring.
class TriggerKeyringHeadless : public TriggerPrograms {
 protected:
  // A skip raised in SetUp keeps the test body from running. The variable merely has to exist; its
  // value is not looked at.
  void SetUp() override {
    if (!std::getenv("MORVANE_KEYRING_SESSION")) GTEST_SKIP() << "needs the private keyring session";
  }
  const std::vector<std::pair<std::string, std::string>> keyring = {{"MORVANE_TEST_CREDENTIAL_STORE", ""}};

  // A null argument leaves the member out altogether, so a test can tell a missing credential from
  // a blank one.
  json remote(const json& token, const json& key) {
    json config = {{"process", "billing"}};
    if (!token.is_null()) config["apiToken"] = token;
    if (!key.is_null()) config["key"] = key;
    return config;
  }
  // Finds the id under which the keyring holds one credential of a trigger. COALESCE turns a
  // missing row into empty text, so a removed reference can be compared like any other value.
  std::string reference(const std::string& id, const std::string& label) {
    return beside(fmt::format("SELECT COALESCE((SELECT id FROM secret_refs WHERE owner_type = 'remote_trigger' AND "
                              "owner_id = '{}' AND kind = 'credential' AND label = '{}'), '')",
                              id, label));
  }
};

TEST_F(TriggerKeyringHeadless, RemoteCredentialsLiveOnlyInTheKeyring) {
  const std::string token(40, 't');
  const std::string key(40, 'k');
  std::string id;
  {
    ProcessProgram program(home, keyring);
    auto refused = [&](const json& config) {
      return error_text(program.ask("save_trigger", {{"input", {{"name", "R"}, {"kind", "remote"}, {"config", config}}}}));
    };
    // 31 characters is one below the limit. The next call has a blank token and no key at all, and
    // the error names the token, so that one is checked first.
    EXPECT_EQ(refused(remote(std::string(31, 'a'), key)),
              "Remote trigger API token and key must contain at least 32 characters.");
    EXPECT_EQ(refused(remote("   ", nullptr)), "Remote trigger API token is required.");
    EXPECT_EQ(refused(remote(token, " ")), "Remote trigger key is required.");
    EXPECT_EQ(beside("SELECT COUNT(*) FROM secret_refs WHERE owner_type = 'remote_trigger'"), "0");
    EXPECT_EQ(program.value("list_triggers"), json::array());

    std::string two_byte;
    // Each round adds one character of two UTF-8 bytes: 16 characters, 32 bytes. The save is
    // accepted, so the limit is measured in bytes.
    for (int i = 0; i < 16; ++i) two_byte += "\xC3\xA9";
    const std::string wide = save(program, "Wide", remote(two_byte, key), "remote");
    EXPECT_EQ(program.value("get_trigger", {{"id", wide}})["config"]["apiToken"], two_byte);
    EXPECT_TRUE(program.value("delete_trigger", {{"id", wide}}).is_null());

    // Spaces, tab and newline around the credentials are removed before they are stored, so both
    // come back as the bare 40 characters.
    const json saved = program.value(
        "save_trigger",
        {{"input", {{"name", "R"}, {"kind", "remote"}, {"config", remote("  " + token + "\n", "\t" + key + " ")}}}});
    id = saved["id"];
    EXPECT_EQ(saved["config"]["apiToken"], token);
    EXPECT_EQ(saved["config"]["key"], key);
    const json loaded = program.value("get_trigger", {{"id", id}});
    EXPECT_EQ(loaded["config"]["apiToken"], token);
    EXPECT_EQ(loaded["config"]["key"], key);
    EXPECT_EQ(json::parse(beside(fmt::format("SELECT config_json FROM triggers WHERE id = '{}'", id))),
              json({{"credentialsStored", true}, {"process", "billing"}}));
    // Saving again under the same id does not carry the stored credentials over; the caller has to
    // send them each time.
    EXPECT_EQ(error_text(program.ask("save_trigger",
                                     {{"input", {{"id", id}, {"name", "R"}, {"kind", "remote"}, {"config", {{"process", "billing"}}}}}})),
              "Remote trigger API token is required.");
    program.stop();
  }
  // Searches the raw bytes once the program has stopped. A query would show current rows only,
  // while this also finds a secret left behind in an unused part of the file.
  const std::string bytes = database_bytes(home);
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find(key), std::string::npos);

  ProcessProgram program(home, keyring);
  // Both references are read before the kind changes, because afterwards the rows are gone and the
  // keyring items could no longer be looked up.
  const std::string token_ref = reference(id, "api_token");
  const std::string key_ref = reference(id, "trigger_key");
  EXPECT_EQ(keyring_item(token_ref), token);
  EXPECT_EQ(keyring_item(key_ref), key);
  // Turning the remote trigger into an interval one must clear both keyring items and their
  // references.
  const json interval =
      program.value("save_trigger", {{"input", {{"id", id}, {"name", "R"}, {"kind", "interval"}, {"config", kHourly}}}});
  EXPECT_EQ(interval["config"], kHourly);
  EXPECT_EQ(keyring_item(token_ref), "");
  EXPECT_EQ(keyring_item(key_ref), "");
  EXPECT_EQ(reference(id, "api_token"), "");
  program.stop();
}

TEST_F(TriggerKeyringHeadless, CredentialsStillInAStoredConfigurationMoveToTheKeyringOnTheirFirstRead) {
  const std::string token(32, 'p');
  const std::string key(33, 'q');
  // The row has to be in place before the program starts. The doubled braces are fmt's way of
  // writing single ones, and the spaces around the token show that the move trims it as a save
  // would.
  app::testing::prepared_data_folder(
      home, fmt::format("INSERT INTO triggers (id, name, kind, config_json, created_at, updated_at) VALUES ('trig-old', "
                        "'Old', 'remote', '{{\"apiToken\":\" {} \",\"key\":\"{}\",\"process\":\"p\"}}', "
                        "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                        token, key));
  ProcessProgram program(home, keyring);
  const json loaded = program.value("get_trigger", {{"id", "trig-old"}});
  EXPECT_EQ(loaded["config"]["apiToken"], token);
  EXPECT_EQ(loaded["config"]["key"], key);
  // Reading the trigger has rewritten its row: the secrets are out and credentialsStored is in
  // their place.
  EXPECT_EQ(json::parse(beside("SELECT config_json FROM triggers WHERE id = 'trig-old'")),
            json({{"credentialsStored", true}, {"process", "p"}}));
  EXPECT_EQ(keyring_item(reference("trig-old", "api_token")), token);
  EXPECT_EQ(keyring_item(reference("trig-old", "trigger_key")), key);
  program.stop();
}

// One lost keyring item no longer hides every trigger: the list shows that
// trigger as stored, without the lost secret; reading it alone still fails.
TEST_F(TriggerKeyringHeadless, AMissingKeyringItemHidesOnlyItsOwnSecret) {
  const std::string token(32, 't');
  const std::string key(32, 'k');
  ProcessProgram program(home, keyring);
  const std::string kept = save(program, "Kept", remote(token, key), "remote");
  const std::string lost = save(program, "Lost", remote(token, key), "remote");
  // Removes the item from the keyring alone. The row in secret_refs stays, so the program holds a
  // reference that leads nowhere.
  const std::string command = fmt::format("secret-tool clear service quillet account '{}'", reference(lost, "api_token"));
  ASSERT_EQ(std::system(command.c_str()), 0);

  const json listed = program.value("list_triggers");
  ASSERT_EQ(listed.size(), 2u) << listed;
  // Both triggers were saved with equal secrets, so they are told apart by id. The lost one still
  // shows its key, as only its token was removed.
  for (const auto& trigger : listed) {
    EXPECT_EQ(trigger["config"]["credentialsStored"], true);
    EXPECT_EQ(trigger["config"]["key"], key);
    if (trigger["id"] == kept) {
      EXPECT_EQ(trigger["config"]["apiToken"], token);
    } else {
      EXPECT_FALSE(trigger["config"].contains("apiToken")) << trigger;
    }
  }
  EXPECT_EQ(error_text(program.ask("get_trigger", {{"id", lost}})),
            fmt::format("Remote trigger '{}' API token is missing.", lost));
  EXPECT_EQ(program.value("get_trigger", {{"id", kept}})["config"]["apiToken"], token);
  program.stop();
}

}  // namespace
}  // namespace morvane::commands::trigger_commands_headless_test
