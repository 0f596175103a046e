// The trigger tools as a model meets them: the fake provider asks for the
// calls, in a chat run and in a process step, and the program answers from
// its own triggers, bindings and trigger service.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_program.hpp"
#include "tool_call_run.hpp"

namespace morvane::app::testing {
// Named: the unity batch shares its anonymous namespace with the other tool tests.
namespace trigger_tools {

using processes::board;
using processes::edge;
using processes::ProcessProgram;
using processes::process_node;
using tool_calls::tool_outcomes;

// Compared byte for byte with the request the provider receives, so a change in the group's
// wording has to be made here too.
constexpr const char* kGroupText =
    "Internal triggers: search, create, update, bind, and test-run process triggers. Use "
    "internal.capabilities_search to discover matching capabilities.";
constexpr const char* kSummary = "Executed internal trigger tool.";

// Parentheses matter: with braces this would be a two-character string, not forty times one
// letter.
const std::string kToken(40, 't');
const std::string kKey(36, 'k');

json simple_board() { return board({}, {edge("e1", "terminal-start", "terminal-stop")}); }

// Lets a test compare the complete key set, so an added key fails as well as a missing one. The
// expected lists are in byte order: bindingReplacement comes before bindings because R sorts
// before s.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A test calls start, makes its tool calls one by one, reads what it needs from the live program,
// then calls finish and checks the journal's outcomes by index. The index equals the position of
// the call, since a refused call leaves an outcome just as a successful one does.
class TriggerToolsHeadless : public ::testing::Test {
 protected:
  // Has to run before the other helpers, which use program_ without checking it; the optional is
  // empty until then.
  void start() {
    program_.emplace(home_);
    program_->save_endpoint(server_);
    conversation_ = program_->new_conversation();
  }

  // One run per call: a run gives up after a few failed calls in a row.
  void call(const std::string& id, const json& arguments) {
    tool_calls::run_calls(*program_, server_, conversation_, {{id, arguments}});
  }

  std::string save_trigger(const json& input) { return program_->value("save_trigger", {{"input", input}})["id"]; }

  // Creates a schedule trigger and a binding to the process, so the trigger has one process to
  // start; the returned id is the trigger's.
  std::string daily_report_bound_to(const std::string& process) {
    const std::string id = save_trigger({{"name", "Daily report"},
                                         {"kind", "schedule"},
                                         {"config", {{"rule", {{"type", "daily"}, {"time", "09:00"}}}}}});
    program_->value("bind_trigger_to_process",
                    {{"input", {{"triggerId", id}, {"processId", process}, {"concurrencyPolicy", "queue"}}}});
    return id;
  }

  // Stops and destroys the program before the journal is read from its database, so the outcomes
  // are final. program_ is empty afterwards: calls through it must come earlier.
  std::vector<json> finish() {
    program_->stop();
    program_.reset();
    return tool_outcomes(home_);
  }

