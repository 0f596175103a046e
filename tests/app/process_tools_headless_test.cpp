// The process tools as a model meets them: the fake provider asks for the
// calls, the program runs them against its own process library and runner.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_program.hpp"
#include "tool_call_run.hpp"

namespace morvane::app::testing {
namespace {

using processes::board;
using processes::edge;
using processes::ProcessProgram;
using processes::process_node;
using tool_calls::tool_outcomes;

// Compared by exact substring against raw request bodies. After a rewording in the program, the
// check that it is present fails, but the check that it is absent would pass without proving
// anything, so keep the two in step.
constexpr const char* kGroupText = "Internal processes: search, inspect, create, update, publish, and run saved process boards.";

// No nodes are passed, yet the details test counts two in the stored snapshot: board() supplies
// the start and stop terminals itself.
json simple_board() { return board({}, {edge("e1", "terminal-start", "terminal-stop")}); }

// A null argument, which is what step_board({}) passes, becomes an empty settings object. The
// edges refer to the node by the id "Step", so a caller that renames the node must replace the
// edges too.
json step_board(const json& settings) {
  return board({process_node("Step", settings.is_null() ? json::object() : settings)}, {edge("e1", "terminal-start", "Step"), edge("e2", "Step", "terminal-stop")});
}

// A test calls start(), then send() or run_calls(), and ends the program before it opens the
// database itself. finish() does that and also returns the recorded tool outcomes.
class ProcessToolsHeadless : public ::testing::Test {
 protected:
  // Works on whatever home_ already holds, so a test can build a library with an earlier program
  // and call this afterwards. The endpoint is saved first, since runs get their replies from
  // server_.
  void start() {
    program_.emplace(home_);
    program_->save_endpoint(server_);
    conversation_ = program_->new_conversation();
  }

  // One message whose run makes the calls, then answers unless it is to
  // stop for an approval; its first end ("completed", "waiting" or
  // "failed"). Nothing is approved.
  json send(const std::vector<std::pair<std::string, json>>& calls, const json& run_config = tool_calls::kPlainRun,
            bool answers = true) {
    // All replies are queued before the message is sent, one for each call, so the calls are made
    // in list order over successive model turns. The capability search is called under its own
    // function name; the other ids go through tool_call_reply.
    for (const auto& [id, arguments] : calls) {
      const std::string call_id = next_call_id();
      server_.enqueue(id == "internal.capabilities_search"
                          ? ScriptedResponse::json(200, responses_object(std::nullopt, {morvane::testing::function_call(
                                                                                            call_id, "internal_capabilities_search", arguments)})
                                                            .dump())
                          : tool_call_reply(id, arguments, call_id));
    }
    // A run that stops for an approval does not ask the model again, so a queued "Done" would be
    // left over for a later run to pick up.
    if (answers) server_.enqueue(answer_reply("Done"));
    // Taken before the message goes out: an end that arrives quickly is still found, and the ends
    // of earlier runs in the same test are not mistaken for this one.
    const std::size_t from = program_->mark();
    program_->value("send_message", {{"conversationId", conversation_}, {"content", "Go"}, {"runConfig", run_config}});
    return program_->wait_event(
        "agent-progress",
        [](const json& p) { return p["status"] == "completed" || p["status"] == "waiting" || p["status"] == "failed"; },
        from);
  }

  // The outcomes are read from the home folder only after the program has stopped. program_ is
  // empty afterwards, so anything wanted from its commands must be fetched before this call.
  std::vector<json> finish() {
    program_->stop();
    program_.reset();
    return tool_outcomes(home_);
  }

  // The counter belongs to the fixture, so ids stay distinct across several sends in one test:
  // "call_1", "call_2" and so on.
  std::string next_call_id() { return "call_" + std::to_string(++calls_); }

