/*
 * Drives the program by JSON commands over a temporary home folder and checks its answers for
 * process groups, drafts, published versions, edit batches and run lists. Small builders make
 * boards as plain JSON, and ok_value and error_of send a command and unwrap one half of the
 * answer, so a test reads as a chain of calls. Where a test seeds or reads rows by SQL, it first
 * stops the program working on that folder. Many expectations are exact texts, so a change of
 * wording, sort order or stored key order shows up here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_test_support.hpp"
#include "headless_program.hpp"

namespace morvane::app::process_library_headless_test {
namespace {

using nlohmann::json;
using testing::Database;
using testing::Program;
using testing::TempFolder;

json terminal(const std::string& id, const std::string& label, int x) {
  return {{"id", id}, {"type", "terminal"}, {"label", label}, {"x", x}, {"y", 0}};
}

json edge(const std::string& id, const std::string& from, const std::string& to) {
  return {{"id", id}, {"from", from}, {"to", to}, {"fromAnchor", "out"}, {"toAnchor", "in"}};
}

// A board that can be published as it stands. The edge id is a parameter because the version name
// depends on the board's content: with "e1" it is published as 5cef364, with "e2155" as e7840e8.
json start_stop_board(const std::string& edge_id) {
  return {{"nodes", {terminal("terminal-start", "Start", 0), terminal("terminal-stop", "Stop", 200)}},
          {"edges", {edge(edge_id, "terminal-start", "terminal-stop")}}};
}

// `update` replaces whole top-level settings and does not merge inside them: passing an mcpConfig
// drops the default one and keeps the description and a2aConfig. The label equals the id, so a
// message that quotes 'A' fits either.
json process_node(const std::string& id, json settings = json::object()) {
  json base = {{"description", "d"}, {"mcpConfig", {{"mode", "blacklist"}}}, {"a2aConfig", {{"mode", "blacklist"}}}};
  base.update(settings);
  return {{"id", id}, {"type", "process"}, {"label", id}, {"x", 0}, {"y", 0}, {"processSettings", base}};
}

// A refused command fails the test but does not end it: the caller goes on with a null value,
// since indexing a missing key of a non-const json inserts null. The raw answer is printed so that
// the refusal's text is seen.
json ok_value(Program& program, const std::string& command, const json& args) {
  json answer = program.ask(command, args);
  EXPECT_EQ(answer["ok"], true) << command << ": " << program.raw();
  return answer["value"];
}

// Errors come in two shapes, a bare string or an object with code, message, retryable and details.
// An object is returned as its dumped text, so tests of coded errors call `ask` themselves and
// read the fields.
std::string error_of(Program& program, const std::string& command, const json& args) {
  json answer = program.ask(command, args);
  EXPECT_EQ(answer["ok"], false) << command << ": " << program.raw();
  return answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump();
}

// Returns the new draft's id. If the creation was refused there is no string to convert, and the
// json library throws, which ends the test at this point and not at some later command with an
// empty id.
std::string create_draft(Program& program, const json& board, const std::string& title = "P") {
  return ok_value(program, "create_process_draft", {{"input", {{"title", title}, {"snapshot", board}}}})["id"];
}

// A fresh folder must answer both run lists with empty arrays, also for a thread id that does not
// exist. Then rows with fixed dates are inserted by SQL, because the order of the lists can only
// be checked exactly with known times.
TEST(ProcessLibraryHeadlessTest, RunListsAnswerOnAFreshFolderAndGroupSeededRuns) {
  TempFolder home;
  {
    // This first run also prepares the database: the inserts below create no tables and count on
    // what it leaves in the folder. It is stopped and gone before the file is opened directly.
    Program program(home);
    EXPECT_EQ(ok_value(program, "list_process_runs", json::object()), json::array());
    EXPECT_EQ(ok_value(program, "list_process_runs_for_thread", {{"workspaceThreadId", "x"}}), json::array());
    program.stop();
  }
  // Runs r1 to r4 name thread T, so its conversation row goes in ahead of them.
  std::string sql = "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('T', 'T', 'x', 'x');";
  const std::string board = R"({"nodes":[],"edges":[]})";
  // The insertion order, beta first, differs from the title order expected below. Process pA is
  // archived, yet its runs must still be listed under its title. Only the first entry spells out
  // std::tuple; the braces after it convert to that type.
  for (const auto& [id, title, archived] : {std::tuple{"pb", "beta", 0}, {"pA", "Alpha", 1}, {"pa2", "alpha2", 0}}) {
    // The numbered placeholders let id and title serve both inserts. The board's own braces do no
    // harm, because it is an argument and not part of the format string.
    sql += fmt::format(
        "INSERT INTO processes (id, title, draft_json, archived, created_at, updated_at) VALUES ('{0}', '{1}', '{2}', "
        "{3}, 'x', 'x'); INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) "
        "VALUES ('{0}', 'v1', '{1}', '{2}', 'x');",
        id, title, board, archived);
  }
  // id, process, thread, started, updated
  for (const auto& [id, process, thread, started, updated] :
       {std::tuple{"r1", "pb", "'T'", "2026-01-01", "2026-01-05"}, {"r2", "pA", "'T'", "2026-01-02", "2026-01-02"},
        {"r3", "pA", "'T'", "2026-01-03", "2026-01-03"}, {"r4", "pa2", "'T'", "2026-01-04", "2026-01-04"},
        {"r5", "pb", "NULL", "2026-01-06", "2026-01-06"}}) {
    // The thread goes in without quotes around its placeholder, since the values bring their own:
    // 'T' is a string literal and NULL has to stay a bare keyword.
    sql += fmt::format(
        "INSERT INTO process_runs (id, workspace_thread_id, process_id, process_version, status, started_at, "
        "updated_at) VALUES ('{}', {}, '{}', 'v1', 'completed', '{}', '{}');",
        id, thread, process, started, updated);
  }
  // The temporary closes at the end of this statement, before the program starts on the folder
  // again.
  Database(home.path() / "com.morvane.desktop").exec(sql);

  Program program(home);
  // Groups come by title. Newest activity first would put beta at the front, as r1 was updated on
  // 01-05, later than r4 and r3. Run r5 has no thread and must not appear, so beta's latest run
  // here is r1.
  json groups = ok_value(program, "list_process_runs_for_thread", {{"workspaceThreadId", "T"}});
  ASSERT_EQ(groups.size(), 3u) << groups;
  EXPECT_EQ(groups[0]["processTitle"], "Alpha");
  // Alpha has r2, updated on 01-02, and r3, updated on 01-03; the later one is the latest run.
  EXPECT_EQ(groups[0]["latestRunId"], "r3");
  EXPECT_EQ(groups[0]["runs"].size(), 2u);
  EXPECT_EQ(groups[1]["processTitle"], "alpha2");
  EXPECT_EQ(groups[2]["processTitle"], "beta");
  EXPECT_EQ(groups[2]["latestRunId"], "r1");

  json runs = ok_value(program, "list_process_runs", json::object());
  std::string order;
  for (const auto& run : runs) order += run["runId"].get<std::string>() + ",";
  // Newest update first. Run r1 decides the case: it started first of the five but was updated on
  // 01-05, so it comes second; sorting by start time would put it last.
  EXPECT_EQ(order, "r5,r1,r4,r3,r2,");
  // A run without a thread shows an empty string here, while the missing finish time below stays
  // null.
  EXPECT_EQ(runs[0]["workspaceThreadId"], "");
  // Parsed json objects sort their keys, so the order in which the program writes them can only be
  // checked in the raw text. This has to follow the list command directly, before another answer
  // takes its place.
  EXPECT_NE(program.raw().find(R"({"runId":"r5","workspaceThreadId":"","processId":"pb","processTitle":"beta",)"
                               R"("processVersion":"v1","status":"completed","summary":"","startedAt":"2026-01-06",)"
                               R"("updatedAt":"2026-01-06","finishedAt":null})"),
            std::string::npos)
      << program.raw();
  program.stop();
}

TEST(ProcessLibraryHeadlessTest, GroupsAndDrafts) {
  TempFolder home;
  Program program(home);
  // The name is stored without its surrounding spaces, and the check for an empty name further
  // down sees the trimmed text too, so two spaces are refused.
  json group = ok_value(program, "create_process_group", {{"input", {{"name", "  Ops  "}}}});
  EXPECT_EQ(group["name"], "Ops");
  EXPECT_EQ(group["createdAt"], group["updatedAt"]);
  // `rfind` with position 0 can match only at the start of the string, so this tests the id's
  // prefix.
  EXPECT_EQ(group["id"].get<std::string>().rfind("pgroup", 0), 0u);
  EXPECT_EQ(error_of(program, "create_process_group", {{"input", {{"name", "  "}}}}),
            "Process group name cannot be empty");
  EXPECT_EQ(error_of(program, "rename_process_group", {{"input", {{"id", "g9"}, {"name", "N"}}}}),
            "Process group 'g9' was not found");
  EXPECT_EQ(error_of(program, "delete_process_group", {{"id", "g9"}}), "Process group 'g9' was not found");

  // A blank title is replaced by a default and an empty object is accepted as a board. Drafts
  // start at revision 0, which is the base revision the first edit batch has to name.
  json draft = ok_value(program, "create_process_draft", {{"input", {{"title", "   "}, {"snapshot", json::object()}}}});
  EXPECT_EQ(draft["title"], "New process");
  EXPECT_EQ(draft["revision"], 0);
  EXPECT_EQ(draft["preview"], "Empty process board");
  EXPECT_EQ(draft["currentPublishedVersion"], nullptr);
  EXPECT_EQ(draft["locked"], false);

  json grouped = ok_value(program, "create_process_draft",
                          {{"input", {{"title", "G"}, {"groupId", group["id"]}, {"snapshot", json::object()}}}});
  // The draft without a group is listed ahead of the grouped one.
  json listed = ok_value(program, "list_processes", json::object());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], draft["id"]);
  EXPECT_EQ(listed[0]["publishedVersion"], nullptr);
  EXPECT_EQ(listed[0]["hasDraft"], true);
  EXPECT_EQ(listed[1]["groupName"], "Ops");
  // The picker offers published processes only, and both of these are still drafts.
  EXPECT_EQ(ok_value(program, "list_process_picker_items", json::object()), json::array());
  // The explicit null group does not take the copy out of the source's group; it is treated like a
  // group left out.
  json copy = ok_value(program, "duplicate_process", {{"input", {{"id", grouped["id"]}, {"groupId", nullptr}}}});
  EXPECT_EQ(copy["title"], "G Copy");
  EXPECT_EQ(copy["groupId"], group["id"]) << "a copy stays in its source's group";

  // Deleting a group keeps its processes and clears their group. All three are still listed, and
  // with the ungrouped draft now last, the first entry is a former member.
  ok_value(program, "delete_process_group", {{"id", group["id"]}});
  listed = ok_value(program, "list_processes", json::object());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["groupId"], nullptr);
  EXPECT_EQ(listed[0]["groupName"], nullptr);
  EXPECT_EQ(listed[2]["id"], draft["id"]) << "the former group's processes move to the front";
  program.stop();
}

TEST(ProcessLibraryHeadlessTest, PublishingNamesVersionsAndRefusesBadBoards) {
  TempFolder home;
  Program program(home);
  const std::string id = create_draft(program, start_stop_board("e1"));
  json version = ok_value(program, "save_process_version", {{"id", id}});
  // The name comes from the board's content, so publishing the unchanged board again gives the
  // same name and adds no second row. Terminals do not count as blocks in the preview, hence 0
  // blocks beside the one link.
  EXPECT_EQ(version["version"], "5cef364");
  EXPECT_EQ(version["preview"], "0 blocks - 1 link");
  json again = ok_value(program, "save_process_version", {{"id", id}});
  EXPECT_EQ(again["version"], "5cef364");
  json versions = ok_value(program, "list_process_versions", {{"processId", id}});
  ASSERT_EQ(versions.size(), 1u);
  // The single row carries the time that the second publication answered with.
  EXPECT_EQ(versions[0]["publishedAt"], again["publishedAt"]);
  // Publishing does not raise the draft's revision, so the next edit batch can still name the base
  // it had before.
  EXPECT_EQ(ok_value(program, "get_process_draft", {{"id", id}})["revision"], 0);
  EXPECT_EQ(ok_value(program, "list_process_picker_items", json::object())[0]["latestVersion"], "5cef364");

  // The edge goes together with Stop, so that the missing terminal is the only thing wrong with
  // this board and no link points to a node that is gone.
  json no_stop = start_stop_board("e1");
  no_stop["nodes"].erase(1);
  no_stop["edges"] = json::array();
  // A and B point at each other and hang on neither terminal, while the Start to Stop link stays
  // whole. The cycle is refused even though no path from Start leads into it.
  json cycle = start_stop_board("e1");
  cycle["nodes"].push_back(process_node("A"));
  cycle["nodes"].push_back(process_node("B"));
  cycle["edges"].push_back(edge("ab", "A", "B"));
  cycle["edges"].push_back(edge("ba", "B", "A"));
  // The second Start repeats the id and differs in its label, which is why the message names both
  // nodes by label.
  json two_starts = start_stop_board("e1");
  two_starts["nodes"].push_back(terminal("terminal-start", "Second start", 100));
  json bad_mode = start_stop_board("e1");
  bad_mode["nodes"].push_back(process_node("A", {{"mcpConfig", {{"mode", "all"}}}}));
  // These boards are accepted as drafts and refused only when published, and the refusal must
  // leave no version row behind. The bad filter mode is not in this list because it is refused
  // already when the draft is created.
  for (const auto& [board, message] :
       {std::pair{no_stop, "Processes must contain Start and Stop terminals"},
        {cycle, "Process contains a cycle without a decision-controlled exit"},
        {two_starts, "Process has more than one Start node: 'Start' and 'Second start'"}}) {
    const std::string bad = create_draft(program, board);
    EXPECT_EQ(error_of(program, "save_process_version", {{"id", bad}}), message);
    EXPECT_EQ(ok_value(program, "list_process_versions", {{"processId", bad}}), json::array());
  }
  EXPECT_EQ(error_of(program, "create_process_draft", {{"input", {{"title", "x"}, {"snapshot", bad_mode}}}}),
            "Process node 'A' MCP/internal filter mode must be 'whitelist' or 'blacklist', got 'all'.");

  // Nine nodes with 57 entries make 513, one more than the limit of 512. No node has more than 57,
  // so it is the sum over the whole board that is refused; eight such nodes, 456 entries, would
  // stay below it.
  json crowded = start_stop_board("e1");
  for (int node = 0; node < 9; ++node) {
    json entries = json::array();
    for (int entry = 0; entry < 57; ++entry)
      entries.push_back({{"id", fmt::format("f{}", entry)},
                         {"path", fmt::format("/srv/n{}/f{}", node, entry)},
                         {"kind", "file"},
                         {"access", "read_only"}});
    crowded["nodes"].push_back(
        process_node(fmt::format("N{}", node), {{"fileAccess", {{"version", 1}, {"entries", entries}}}}));
  }
  EXPECT_EQ(error_of(program, "create_process_draft", {{"input", {{"title", "x"}, {"snapshot", crowded}}}}),
            "A process can contain at most 512 file access entries.");
  program.stop();
}

TEST(ProcessLibraryHeadlessTest, EditBatchesAreGuardedAndIdempotent) {
  TempFolder home;
  Program program(home);
  const std::string id = create_draft(program, start_stop_board("e1"));
  const json move = {{"kind", "moveNode"}, {"nodeId", "terminal-stop"}, {"x", 10}, {"y", 20}};
  // Builds the whole argument object, so the cases below differ only in key, base revision and
  // commands.
  const auto request = [&](const std::string& key, std::uint64_t base, json commands) {
    return json{{"request", {{"processId", id}, {"baseRevision", base}, {"idempotencyKey", key}, {"commands", commands}}}};
  };
  const json applied = {{"processId", id}, {"revision", 1}, {"idempotencyKey", "k1"}, {"appliedCommandCount", 1}};
  EXPECT_EQ(ok_value(program, "apply_process_edits", request("k1", 0, {move})), applied);
  // The repeat names base 0 although the draft now stands at revision 1. It must still get the
  // first answer, so the key has to be looked up before the revision is compared; the other way
  // round, a harmless resend would end in a conflict.
  EXPECT_EQ(ok_value(program, "apply_process_edits", request("k1", 0, {move})), applied);

  // Same key, other commands. Base 0 is stale as well, but the reused key is what gets reported,
  // again because it is checked first.
  json reused = program.ask("apply_process_edits", request("k1", 0, {move, move}));
  ASSERT_EQ(reused["ok"], false);
  EXPECT_EQ(reused["error"]["code"], "operation.conflict");
  EXPECT_EQ(reused["error"]["message"], "Idempotency key 'k1' was reused for a different edit batch.");
  EXPECT_EQ(reused["error"]["retryable"], false);
  EXPECT_EQ(reused["error"]["details"], nullptr);
  // The code has to come before the message in the written text, an order that parsing loses.
  EXPECT_NE(program.raw().find(R"("error":{"code":"operation.conflict","message":)"), std::string::npos);

  // With a fresh key the stale base itself is reported. Both conflicts can be told apart by code,
  // and only this one carries details.
  json stale = program.ask("apply_process_edits", request("k2", 0, {move}));
  EXPECT_EQ(stale["error"]["code"], "revision.conflict");
  EXPECT_EQ(stale["error"]["message"], "Process revision conflict: expected 0, actual 1.");
  EXPECT_EQ(stale["error"]["details"], json({{"conflict", true}}));

  // Base 1 is the current revision, so the blank key is the only thing to refuse.
  json blank = program.ask("apply_process_edits", request("   ", 1, {move}));
  EXPECT_EQ(blank["error"]["code"], "input.invalid");
  EXPECT_EQ(blank["error"]["message"], "Process edit idempotency key cannot be empty.");

  // Command kinds are case-sensitive. The refusal comes while the arguments are read, so it is a
  // plain string and not a coded object like the ones above.
  json misspelt = move;
  misspelt["kind"] = "MoveNode";
  EXPECT_EQ(error_of(program, "apply_process_edits", request("k3", 1, {misspelt})),
            "invalid args `request` for command `apply_process_edits`: unknown variant `MoveNode`, expected one of "
            "`moveNode`, `resizeNode`, `upsertNode`, `removeNode`, `upsertEdge`, `removeEdge`, `setTitle`");
  program.stop();

  Database db(home.path() / "com.morvane.desktop");
  // Neither the repeat nor any of the refused batches left a row; only the first application did.
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM process_edit_batches"), "1");
  // The stored text is the program's own form of the board and not the text it was sent: keys
  // sorted, no spaces, optional settings written out as null. Stop stands at 10, 20, from the one
  // move that was applied.
  EXPECT_EQ(db.text("SELECT draft_json FROM processes"),
            R"({"edges":[{"from":"terminal-start","fromAnchor":"out","id":"e1","label":null,"to":"terminal-stop",)"
            R"("toAnchor":"in"}],"nodes":[{"decisionSettings":null,"id":"terminal-start","label":"Start",)"
            R"("processSettings":null,"startSettings":null,"subProcessSettings":null,"type":"terminal","x":0,"y":0},)"
            R"({"decisionSettings":null,"id":"terminal-stop","label":"Stop","processSettings":null,)"
            R"("startSettings":null,"subProcessSettings":null,"type":"terminal","x":10,"y":20}]})");
}

// Batches in a row on one draft, interleaved with batches on another: each
// is checked against, and previews, the board the stored draft holds after
// the batches before it, whether they passed or were refused.
TEST(ProcessLibraryHeadlessTest, BatchesInARowSeeTheBoardTheStoredDraftHolds) {
  TempFolder home;
  Program program(home);
  const std::string a = create_draft(program, start_stop_board("e1"), "A");
  const std::string b = create_draft(program, start_stop_board("e1"), "B");
  const std::string kWhitelistRefusal =
      "Process node 'p1' has an empty MCP/internal whitelist; select at least one capability or use an empty "
      "blacklist for 'All available'.";
  // It uses the id of a node that is already on the board, so accepting it would replace p1 and
  // leave the block count as it was; the refusal message and the unchanged revision are what show
  // the refusal.
  json refused_settings = process_node("p1", {{"mcpConfig", {{"mode", "whitelist"}, {"items", json::array()}}}});
  // One batch and what must hold after it. `preview` is that of the process's draft after the
  // step, also when the step was refused.
  struct Step {
    std::string process;
    json commands;
    std::string refusal;  // empty: applied
    std::string preview;
  };
  // Each kind of command also comes right after a batch on the same draft.
  const std::vector<Step> steps = {
      {a, {{{"kind", "upsertNode"}, {"node", process_node("p1")}},
           {{"kind", "upsertEdge"}, {"edge", edge("e2", "terminal-start", "p1")}}}, "", "1 block - 2 links"},
      {a, {{{"kind", "moveNode"}, {"nodeId", "p1"}, {"x", 5}, {"y", 6}},
           {{"kind", "upsertEdge"}, {"edge", edge("e3", "p1", "terminal-stop")}}}, "", "1 block - 3 links"},
      {b, {{{"kind", "upsertNode"}, {"node", process_node("q1")}}}, "", "1 block - 1 link"},
      {a, {{{"kind", "moveNode"}, {"nodeId", "p1"}, {"x", 1}, {"y", 2}}}, "", "1 block - 3 links"},
      {a, {{{"kind", "upsertNode"}, {"node", refused_settings}}}, kWhitelistRefusal, "1 block - 3 links"},
      {a, {{{"kind", "moveNode"}, {"nodeId", "p1"}, {"x", 7}, {"y", 8}}}, "", "1 block - 3 links"},
      {a, {{{"kind", "upsertNode"}, {"node", process_node("p2")}},
           {{"kind", "upsertNode"}, {"node", refused_settings}}},
       kWhitelistRefusal, "1 block - 3 links"},
      {a, {{{"kind", "resizeNode"}, {"nodeId", "p1"}, {"width", 9}, {"height", 9}}}, "", "1 block - 3 links"},
      {a, {{{"kind", "removeNode"}, {"nodeId", "p1"}}}, "", "0 blocks - 1 link"},
      {a, {{{"kind", "upsertNode"}, {"node", process_node("p3")}}, {{"kind", "removeEdge"}, {"edgeId", "e1"}}}, "",
       "1 block - 0 links"},
      {b, {{{"kind", "removeEdge"}, {"edgeId", "e1"}}}, "", "1 block - 0 links"},
  };
  // A process not seen yet starts at 0 through `operator[]`, which is also a new draft's revision.
  // The step index makes every idempotency key new, so no step is answered as a repeat.
  std::map<std::string, int> revisions;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const json answer = program.ask("apply_process_edits", {{"request",
                                                             {{"processId", step.process},
                                                              {"baseRevision", revisions[step.process]},
                                                              {"idempotencyKey", fmt::format("k{}", i)},
                                                              {"commands", step.commands}}}});
    // Only an applied batch raises the expected revision. Draft a ends at 7 after nine steps, two
    // of them refused, and b at 2.
    if (step.refusal.empty()) {
      EXPECT_EQ(answer["ok"], true) << "step " << i << ": " << answer.dump();
      ++revisions[step.process];
    } else {
      EXPECT_EQ(answer["error"]["message"], step.refusal) << "step " << i;
    }
    const json draft = ok_value(program, "get_process_draft", {{"id", step.process}});
    EXPECT_EQ(draft["preview"], step.preview) << "step " << i;
    EXPECT_EQ(draft["revision"], revisions[step.process]) << "step " << i;
  }
  const json draft = ok_value(program, "get_process_draft", {{"id", a}});
  ASSERT_EQ(draft["snapshot"]["nodes"].size(), 3u);
  // New nodes are appended, so p3 follows Start and Stop. Edge e1 was removed in p3's batch, and
  // the others went with p1.
  EXPECT_EQ(draft["snapshot"]["nodes"][2]["id"], "p3");
  EXPECT_EQ(draft["snapshot"]["edges"], json::array());
  program.stop();
  // Put together from the texts of the items each batch left alone, the
  // stored text is still the board's own compact text.
  Database db(home.path() / "com.morvane.desktop");
  for (const std::string& id : {a, b}) {
    const std::string stored = db.text("SELECT draft_json FROM processes WHERE id = '" + id + "'");
    // Parsing and dumping gives sorted keys and no spaces, so a stray separator or a key out of
    // order in the stored text makes the two differ.
    EXPECT_EQ(stored, json::parse(stored).dump()) << id;
  }
}

TEST(ProcessLibraryHeadlessTest, LockedArchivedAndDuplicatedProcesses) {
  TempFolder home;
  std::string id;
  {
    Program program(home);
    id = create_draft(program, start_stop_board("e1"), "Flow");
    ok_value(program, "save_process_version", {{"id", id}});
    create_draft(program, start_stop_board("e1"), "Locked");
    program.stop();
  }
  {
    Database db(home.path() / "com.morvane.desktop");
    // The lock is set by SQL because no command used here can set it. The draft is found by its
    // title, which is why it has one of its own.
    db.exec("UPDATE processes SET locked = 1, managed_by = 'enterprise', managed_resource_id = 'r' WHERE title = "
            "'Locked'");
  }
  Program program(home);
  // The restarted program is asked for the id, as the one from the creation was not kept.
  std::string locked;
  for (const auto& entry : ok_value(program, "list_processes", json::object()))
    if (entry["title"] == "Locked") locked = entry["id"];
  EXPECT_EQ(error_of(program, "archive_process", {{"id", locked}}),
            "Enterprise-managed processes cannot be removed locally");
  EXPECT_EQ(error_of(program, "save_process_version", {{"id", locked}}),
            "Enterprise-managed processes cannot be published locally");
  // The base revision is right, so the lock alone causes the refusal. Edits report it as a coded
  // error, while the two commands above answer with a plain string.
  json batch = program.ask("apply_process_edits",
                           {{"request",
                             {{"processId", locked},
                              {"baseRevision", 0},
                              {"idempotencyKey", "k"},
                              {"commands", {{{"kind", "setTitle"}, {"title", "T"}}}}}}});
  EXPECT_EQ(batch["error"]["code"], "operation.conflict");
  EXPECT_EQ(batch["error"]["message"], "Enterprise-managed processes cannot be edited locally.");

  // The source is published, but the copy starts over: new id, revision 0, no version.
  json copy = ok_value(program, "duplicate_process", {{"input", {{"id", id}}}});
  EXPECT_EQ(copy["title"], "Flow Copy");
  EXPECT_EQ(copy["revision"], 0);
  EXPECT_EQ(copy["currentPublishedVersion"], nullptr);
  EXPECT_NE(copy["id"], id);

  ok_value(program, "archive_process", {{"id", id}});
  // Archiving a second time succeeds as well and changes nothing.
  ok_value(program, "archive_process", {{"id", id}});
  EXPECT_EQ(error_of(program, "get_process_draft", {{"id", id}}), fmt::format("Process '{}' was not found", id));
  // An unknown id is quoted by its head only.
  const std::string long_id(300000, 'p');
  EXPECT_EQ(error_of(program, "get_process_draft", {{"id", long_id}}),
            fmt::format("Process '{}' was not found", long_id.substr(0, 200)));
  EXPECT_EQ(error_of(program, "duplicate_process", {{"input", {{"id", id}}}}),
            fmt::format("Process '{}' was not found", id));
  for (const auto& entry : ok_value(program, "list_processes", json::object())) EXPECT_NE(entry["id"], id);
  EXPECT_EQ(ok_value(program, "list_process_picker_items", json::object()), json::array());
  // Archiving hides the process from the lists, the draft and duplication, but its published
  // versions can still be listed.
  EXPECT_EQ(ok_value(program, "list_process_versions", {{"processId", id}}).size(), 1u);
  program.stop();
}

TEST(ProcessLibraryHeadlessTest, VersionNamesOfDifferentBoardsNeverShareARow) {
  TempFolder home;
  Program program(home);
  // The edge ids e2155 and e21486 are picked so that the names of the two boards share their first
  // seven digits.
  const std::string id = create_draft(program, start_stop_board("e2155"));
  EXPECT_EQ(ok_value(program, "save_process_version", {{"id", id}})["version"], "e7840e8");
  ok_value(program, "apply_process_edits",
           {{"request",
             {{"processId", id},
              {"baseRevision", 0},
              {"idempotencyKey", "swap"},
              {"commands",
               {{{"kind", "removeEdge"}, {"edgeId", "e2155"}},
                {{"kind", "upsertEdge"}, {"edge", edge("e21486", "terminal-start", "terminal-stop")}}}}}}});
  // The seven-digit name is taken by another board, so the new version gets one digit more,
  // e7840e85. Had the short name been reused, the second board would have been mixed up with the
  // first.
  EXPECT_EQ(ok_value(program, "save_process_version", {{"id", id}})["version"], "e7840e85");
  // The earlier version must still hold its own board under the short name.
  json first = ok_value(program, "get_process_version", {{"processId", id}, {"version", "e7840e8"}});
  EXPECT_EQ(first["snapshot"]["edges"][0]["id"], "e2155");
  EXPECT_EQ(error_of(program, "get_process_version", {{"processId", id}, {"version", "0000000"}}),
            fmt::format("Process version '{}@0000000' was not found", id));
  program.stop();
}

}  // namespace
}  // namespace morvane::app::process_library_headless_test