  // Declared ahead of program_, so the folder and the server outlive the program that uses them.
  TempFolder home_;
  FakeProviderServer server_;
  std::optional<ProcessProgram> program_;
  std::string conversation_;
};

// Checks the parts common to successful calls and returns the tool's own result. These are EXPECT
// checks, as ASSERT needs a function returning void, so the test goes on after a mismatch.
json result_of(const json& outcome, const char* effect) {
  EXPECT_EQ(outcome["ok"], true) << outcome;
  EXPECT_EQ(outcome["summary"], kSummary) << outcome;
  EXPECT_EQ(outcome["toolEffect"], effect) << outcome;
  return outcome["output"]["structuredContent"];
}

// For refusals whose message is in the summary; for a call stopped by the schema check the message
// is read from output.error instead.
std::string failure_of(const json& outcome) {
  EXPECT_EQ(outcome["ok"], false) << outcome;
  return outcome["summary"];
}

// The capability search finds the four with their schemas; a run filter
// that blacklists the family leaves neither the tools nor the group text.
TEST_F(TriggerToolsHeadless, TheCatalogOffersTheFamilyUnlessTheRunFilterRemovesIt) {
  start();
  const auto search_capabilities = [&](const json& run_config) {
    // Two replies per run: the first makes the model ask for the search, the second ends the run.
    server_.enqueue(ScriptedResponse::json(
        200, responses_object(std::nullopt, {morvane::testing::function_call("call_c", "internal_capabilities_search",
                                                                            {{"query", {"trigger"}}})})
                 .dump()));
    server_.enqueue(answer_reply("Done"));
    // Taken before the message is sent, so the wait below can't match progress of an earlier run.
    const std::size_t from = program_->mark();
    program_->value("send_message", {{"conversationId", conversation_}, {"content", "Go"}, {"runConfig", run_config}});
    // Also accepts failed, so a broken run fails the comparison instead of waiting for a
    // completion that won't come.
    EXPECT_EQ(program_->wait_event(
                  "agent-progress",
                  [](const json& p) { return p["status"] == "completed" || p["status"] == "failed"; }, from)["status"],
              "completed");
  };
  search_capabilities(tool_calls::kPlainRun);
  EXPECT_NE(server_.requests().front().body.find(kGroupText), std::string::npos);
  // A conversation keeps the instructions of its first run.
  conversation_ = program_->new_conversation();
  // The number of requests so far is the index of the next one, the first of the filtered run.
  const std::size_t filtered_from = server_.requests().size();
  search_capabilities(
      {{"streamingEnabled", false}, {"mcpFilter", {{"mode", "blacklist"}, {"ids", {"internal:triggers"}}}}});
  const std::string filtered = server_.requests()[filtered_from].body;
  EXPECT_EQ(filtered.find("Internal triggers:"), std::string::npos);
  EXPECT_EQ(filtered.find("internal.triggers"), std::string::npos);
  // The search's answer as the model read it in the next request: the
  // schemas keep their keys in byte order.
  const std::string answered = server_.requests()[1].body;
  // The tool result travels as a JSON string inside the JSON request, hence the backslashes in
  // front of the quotes. The array keeps the order of the schema, not the byte order of the keys.
  EXPECT_NE(answered.find(R"(\"required\":[\"triggerId\",\"name\",\"kind\",\"config\",\"enabled\"])"),
            std::string::npos);
  EXPECT_NE(answered.find(R"(\"concurrencyPolicy\":{\"default\":\"queue\",\"enum\":[\"queue\",\"skip\",\"concurrent\"],\"type\":\"string\"})"),
            std::string::npos);

  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 2u) << json(outcomes);
  // Keeps only this family, as the search may list other capabilities too.
  const auto found = [](const json& outcome) {
    std::vector<json> hits;
    for (const auto& hit : outcome["output"]["capabilities"])
      if (hit["id"].get<std::string>().starts_with("internal.triggers.")) hits.push_back(hit);
    return hits;
  };
  EXPECT_TRUE(found(outcomes[1]).empty()) << outcomes[1];
  std::vector<std::string> ids;
  for (const auto& hit : found(outcomes[0])) {
    ids.push_back(hit["id"]);
    if (hit["id"] == "internal.triggers.search")
      EXPECT_EQ(hit["definition"]["description"],
                "Search process triggers by name, kind, config JSON, status/error, and bound process titles.");
  }
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"internal.triggers.create", "internal.triggers.run",
                                           "internal.triggers.search", "internal.triggers.update"}));
}