  // Members are destroyed in reverse order, so the program goes before the server it talks to and
  // the folder it runs in. Keep this one declared first.
  TempFolder home_;
  FakeProviderServer server_;
  // Optional so that a test can end the program and start another on the same home folder.
  std::optional<ProcessProgram> program_;
  std::string conversation_;
  int calls_ = 0;
};

// A run filter that blacklists the family hides all five and the group
// text; otherwise the capability search finds all five.
TEST_F(ProcessToolsHeadless, TheCatalogOffersTheFamilyUnlessTheRunFilterRemovesIt) {
  start();
  // The filter names the family with a colon, "internal:processes", while the tool ids use dots,
  // as in "internal.processes.run".
  const json blacklist = {{"streamingEnabled", false},
                          {"mcpFilter", {{"mode", "blacklist"}, {"ids", {"internal:processes"}}}}};
  ASSERT_EQ(send({{"internal.capabilities_search", {{"query", {"process"}}}}})["status"], "completed");
  EXPECT_NE(server_.requests().front().body.find(kGroupText), std::string::npos);
  // A conversation keeps the instructions of its first run: the filtered
  // run has one of its own.
  conversation_ = program_->new_conversation();
  // requests() keeps growing over the whole test, so its size before the send is the index of the
  // filtered run's first request.
  const std::size_t filtered_from = server_.requests().size();
  ASSERT_EQ(send({{"internal.capabilities_search", {{"query", {"process"}}}}}, blacklist)["status"], "completed");
  // The first request is made before any tool has answered, so whatever it says about the family
  // comes from the instructions or the offered tools, not from a search result.
  const std::string filtered = server_.requests()[filtered_from].body;
  EXPECT_EQ(filtered.find(kGroupText), std::string::npos);
  EXPECT_EQ(filtered.find("internal.processes"), std::string::npos);
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 2u) << json(outcomes);
  // A search for "process" may hit other capabilities as well; the prefix, with its closing dot,
  // keeps only the tools of this family.
  const auto found_ids = [](const json& outcome) {
    std::vector<std::string> ids;
    for (const auto& hit : outcome["output"]["capabilities"])
      if (hit["id"].get<std::string>().starts_with("internal.processes.")) ids.push_back(hit["id"]);
    return ids;
  };
  EXPECT_TRUE(found_ids(outcomes[1]).empty()) << outcomes[1];
  std::vector<std::string> found = found_ids(outcomes[0]);
  // Sorted so that the check covers which tools are found and not how the search ranks them.
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{"internal.processes.create", "internal.processes.get_details",
                                             "internal.processes.run", "internal.processes.search",
                                             "internal.processes.update"}))
      << outcomes[0];
  // Without this flag, a missing update tool would skip the schema checks below and the loop would
  // pass.
  bool update_seen = false;
  for (const auto& hit : outcomes[0]["output"]["capabilities"]) {
    if (hit["id"] != "internal.processes.update") continue;
    update_seen = true;
    const json& schema = hit["definition"]["parameters"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : schema.items()) keys.push_back(key);
    // The full key list is compared, so an added schema key fails here just as a missing one does.
    EXPECT_EQ(keys, (std::vector<std::string>{"additionalProperties", "properties", "required", "type"})) << schema;
    keys.clear();
    for (const auto& [key, value] : schema["properties"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"groupId", "processId", "snapshot", "title"}));
  }
  EXPECT_TRUE(update_seen);
}

// Searching, reading and authoring, each call answered from the library as
// the commands see it; refused calls store nothing.
TEST_F(ProcessToolsHeadless, SearchDetailsAndAuthoringAnswerFromTheLibrary) {
  // The library is made first; the program is restarted to lock a process.
  program_.emplace(home_);
  const std::string published = program_->publish(simple_board(), "Approval flow");
  const std::string drafted =
      program_->value("create_process_draft", {{"input", {{"title", "Approval draft"}, {"snapshot", simple_board()}}}})["id"];
  // Published before it is locked, so it has exactly one version; the last check of this test
  // relies on that.
  const std::string locked = program_->publish(simple_board(), "Locked");
  program_->stop();
  program_.reset();
  {
    // Written straight to the database while no program runs. The inner scope closes the
    // connection before start() opens the folder again.
    Database db(data_folder(home_));
    db.exec("UPDATE processes SET locked = 1, managed_by = 'enterprise', managed_resource_id = 'r' WHERE id = '" +
            locked + "'");
  }
  start();
  // Only the capital W makes this mode wrong: the accepted values are compared with case.
  json bad_mode = step_board({{"mcpConfig", {{"mode", "Whitelist"}, {"items", {"x"}}}}});
  // Index 1 is the step, after the start terminal. The new id makes the error text show that it
  // names the node by id, and the edges have to follow the rename.
  bad_mode["nodes"][1]["id"] = "n1";
  bad_mode["edges"] = {edge("e1", "terminal-start", "n1"), edge("e2", "n1", "terminal-stop")};
  const json created_board = step_board({});
  // One run for each call: a run gives up after a few failed calls in a row.
  for (const auto& call : std::vector<std::pair<std::string, json>>{
           {"internal.processes.search", {{"words", {"Approval, approval "}}, {"maxResults", 0}}},
           {"internal.processes.search", {{"words", {" , "}}}},
           {"internal.processes.search", {{"words", {"DRAFT"}}}},
           {"internal.processes.get_details", {{"processId", published}}},
           {"internal.processes.get_details", {{"processId", published}, {"version", "v9"}}},
           {"internal.processes.create", {{"title", "Bad"}, {"snapshot", bad_mode}}},
           {"internal.processes.create", {{"title", "Made"}, {"snapshot", created_board}}},
           {"internal.processes.update", {{"processId", locked}, {"title", "Changed"}, {"snapshot", created_board}}}}) {
    tool_calls::run_calls(*program_, server_, conversation_, {call});
  }
  // Fetched while the program still runs, because finish() ends it.
  std::vector<json> listed = program_->value("list_processes").get<std::vector<json>>();
  const auto outcomes = finish();
  // The outcomes stand in the order of the calls above, and the indexes below depend on it: 0 to 2
  // are the searches, 3 and 4 the details, 5 and 6 the creates, 7 the update.
  ASSERT_EQ(outcomes.size(), 8u) << json(outcomes);

  // Uses EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
  // value.
  const auto failure = [&](std::size_t i) {
    EXPECT_EQ(outcomes[i]["ok"], false) << outcomes[i];
    return outcomes[i]["summary"].get<std::string>();
  };
  const auto result = [&](std::size_t i) {
    EXPECT_EQ(outcomes[i]["ok"], true) << outcomes[i];
    EXPECT_EQ(outcomes[i]["summary"], "Executed internal process tool.");
    EXPECT_EQ(outcomes[i]["output"]["isError"], false);
    // The journal keeps each content item with its (empty) metadata.
    EXPECT_EQ(outcomes[i]["output"]["content"],
              json::parse(R"([{"type":"text","text":"Structured result attached.","metadata":{}}])"));
    return outcomes[i]["output"]["structuredContent"];
  };

  const json found = result(0);
  EXPECT_EQ(outcomes[0]["toolEffect"], "read_only");
  // "Approval, approval " comes back as a single word: split at the comma, trimmed, put in lower
  // case and the repeat dropped.
  EXPECT_EQ(found["query"], json({"approval"}));
  // The requested 0 is raised to 1. Two titles contain "approval", so the single result below
  // comes from this limit and not from a lack of matches.
  EXPECT_EQ(found["maxResults"], 1);
  ASSERT_EQ(found["results"].size(), 1u) << found;
  std::vector<std::string> keys;
  for (const auto& [key, value] : found["results"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"availableVersions", "groupId", "groupName", "matchedWords", "preview",
                                            "processId", "publishedVersion", "score", "title", "updatedAt"}));
  // Nothing is left of " , " once it is split and trimmed, and that is refused instead of matching
  // everything.
  EXPECT_EQ(failure(1), "internal.processes.search requires at least one non-empty word.");
  // "DRAFT" matches "Approval draft" whatever the case, which also shows that processes never
  // published are searched.
  const json drafts = result(2)["results"];
  ASSERT_EQ(drafts.size(), 1u) << drafts;
  EXPECT_EQ(drafts[0]["processId"], drafted);
  EXPECT_EQ(drafts[0]["publishedVersion"], nullptr);
  EXPECT_EQ(drafts[0]["availableVersions"], json::array());

  // With no version given, the draft is answered even though this process has a published version.
  const json details = result(3);
  EXPECT_EQ(details["source"], json({{"kind", "draft"}}));
  EXPECT_EQ(details["schemaGuide"]["snapshot"],
            "ProcessBoardSnapshot has nodes[] and edges[]. Create/update requires a complete snapshot.");
  EXPECT_EQ(details["snapshot"]["nodes"].size(), 2u);
  EXPECT_EQ(failure(4), "Process version '" + published + "@v9' was not found");

  EXPECT_EQ(failure(5), "Node 'n1' mcpConfig.mode must be 'whitelist' or 'blacklist', got 'Whitelist'.");
  // Creating also publishes: the answer carries a published version, compared with the stored one
  // further down.
  const json made = result(6);
  EXPECT_EQ(outcomes[6]["toolEffect"], "write");
  keys.clear();
  for (const auto& [key, value] : made.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"groupId", "preview", "processId", "publishedAt", "publishedVersion",
                                            "snapshot", "title"}));
  EXPECT_EQ(made["title"], "Made");
  EXPECT_EQ(made["groupId"], nullptr);
  EXPECT_EQ(failure(7), "Enterprise-managed processes cannot be edited locally");

  std::vector<std::string> titles;
  for (const auto& entry : listed) titles.push_back(entry["title"]);
  std::ranges::sort(titles);
  // The three processes made at the start plus "Made". "Bad" is absent, and "Locked" has not
  // become "Changed".
  EXPECT_EQ(titles, (std::vector<std::string>{"Approval draft", "Approval flow", "Locked", "Made"}))
      << "the refused create stored nothing";
  Database db(data_folder(home_));
  EXPECT_EQ(db.text("SELECT current_published_version FROM processes WHERE id = '" + made["processId"].get<std::string>() + "'"),
            made["publishedVersion"].get<std::string>());
  // The text joins title, draft revision and version count. "Locked 0 1" means the old title,
  // revision 0 and the one version from the set-up; a second publish would make the count 2.
  EXPECT_EQ(db.text("SELECT title || ' ' || draft_revision || ' ' || (SELECT count(*) FROM process_versions WHERE "
                    "process_id = processes.id) FROM processes WHERE id = '" + locked + "'"),
            "Locked 0 1")
      << "the locked process is neither saved nor published again";
}