// Words, limits and hits as the search reads the stored triggers; a remote
// trigger shows its stored form, without its secrets.
TEST_F(TriggerToolsHeadless, SearchScoresTheStoredTriggersByTheirWords) {
  start();
  const std::string process = program_->publish(simple_board(), "Report builder");
  const std::string daily = daily_report_bound_to(process);
  const std::string remote = save_trigger(
      {{"name", "Inbound hook"}, {"kind", "remote"}, {"config", {{"process", "x"}, {"apiToken", kToken}, {"key", kKey}}}});
  // Each entry is one call, and its position is its index in outcomes: mixed case with a comma,
  // separators only, a limit of 0, one of 500, a negative one, and a word from the remote
  // trigger's name.
  for (const auto& arguments : std::vector<json>{{{"words", {"Daily, REPORT"}}},
                                                 {{"words", {" , "}}},
                                                 {{"words", {"daily"}}, {"maxResults", 0}},
                                                 {{"words", {"daily"}}, {"maxResults", 500}},
                                                 {{"words", {"daily"}}, {"maxResults", -1}},
                                                 {{"words", {"inbound"}}}})
    call("internal.triggers.search", arguments);
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 6u) << json(outcomes);

  const json found = result_of(outcomes[0], "read_only");
  EXPECT_EQ(keys_of(found), (std::vector<std::string>{"maxResults", "query", "results"}));
  // The single string "Daily, REPORT" is split at the comma and blank and put in lower case,
  // giving two words.
  EXPECT_EQ(found["query"], json({"daily", "report"}));
  // No limit was given, so the default of 10 is reported.
  EXPECT_EQ(found["maxResults"], 10);
  ASSERT_EQ(found["results"].size(), 1u) << found;
  const json& hit = found["results"][0];
  EXPECT_EQ(keys_of(hit), (std::vector<std::string>{"bindings", "matchedWords", "score", "trigger"}));
  EXPECT_EQ(hit["score"], 6);
  EXPECT_EQ(hit["matchedWords"], json({"daily", "report"}));
  EXPECT_EQ(hit["trigger"]["id"], daily);
  ASSERT_EQ(hit["bindings"].size(), 1u);
  EXPECT_EQ(hit["bindings"][0]["processTitle"], "Report builder");

  EXPECT_EQ(failure_of(outcomes[1]), "internal.triggers.search requires at least one non-empty word.");
  // Out-of-range limits are moved to the nearest bound instead of refused: 0 becomes 1 and 500
  // becomes 50.
  EXPECT_EQ(result_of(outcomes[2], "read_only")["maxResults"], 1);
  EXPECT_EQ(result_of(outcomes[3], "read_only")["maxResults"], 50);
  // A negative number fails while the arguments are decoded, so it isn't clamped like the 0 above.
  EXPECT_EQ(failure_of(outcomes[4]), "invalid value: integer `-1`, expected u64");

  const json remote_hits = result_of(outcomes[5], "read_only")["results"];
  ASSERT_EQ(remote_hits.size(), 1u) << remote_hits;
  EXPECT_EQ(remote_hits[0]["trigger"]["id"], remote);
  // The apiToken and key that were saved are gone; credentialsStored records that they exist, and
  // process stays readable.
  EXPECT_EQ(remote_hits[0]["trigger"]["config"], (json{{"credentialsStored", true}, {"process", "x"}}));
}