// A run starts only from a published version, in a hidden thread named
// after the process; a refused start leaves no thread behind.
TEST_F(ProcessToolsHeadless, RunStartsAPublishedProcessInAHiddenThread) {
  start();
  const std::string never =
      program_->value("create_process_draft", {{"input", {{"title", "Never"}, {"snapshot", simple_board()}}}})["id"];
  const std::string published = program_->publish(simple_board(), "Nightly report");
  // The process runs apart from the conversation and may complete before run_calls returns, so the
  // mark is taken before the calls.
  const std::size_t from = program_->mark();
  tool_calls::run_calls(*program_, server_, conversation_,
                        {{"internal.processes.run", {{"processId", never}}},
                         {"internal.processes.run", {{"processId", published}}}});
  // Waited for before finish(), which would otherwise stop the program with the process possibly
  // still running. The refused call starts no run, so the only completion is that of the published
  // process.
  const json end = program_->wait_event(
      "process-run-progress", [](const json& p) { return p["status"] == "completed"; }, from);
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 2u) << json(outcomes);
  EXPECT_EQ(outcomes[0]["ok"], false);
  EXPECT_EQ(outcomes[0]["summary"], "Process '" + never + "' has no published version");
  ASSERT_EQ(outcomes[1]["ok"], true) << outcomes[1];
  EXPECT_EQ(outcomes[1]["toolEffect"], "write");
  const json started = outcomes[1]["output"]["structuredContent"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : started.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"processId", "processVersion", "runId", "status", "summary", "threadId"}));
  EXPECT_EQ(started["processId"], published);
  // The tool answers as soon as the run has started; its end arrives only through the event
  // matched below.
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(end["runId"], started["runId"]);
  EXPECT_EQ(end["workspaceThreadId"], started["threadId"]);

  Database db(data_folder(home_));
  EXPECT_EQ(db.text("SELECT count(*) FROM conversations"), "2") << "the conversation and the one run's thread";
  // The final 1 is the hidden flag, not part of the title: the thread is called "Nightly report".
  EXPECT_EQ(db.text("SELECT title || ' ' || hidden_from_threads FROM conversations WHERE id = '" +
                    started["threadId"].get<std::string>() + "'"),
            "Nightly report 1");
  EXPECT_EQ(db.text("SELECT current_published_version FROM processes WHERE id = '" + published + "'"),
            started["processVersion"].get<std::string>());
}