// Create and update through the definitions' own save: the decoded
// arguments, the binding set replaced or kept, and refusals that store
// nothing.
TEST_F(TriggerToolsHeadless, CreateAndUpdateSaveTheTriggerWithItsBindings) {
  start();
  const std::string process = program_->publish(simple_board(), "Report builder");
  const json hourly = {{"every", 1}, {"unit", "hours"}};
  // An empty triggerId still counts as given and is refused, whereas the null in the next call
  // counts as left out.
  call("internal.triggers.create", {{"triggerId", ""}, {"name", "Hourly"}, {"kind", "interval"}, {"config", hourly}});
  // The extra pair of braces makes bindings an array holding one object. Its missing
  // concurrencyPolicy is filled in as queue.
  call("internal.triggers.create", {{"triggerId", nullptr},
                                    {"name", "Hourly"},
                                    {"kind", "interval"},
                                    {"config", hourly},
                                    {"bindings", {{{"processId", process}}}}});
  // Here the policy is present but null, which is not the same as missing: decoding refuses it and
  // the trigger isn't stored.
  call("internal.triggers.create", {{"name", "Never"},
                                    {"kind", "interval"},
                                    {"config", hourly},
                                    {"bindings", {{{"processId", process}, {"concurrencyPolicy", nullptr}}}}});
  call("internal.triggers.create",
       {{"name", "Hook"}, {"kind", "remote"}, {"config", {{"process", "x"}, {"apiToken", kToken}, {"key", kKey}}}});
  const json listed = program_->value("list_triggers");
  // Of the four creates two were refused, leaving Hourly and Hook.
  ASSERT_EQ(listed.size(), 2u) << listed;
  std::string hourly_id;
  for (const auto& trigger : listed)
    if (trigger["name"] == "Hourly") hourly_id = trigger["id"];
  ASSERT_FALSE(hourly_id.empty());
  // Switched off first, so that the later update with enabled true has a change to show.
  program_->value("set_trigger_enabled", {{"input", {{"id", hourly_id}, {"enabled", false}}}});
  call("internal.triggers.update",
       {{"triggerId", "   "}, {"name", "Hourly"}, {"kind", "interval"}, {"config", hourly}, {"enabled", true}});
  // Leaves out enabled and is refused, so the name Hourly 2 first gets stored by the next call.
  call("internal.triggers.update", {{"triggerId", hourly_id}, {"name", "Hourly 2"}, {"kind", "interval"}, {"config", hourly}});
  call("internal.triggers.update",
       {{"triggerId", hourly_id}, {"name", "Hourly 2"}, {"kind", "interval"}, {"config", hourly}, {"enabled", true}});
  // An empty array is a given set and replaces the old one with nothing; a missing bindings key,
  // as in the call before, keeps it.
  call("internal.triggers.update", {{"triggerId", hourly_id},
                                    {"name", "Hourly 3"},
                                    {"kind", "interval"},
                                    {"config", hourly},
                                    {"enabled", true},
                                    {"bindings", json::array()}});
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 8u) << json(outcomes);

  EXPECT_EQ(failure_of(outcomes[0]), "internal.triggers.create does not accept triggerId; use update instead.");
  const json created = result_of(outcomes[1], "write");
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"bindingReplacement", "bindings", "trigger"}));
  // False although bindings were given: a create has no earlier set to replace.
  EXPECT_EQ(created["bindingReplacement"], false);
  EXPECT_EQ(created["trigger"]["id"], hourly_id);
  ASSERT_EQ(created["bindings"].size(), 1u) << created;
  EXPECT_EQ(created["bindings"][0]["concurrencyPolicy"], "queue");
  EXPECT_EQ(created["bindings"][0]["processId"], process);
  EXPECT_EQ(failure_of(outcomes[2]), "invalid type: null, expected a string");

  // The record hands back the secrets this call sent; the row keeps them out.
  const json hook = result_of(outcomes[3], "write")["trigger"];
  EXPECT_EQ(hook["config"]["apiToken"], kToken);
  EXPECT_EQ(hook["config"]["key"], kKey);

  EXPECT_EQ(failure_of(outcomes[4]), "internal.triggers.update requires triggerId.");
  // The schema lists "enabled" as required, and the call is checked against
  // it before the tool runs.
  EXPECT_EQ(outcomes[5]["ok"], false);
  EXPECT_EQ(outcomes[5]["output"]["error"], "Tool 'internal.triggers.update' is missing required argument 'enabled'.");
  const json kept = result_of(outcomes[6], "write");
  EXPECT_EQ(kept["bindingReplacement"], false);
  EXPECT_EQ(kept["trigger"]["enabled"], true);
  EXPECT_EQ(kept["trigger"]["name"], "Hourly 2");
  EXPECT_EQ(kept["bindings"].size(), 1u) << "bindings left out stay";
  const json cleared = result_of(outcomes[7], "write");
  EXPECT_EQ(cleared["bindingReplacement"], true);
  EXPECT_EQ(cleared["bindings"], json::array());

  // Opened after finish has stopped the program, and reads the rows themselves rather than a
  // tool's answer.
  Database db(data_folder(home_));
  EXPECT_EQ(db.text("SELECT config_json FROM triggers WHERE name = 'Hook'"), R"({"credentialsStored":true,"process":"x"})");
  EXPECT_EQ(db.text("SELECT count(*) FROM triggers"), "2") << "the refused creates stored nothing";
  // The only binding stored came with Hourly, and the last update cleared it.
  EXPECT_EQ(db.text("SELECT count(*) FROM process_trigger_bindings"), "0");
}

// A test run fires through the application's trigger service: one event
// per enabled binding, with the payload given or {"test": true}.
TEST_F(TriggerToolsHeadless, RunTestFiresTheTriggerWithItsPayload) {
  start();
  const std::string process = program_->publish(simple_board(), "Report builder");
  const std::string daily = daily_report_bound_to(process);
  // Four calls: no payload, a bare number, a triggerId of the wrong type, and a null payload.
  call("internal.triggers.run", {{"triggerId", daily}});
  call("internal.triggers.run", {{"triggerId", daily}, {"payload", 5}});
  call("internal.triggers.run", {{"triggerId", 5}});
  call("internal.triggers.run", {{"triggerId", daily}, {"payload", nullptr}});
  const json events = program_->value("list_trigger_events", {{"triggerId", daily}});
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 4u) << json(outcomes);

  const json fired = result_of(outcomes[0], "write");
  EXPECT_EQ(keys_of(fired), (std::vector<std::string>{"events", "payload", "triggerId"}));
  EXPECT_EQ(fired["triggerId"], daily);
  EXPECT_EQ(fired["payload"], (json{{"test", true}}));
  ASSERT_EQ(fired["events"].size(), 1u) << fired;
  EXPECT_EQ(fired["events"][0]["sourceKind"], "test");
  EXPECT_EQ(fired["events"][0]["sourceEventName"], "trigger.test");
  EXPECT_EQ(fired["events"][0]["payload"], (json{{"test", true}}));
  EXPECT_EQ(fired["events"][0]["processId"], process);

  const json numbered = result_of(outcomes[1], "write");
  // A payload need not be an object: the number reaches the event unchanged.
  EXPECT_EQ(numbered["payload"], 5);
  ASSERT_EQ(numbered["events"].size(), 1u);
  EXPECT_EQ(numbered["events"][0]["payload"], 5);

  EXPECT_EQ(failure_of(outcomes[2]), "invalid type: integer `5`, expected a string");
  // A null payload is no payload.
  const json nulled = result_of(outcomes[3], "write");
  EXPECT_EQ(nulled["payload"], (json{{"test", true}}));
  ASSERT_EQ(nulled["events"].size(), 1u);
  EXPECT_EQ(nulled["events"][0]["payload"], (json{{"test", true}}));
  // Four calls were made and one was refused before firing; the other three each reached the
  // single binding.
  EXPECT_EQ(events.size(), 3u) << "the refused run fired nothing";
}