// A board that grants file access or auto-allowed ids beyond the stored
// process waits for the user even where the tool is auto-allowed; rejected,
// nothing is created. A board that adds nothing runs unasked.
TEST_F(ProcessToolsHeadless, BoardsAddingGrantsWaitForTheUserEvenWhenTheToolIsAutoAllowed) {
  start();
  // The create tool itself is auto-allowed here, so a run that waits does so because of what its
  // board grants.
  const json auto_create = {{"streamingEnabled", false}, {"autoAllowWriteIds", {"internal.processes.create"}}};
  const json full_folder = {{"version", 1},
                            {"entries", {{{"id", "f1"}, {"path", "/tmp/x"}, {"kind", "folder"}, {"access", "full"}}}}};
  struct Case {
    const char* name;
    json board;
    std::optional<std::string> named;  // none: created unasked
  };
  const std::vector<Case> cases = {
      {"no grants", step_board({}), std::nullopt},
      {"full access to a folder", step_board({{"fileAccess", full_folder}}), "folder '/tmp/x' with full access"},
      {"an auto-allowed destructive id", step_board({{"autoAllowDestructiveIds", {"internal.workspace.delete_file"}}}),
       "auto-allowed destructive id 'internal.workspace.delete_file'"},
  };
  std::size_t created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that names a grant is expected to stop for approval, so no final answer is queued for
    // it.
    const json end =
        send({{"internal.processes.create", {{"title", c.name}, {"snapshot", c.board}}}}, auto_create, !c.named);
    if (!c.named) {
      EXPECT_EQ(end["status"], "completed") << end;
      ++created;
    } else {
      ASSERT_EQ(end["status"], "waiting") << end;
      const json state = program_->value("get_conversation_state", {{"id", conversation_}});
      const std::string summary = state["pendingCapabilityApproval"]["summary"];
      EXPECT_NE(summary.find("The board grants what the stored process does not: " + *c.named + "."),
                std::string::npos)
          << summary;
      // Clears the pending approval, so the next case can use the same conversation.
      const json rejected = program_->value("reject_pending_write", {{"conversationId", conversation_}});
      EXPECT_TRUE(rejected["pendingCapabilityApproval"].is_null()) << rejected;
    }
    // Checked after each case: the first brings the count to 1, and the two rejected boards leave
    // it there.
    EXPECT_EQ(program_->value("list_processes").size(), created);
  }
  program_->stop();
}

// A create naming a group that does not exist is refused before anything is
// written, in the words a model can act on, never the storage's constraint.
TEST_F(ProcessToolsHeadless, ACreateInAnUnknownGroupSaysTheGroupWasNotFound) {
  start();
  tool_calls::run_calls(*program_, server_, conversation_,
                        {{"internal.processes.create", {{"title", "Grouped"}, {"groupId", "nope"}, {"snapshot", simple_board()}}}});
  // The last request carries the refused call's result back to the model, so this checks the words
  // the model reads; the outcome at the end checks the recorded ones.
  const std::string next = server_.requests().back().body;
  EXPECT_NE(next.find("Process group 'nope' was not found."), std::string::npos) << next;
  // "constraint failed" is SQLite's own wording, which would show up if the unknown group were
  // caught only by the insert.
  EXPECT_EQ(next.find("constraint failed"), std::string::npos) << next;
  EXPECT_EQ(program_->value("list_processes"), json::array());
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 1u) << json(outcomes);
  EXPECT_EQ(outcomes[0]["ok"], false) << outcomes[0];
  EXPECT_EQ(outcomes[0]["summary"], "Process group 'nope' was not found.");
}

}  // namespace
}  // namespace morvane::app::testing