// A process step reaches the same tools: its writes are allowed by the
// step's settings, and the test run starts the bound process.
TEST_F(TriggerToolsHeadless, AProcessStepSearchesCreatesUpdatesAndRunsTriggers) {
  start();
  const std::string bound = program_->publish(simple_board(), "Report builder");
  const std::string daily = daily_report_bound_to(bound);
  // No one approves writes in this run, so the three writing tools are listed by id; the search
  // only reads and needs no entry.
  const json step = process_node(
      "Step", {{"autoAllowWriteIds", {"internal.triggers.create", "internal.triggers.update", "internal.triggers.run"}}});
  const std::string process =
      program_->publish(board({step}, {edge("e1", "terminal-start", "Step"), edge("e2", "Step", "terminal-stop")}), "Trigger keeper");
  // All four calls come in one reply and their outcomes keep this order. The update leaves out
  // bindings, so the trigger is still bound when the last call fires it.
  const json calls = {
      morvane::testing::invoke_tool_call("call_1", "internal.triggers.search", {{"words", {"report"}}}),
      morvane::testing::invoke_tool_call(
          "call_2", "internal.triggers.create",
          {{"name", "Weekly"}, {"kind", "interval"}, {"config", {{"every", 1}, {"unit", "weeks"}}}}),
      morvane::testing::invoke_tool_call("call_3", "internal.triggers.update",
                                         {{"triggerId", daily},
                                          {"name", "Daily report"},
                                          {"kind", "schedule"},
                                          {"config", {{"rule", {{"type", "daily"}, {"time", "10:00"}}}}},
                                          {"enabled", true}}),
      morvane::testing::invoke_tool_call("call_4", "internal.triggers.run", {{"triggerId", daily}})};
  // Two replies serve the step, one with the calls and one that ends it. The bound process has no
  // step between start and stop, so it takes none.
  server_.enqueue(ScriptedResponse::json(200, responses_object(std::nullopt, calls).dump()));
  server_.enqueue(answer_reply("Done"));
  const std::string thread = program_->new_conversation();
  const std::string run_id = program_->start(thread, process)["value"]["run"]["id"];
  const json end = program_->wait_end(run_id);
  EXPECT_EQ(end["status"], "completed") << end;
  const json events = program_->value("list_trigger_events", {{"triggerId", daily}});
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 4u) << json(outcomes);

  const json found = result_of(outcomes[0], "read_only");
  ASSERT_EQ(found["results"].size(), 1u) << found;
  EXPECT_EQ(found["results"][0]["trigger"]["id"], daily);
  EXPECT_EQ(result_of(outcomes[1], "write")["trigger"]["name"], "Weekly");
  const json updated = result_of(outcomes[2], "write");
  EXPECT_EQ(updated["trigger"]["config"]["rule"]["time"], "10:00");
  EXPECT_EQ(updated["bindings"].size(), 1u);
  const json fired = result_of(outcomes[3], "write");
  ASSERT_EQ(fired["events"].size(), 1u) << fired;
  EXPECT_EQ(fired["events"][0]["sourceKind"], "test");
  ASSERT_EQ(events.size(), 1u) << events;
  // The event names the process bound to the trigger, not Trigger keeper, whose step fired it.
  EXPECT_EQ(events[0]["processId"], bound);
}

}  // namespace trigger_tools
}  // namespace morvane::app::testing
