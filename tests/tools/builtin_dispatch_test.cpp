/*
 * Drives dispatch_internal_tool with a run built from stub handlers and checks three results: the
 * record or error that comes back, the handler that was reached, and the session state left
 * behind. The stub recorder appends a text entry per handler call and returns either a finished
 * record or a raw output for the dispatcher to wrap. The fixture owns one recorder and one session
 * state, and its helpers build runs with or without the file services around them. Because those
 * two objects are shared by all calls inside a test, a test that loops has to clear the entries or
 * look at the newest one.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/builtin_dispatch.hpp"
#include "tools/builtin_tool_sources.hpp"
#include "tools/capability_catalog.hpp"
#include "workspace/workspace_service_fixture.hpp"

namespace morvane::tools::builtin_dispatch_test {
namespace {

using nlohmann::json;

// The tool name comes before the id, so a test that passes different values can tell which one
// went where: name "files_delete" with id "internal.pdf.rotate" gives "Internal tool
// 'files_delete' (internal.pdf.rotate) is not implemented ...".
std::string not_implemented_text(std::string_view name, std::string_view id) {
  return fmt::format("Internal tool '{}' ({}) is not implemented in the rewritten engine.", name, id);
}

// Every injected handler answers and notes which family it was.
struct RecordingHandlers {
  // Entries pile up in call order until a test clears them. The browser and image handlers note a
  // bare word without an id, and the capability search notes its terms and cursor instead.
  std::vector<std::string> calls;  // "family:tool id"
  // Answer of the workspace, image, trigger, connected and browser stubs. They read it through the
  // captured pointer when called, so a test can set it before a call without rebuilding the
  // handlers. The handlers made by family() ignore it.
  json output = {{"ok", true}};

  // The closure copies the family name but keeps a pointer to this recorder, so the recorder has
  // to outlive the run that holds the handler. The record it builds carries no "summary" key,
  // which lets a test see the dispatcher fill one in from "<family> done".
  BuiltinFamilyHandler family(std::string family) {
    return [this, family](std::string_view id, std::string_view name, json arguments) -> BuiltinHandlerResult {
      calls.push_back(fmt::format("{}:{}", family, id));
      return BuiltinHandlerOutcome{
          family + " done",
          {{"type", "tool_result"}, {"toolId", id}, {"toolName", name}, {"ok", true}, {"arguments", arguments}}};
    };
  }

  // Two kinds of handler are installed here. The first five return a whole record plus a note,
  // while the rest return a bare output that the dispatcher puts in an envelope. Handler sets from
  // separate calls all write into the same list of entries.
  BuiltinToolHandlers all() {
    BuiltinToolHandlers h;
    h.archives = family("archives");
    h.office = family("office");
    h.pdf = family("pdf");
    h.processes = family("processes");
    h.delegation = family("delegation");
    // Echoes the id as the skill's name and accepts an empty one, so a refusal seen in a test
    // comes from the dispatcher and not from this stub.
    h.read_skill = [this](const std::string& id) -> BuiltinToolOutput {
      calls.push_back("skill:" + id);
      return json{{"name", id}};
    };
    // The entry joins the terms with "|" and shows a missing cursor as "-": the terms Excel,
    // charts and pdf without a cursor become "search:Excel|charts|pdf:-". That makes both the
    // splitting of the query and the dropping of a bad cursor visible.
    h.search_capabilities = [this](const std::vector<std::string>& terms, const std::optional<std::string>& cursor)
        -> std::expected<CapabilitySearchPage, std::string> {
      calls.push_back(fmt::format("search:{}:{}", fmt::join(terms, "|"), cursor.value_or("-")));
      CapabilitySearchPage page;
      page.skills.push_back({{"id", "skill:s"}});
      // A fixed cursor lets the test find the page's value again as "nextCursor" in the envelope.
      page.next_cursor = "abc:10";
      return page;
    };
    h.workspace = [this](file_access::FileAccessContext, std::string_view id, json,
                         std::vector<file_access::TemporaryFileAccessGrant>) -> BuiltinToolOutput {
      calls.push_back(fmt::format("workspace:{}", id));
      return output;
    };
    h.images = [this](const file_access::FileAccessContext&, const std::vector<file_access::TemporaryFileAccessGrant>&,
                      const json&) -> BuiltinToolOutput {
      calls.push_back("images");
      return output;
    };
    h.triggers = [this](std::string_view id, json) -> BuiltinToolOutput {
      calls.push_back(fmt::format("triggers:{}", id));
      return output;
    };
    h.connected = [this](std::string_view id, json) -> BuiltinToolOutput {
      calls.push_back(fmt::format("connected:{}", id));
      return output;
    };
    h.browser = [this](json) -> BuiltinToolOutput {
      calls.push_back("browser");
      return output;
    };
    return h;
  }
};

// The base fixture supplies context_, service_ and at(). GoogleTest builds a new fixture object
// per test, so the state and the recorder start empty in each test and carry over between calls
// inside it.
class BuiltinDispatchTest : public workspace::testing::WorkspaceServiceTest {
 protected:
  // A run with both services present. It points at members of the fixture and must not outlive it.
  // The "c-1" given here is the folder that /threads/current stands for in the file-reading test.
  BuiltinToolRun full_run() {
    return BuiltinToolRun{state_, {"c-1", std::nullopt}, &context_, &service_, true, recorder_.all()};
  }
  // Both service pointers are null and the flag is false, but the handlers are still installed. A
  // refusal from this run is therefore caused by a missing service and not by a missing handler.
  BuiltinToolRun bare_run() { return BuiltinToolRun{state_, {}, nullptr, nullptr, false, recorder_.all()}; }

  // An empty name means that the id doubles as the name. The run is taken by value, yet the tests
  // see the changes in state_ afterwards, because the copy still refers to the fixture's session
  // state. The same run object can be passed again for a second call.
  std::expected<json, std::string> call(BuiltinToolRun run, std::string_view id, json arguments,
                                        std::string_view name = "") {
    return dispatch_internal_tool(run, id, name.empty() ? id : name, std::move(arguments));
  }

  // Keeps what the previous call left, which is what the checks that a failed call changes nothing
  // rely on.
  records::RunSessionState state_;
  RecordingHandlers recorder_;
};

// Comparing the whole list of entries proves that exactly one handler ran for an id. The
// no_such_tool rows show that delegation and web ids are routed by their prefix, leaving it to the
// handler to know the tool. Other families are stricter: internal.pdf.rotate is turned down in the
// next test.
TEST_F(BuiltinDispatchTest, RoutesByIdToTheFirstMatchingFamily) {
  struct Case {
    std::string id;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"internal.archives.list", "archives:internal.archives.list"},
      {"internal.archives.extract", "archives:internal.archives.extract"},
      {"internal.word.render", "office:internal.word.render"},
      {"internal.excel.render", "office:internal.excel.render"},
      {"internal.spreadsheet.create", "office:internal.spreadsheet.create"},
      {"internal.presentation_basic.search", "office:internal.presentation_basic.search"},
      {"internal.pdf.transform_pages", "pdf:internal.pdf.transform_pages"},
      {"internal.processes.get_details", "processes:internal.processes.get_details"},
      {"internal.delegation.no_such_tool", "delegation:internal.delegation.no_such_tool"},
      {"internal.web.no_such_tool", "connected:internal.web.no_such_tool"},
      {"internal.gmail.list_labels", "connected:internal.gmail.list_labels"},
      {"internal.google_drive.get_file", "connected:internal.google_drive.get_file"},
      {"internal.triggers.run", "triggers:internal.triggers.run"},
      {"internal.browser", "browser"},
      {"internal.images.read", "images"},
      {"internal.workspace.patch_file", "workspace:internal.workspace.patch_file"},
      {"internal.workspace.rename_folder", "workspace:internal.workspace.rename_folder"},
  };
  for (const auto& c : cases) {
    // Without this the list would still hold the entries of earlier rows and could not equal the
    // one-element vector below.
    recorder_.calls.clear();
    auto record = call(full_run(), c.id, json::object());
    // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
    // called on a record that holds a value.
    ASSERT_TRUE(record) << c.id << ": " << record.error();
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{c.call}) << c.id;
    EXPECT_EQ(state_.last_tool_id, c.id);
  }
}

// The first loop uses ids close to real ones with all handlers present, so the id alone causes the
// refusal. The last one ends in a space and shows that ids are compared untrimmed. The second loop
// uses ids that do have a route but no handler behind it, and expects the same text.
TEST_F(BuiltinDispatchTest, IdsNoRouteTakesAndFamiliesNotHandedInAreNotImplemented) {
  for (const std::string id : {"internal.files.delete", "internal.pdf.rotate", "internal.workspace.list",
                               "internal.word.print", "internal.browser.open", "internal.archives.list "}) {
    auto record = call(full_run(), id, json::object(), "files_delete");
    ASSERT_FALSE(record) << id;
    EXPECT_EQ(record.error(), not_implemented_text("files_delete", id));
  }
  EXPECT_TRUE(recorder_.calls.empty());

  BuiltinToolRun run = full_run();
  // Empties all the handlers while the context and the service stay, so the errors below can't
  // come from a missing service.
  run.handlers = {};
  for (const std::string id : {"internal.pdf.merge", "internal.word.create", "internal.archives.create",
                               "internal.processes.run", "internal.delegation.x", "internal.triggers.search",
                               "internal.web.fetch", "internal.browser", "internal.images.read",
                               "internal.workspace.apply_patch", "internal.read_skill",
                               "internal.capabilities_search"}) {
    // The arguments would satisfy both skill reading and capability search, which check them in
    // other tests. The missing handler is then the sole reason left for a refusal.
    auto record = call(run, id, {{"query", {"x"}}, {"id", "s"}});
    ASSERT_FALSE(record) << id;
    EXPECT_EQ(record.error(), not_implemented_text(id, id));
  }
  // Covers both loops: none of the refused calls stored its id as the last tool.
  EXPECT_FALSE(state_.last_tool_id);
}

// Ties the catalog to the dispatcher: an internal tool that is offered but has no route would fail
// here. Run it mentally when adding a tool, since a definition without a matching route is enough
// to break it.
TEST_F(BuiltinDispatchTest, EveryBuiltinIdTheCatalogOffersHasARoute) {
  CatalogInputs inputs;
  inputs.builtins = builtin_tool_sources();
  // The sources leave this probe unset. Answering true for whatever application is asked keeps the
  // result independent of what is installed on the machine running the test.
  inputs.builtins.office_application_available = [](std::string_view) { return true; };
  auto catalog = build_capability_catalog(inputs);
  ASSERT_TRUE(catalog) << catalog.error();
  std::vector<std::string> workspace_ids;
  std::size_t routed = 0;
  for (const auto& d : catalog->chat_tools) {
    if (!d.id.starts_with("internal.")) continue;
    if (d.id.starts_with("internal.workspace.")) workspace_ids.push_back(d.id);
    auto record = call(full_run(), d.id, json::object(), d.name);
    // A call may fail, since it is made with empty arguments and many tools need some; reading a
    // file, for example, answers "Argument 'path' is required." The not-implemented text is the
    // one error that means no route was found.
    if (!record) EXPECT_NE(record.error(), not_implemented_text(d.name, d.id));
    ++routed;
  }
  // A lower bound, so adding tools does not break the test, while a catalog that came back nearly
  // empty can't pass just because the loop had little to check.
  EXPECT_GE(routed, 43u);  // the families of this area and the system tools
  const std::vector<std::string> five = {"internal.workspace.create_folder", "internal.workspace.rename_folder",
                                         "internal.workspace.move_folder", "internal.workspace.delete_folder",
                                         "internal.workspace.apply_patch"};
  // Compared in catalog order. The dispatcher also routes internal.workspace.patch_file and
  // internal.workspace.delete_file, as other tests show, but the catalog offers just these five.
  EXPECT_EQ(workspace_ids, five);
}

// Most rows pass arguments that are empty or incomplete and still get the service error, which
// proves the order of the checks. Reading a file is the exception, because its path decides which
// service is needed: "/etc/hosts" asks for file navigation, "notes/a.md" and
// "/threads/current/a.md" ask for the workspace, and a blank path is refused before either.
TEST_F(BuiltinDispatchTest, MissingServicesAreRefusedBeforeArgumentsAreRead) {
  struct Case {
    std::string id;
    json arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"internal.files.search", json::object(), "File navigation tools are unavailable in this run."},
      {"internal.files.list_folder", {{"path", "/tmp"}}, "File navigation tools are unavailable in this run."},
      {"internal.files.read_file", {{"path", "/etc/hosts"}}, "File navigation tools are unavailable in this run."},
      {"internal.files.read_file", {{"path", "notes/a.md"}}, "Workspace file tools are unavailable in this run."},
      {"internal.files.read_file", {{"path", "/threads/current/a.md"}},
       "Workspace file tools are unavailable in this run."},
      {"internal.files.read_file", {{"path", "  "}}, "Argument 'path' is required."},
      {"internal.files.read_file", json::object(), "Argument 'path' is required."},
      {"internal.images.read", json::object(), "Image tools are unavailable without file access service."},
      {"internal.workspace.apply_patch", json::object(), "Code workspace tools are unavailable in this run."},
      {"internal.triggers.create", json::object(), "Trigger tools are unavailable without database access."},
      {"internal.gmail.search_messages", json::object(),
       "Connected internal tools are unavailable without database access."},
  };
  for (const auto& c : cases) {
    auto record = call(bare_run(), c.id, c.arguments);
    ASSERT_FALSE(record) << c.id;
    EXPECT_EQ(record.error(), c.error) << c.id << " " << c.arguments.dump();
  }
  // The bare run does have handlers, so an empty list means the refusals came before any of them
  // was called.
  EXPECT_TRUE(recorder_.calls.empty());
  EXPECT_FALSE(state_.last_tool_id);
}

// The effect is taken from the id and, for apply_patch, from the patch text. The ok flag and the
// summary are taken from the handler's output. The rows vary one of these at a time.
TEST_F(BuiltinDispatchTest, WorkspaceEditingEffectAndSummaryFollowTheCallAndItsOutput) {
  struct Case {
    std::string id;
    json arguments;
    json output;
    std::string effect;
    bool ok;
    std::string summary;
  };
  const std::string deleting = "*** Begin Patch\n*** Delete File: old.md\n*** End Patch\n";
  const std::string adding = "*** Begin Patch\n*** Add File: new.md\n+hello\n*** End Patch\n";
  // The operation becomes the summary with its underscore turned into a space, so "created_file"
  // reads "created file". Using the same output for the delete rows shows that the summary does
  // not depend on the id.
  const json created = {{"ok", true}, {"operation", "created_file"}};
  // A patch that deletes a file is destructive; one that can't be read as a patch, or is the
  // number 5, counts as a plain write. Only a literal false makes ok false, so "yes" and a missing
  // flag both count as success. A missing operation gets the default summary, whereas an empty one
  // is kept as an empty summary.
  const std::vector<Case> cases = {
      {"internal.workspace.apply_patch", {{"patch", deleting}}, created, "destructive", true, "created file"},
      {"internal.workspace.apply_patch", {{"patch", adding}}, created, "write", true, "created file"},
      {"internal.workspace.apply_patch", {{"patch", "not a patch"}}, created, "write", true, "created file"},
      {"internal.workspace.apply_patch", {{"patch", 5}}, created, "write", true, "created file"},
      {"internal.workspace.delete_folder", {{"path", "a"}}, created, "destructive", true, "created file"},
      {"internal.workspace.delete_file", {{"path", "a"}}, created, "destructive", true, "created file"},
      {"internal.workspace.move_folder", {{"path", "a"}}, {{"ok", false}, {"operation", "moved_folder"}}, "write",
       false, "moved folder"},
      {"internal.workspace.create_folder", {{"path", "a"}}, {{"ok", "yes"}}, "write", true,
       "executed code workspace tool"},
      {"internal.workspace.create_folder", {{"path", "a"}}, {{"operation", ""}}, "write", true, ""},
  };
  for (const auto& c : cases) {
    // Has to be set before the call, because the stub reads it while the call runs.
    recorder_.output = c.output;
    auto record = call(full_run(), c.id, c.arguments, "workspace_tool");
    ASSERT_TRUE(record) << c.id << ": " << record.error();
    EXPECT_EQ(record->at("toolEffect"), c.effect) << c.arguments.dump();
    EXPECT_EQ(record->at("ok"), c.ok) << c.output.dump();
    EXPECT_EQ(record->at("summary"), c.summary) << c.output.dump();
    EXPECT_EQ(record->at("output").at("isError"), !c.ok) << c.output.dump();
    EXPECT_EQ(record->at("arguments"), c.arguments);
    // The transition note is the same fixed sentence for all rows, even where the summary differs
    // or the tool reported a failure.
    EXPECT_EQ(state_.last_transition_note, "Executed workspace tool.");
    EXPECT_EQ(state_.last_tool_arguments, c.arguments);
  }
  recorder_.output = created;
  auto record =
      call(full_run(), "internal.workspace.apply_patch", {{"patch", adding}}, "internal_workspace_apply_patch");
  ASSERT_TRUE(record);
  json output = *record;
  output.erase("output");
  output.erase("arguments");
  // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be compared
  // whole. This catches an added or missing envelope key, which the field checks in the loop would
  // let through.
  EXPECT_EQ(output.dump(),
            R"({"ok":true,"requiresFollowUp":false,"summary":"created file","toolEffect":"write","toolId":)"
            R"("internal.workspace.apply_patch","toolKind":"internal","toolName":"internal_workspace_apply_patch",)"
            R"("type":"tool_result"})");
}

// Walks one task through being replaced, a refused completion, an accepted completion and a first
// start. The steps build on each other through state_, so their order matters.
TEST_F(BuiltinDispatchTest, WorkingTaskIsStoredAndAFailedCallChangesNothing) {
  // Seeds a task whose source is "msg-7". The arguments below carry no sources, so finding that
  // value later proves it was taken over from the stored task.
  state_.active_task = records::ActiveTask{{"msg-7"}, "old", {}, std::nullopt, {}, {}, std::nullopt};
  // In these initializer lists {"draft"} becomes a one-element array. The empty list has to be
  // written as json::array(), because empty braces would not give an array.
  const json arguments = {{"objective", "Write the summary"}, {"constraints", json::array()},
                          {"completionCondition", "sent"},    {"completed", {"read the data"}},
                          {"pending", {"draft"}},             {"nextAction", "outline"}};
  auto record = call(full_run(), "internal.update_task", arguments, "UpdateTask");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->dump(),
            R"({"ok":true,"output":{"activeTask":{"completed":["read the data"],"completionCondition":"sent",)"
            R"("constraints":[],"nextAction":"outline","objective":"Write the summary","pending":["draft"],)"
            R"("requestSources":["msg-7"]}},"summary":"Updated working task.","toolId":"internal.update_task",)"
            R"("toolName":"UpdateTask","type":"tool_result"})");
  ASSERT_TRUE(state_.active_task);
  EXPECT_EQ(state_.active_task->request_sources, std::vector<std::string>{"msg-7"});
  EXPECT_EQ(state_.active_task->objective, "Write the summary");
  EXPECT_EQ(state_.last_transition_note, "Updated working task.");
  EXPECT_EQ(state_.last_tool_id, "internal.update_task");

  // A full copy of the state, so the comparison after the refused call covers the task, the last
  // tool, its arguments and the note together.
  const auto before = state_;
  json finished_with_work = arguments;
  // A null objective marks the task as completed. The copy still has "draft" pending and "outline"
  // as its next action, and that combination is refused.
  finished_with_work["objective"] = nullptr;
  auto refused = call(full_run(), "internal.update_task", finished_with_work, "UpdateTask");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "input.invalid: a completed task cannot retain pending work or a next action");
  EXPECT_EQ(state_, before);

  json finished = finished_with_work;
  finished["pending"] = json::array();
  finished["nextAction"] = nullptr;
  ASSERT_TRUE(call(full_run(), "internal.update_task", finished, "UpdateTask"));
  ASSERT_TRUE(state_.active_task);
  // Completing a task leaves the task object in place without an objective. It is not removed, and
  // its sources stay with it.
  EXPECT_FALSE(state_.active_task->objective);
  EXPECT_EQ(state_.active_task->request_sources, std::vector<std::string>{"msg-7"});
  EXPECT_EQ(state_.last_tool_arguments, finished);

  // A run without a task starts the first one with no sources.
  state_.active_task.reset();
  ASSERT_TRUE(call(full_run(), "internal.update_task", arguments, "UpdateTask"));
  EXPECT_TRUE(state_.active_task->request_sources.empty());
}

// These two tools answer in another envelope than the rest: a single "tool" key holds the id, and
// there is no toolName, toolEffect or arguments.
TEST_F(BuiltinDispatchTest, SkillReadingAndCapabilitySearchAnswerInTheExecutorsEnvelope) {
  auto skill = call(full_run(), "internal.read_skill", {{"id", ""}}, "internal_read_skill");
  ASSERT_TRUE(skill) << skill.error();
  EXPECT_EQ(skill->dump(),
            R"({"ok":true,"output":{"name":""},"requiresFollowUp":false,"summary":"Read selected skill.",)"
            R"("tool":"internal.read_skill","type":"tool_result"})");
  EXPECT_EQ(state_.last_transition_note, "Read selected skill.");
  EXPECT_EQ(call(full_run(), "internal.read_skill", {{"id", 3}}).error(), "read_skill requires id");

  // Query text is split at spaces and commas, and the double space yields no empty term: "Excel
  // charts,pdf" becomes Excel, charts, pdf. The cursor 4 is not a string and is treated as absent,
  // so the entry ends in "-".
  auto search = call(full_run(), "internal.capabilities_search", {{"query", {"Excel  charts,pdf"}}, {"cursor", 4}});
  ASSERT_TRUE(search) << search.error();
  EXPECT_EQ(recorder_.calls.back(), "search:Excel|charts|pdf:-");
  EXPECT_EQ(search->dump(),
            R"({"ok":true,"output":{"agents":[],"capabilities":[],"nextAction":"Follow each returned invocation )"
            R"(route: call nativeTool directly, or use invoke_tool with capabilityId and schema-matching arguments. )"
            R"(Read selected skill instructions with internal_read_skill.","nextCursor":"abc:10","query":["Excel",)"
            R"("charts","pdf"],"skills":[{"id":"skill:s"}]},"requiresFollowUp":false,"summary":"Searched visible )"
            R"(capabilities.","tool":"internal.capabilities_search","type":"tool_result"})");
  ASSERT_TRUE(call(full_run(), "internal.capabilities_search", {{"query", {"x"}}, {"cursor", "abc:10"}}));
  EXPECT_EQ(recorder_.calls.back(), "search:x:abc:10");
  // Separators alone leave no term to search for, so the call is refused.
  EXPECT_EQ(call(full_run(), "internal.capabilities_search", {{"query", " , "}}).error(),
            "internal.capabilities_search requires a non-empty query.");
}

// A handler's note goes into the state in any case. It becomes the record's summary only when the
// record brings none of its own.
TEST_F(BuiltinDispatchTest, HandlerRecordsPassWithTheirOwnSummaryOrTheHandlers) {
  auto record = call(full_run(), "internal.pdf.merge", {{"sources", json::array()}}, "internal_pdf_merge");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("summary"), "pdf done");
  EXPECT_EQ(state_.last_transition_note, "pdf done");

  BuiltinToolRun run = full_run();
  run.handlers.office = [](std::string_view, std::string_view, json) -> BuiltinHandlerResult {
    return BuiltinHandlerOutcome{"Office note.", {{"summary", "own summary"}, {"ok", true}}};
  };
  record = call(run, "internal.word.inspect", json::object());
  ASSERT_TRUE(record);
  // The exact text shows that such a record passes through as it is, with no envelope keys added.
  EXPECT_EQ(record->dump(), R"({"ok":true,"summary":"own summary"})");
  EXPECT_EQ(state_.last_transition_note, "Office note.");

  // Set by hand so the check at the end doesn't rest on the earlier inspect call. The failing call
  // uses a different id, which would show up here if it were stored.
  state_.last_tool_id = "internal.word.inspect";
  run.handlers.office = [](std::string_view, std::string_view, json) -> BuiltinHandlerResult {
    return std::unexpected(std::string("checksum_mismatch: expected a, found b"));
  };
  EXPECT_EQ(call(run, "internal.word.apply_operations", json::object()).error(),
            "checksum_mismatch: expected a, found b");
  EXPECT_EQ(state_.last_tool_id, "internal.word.inspect");
}

// Covers the routes whose bare output is wrapped in an envelope, and how they differ in reading
// the output's "ok" flag.
TEST_F(BuiltinDispatchTest, OutputRoutesSetEffectOkAndSummary) {
  struct Case {
    std::string id;
    json output;
    std::string effect;
    bool ok;
    // Kept apart from ok because the two are not simple opposites: a browser output of {"ok":
    // false} gives a record that is not ok but whose output is not marked as an error.
    bool is_error;
    std::string summary;
    std::string note;
  };
  // A failed image read sets both flags and uses the output's own summary, while its note stays
  // fixed. A trigger output with ok false still counts as success. Among the connected tools, the
  // update and append ids are writes, and the search and get ids are read-only.
  const std::vector<Case> cases = {
      {"internal.images.read", {{"ok", true}}, "read_only", true, false, "Read image content.", "Read image content."},
      {"internal.images.read", {{"ok", false}, {"summary", "Image 'a.png' is empty."}}, "read_only", false, true,
       "Image 'a.png' is empty.", "Read image content."},
      {"internal.browser", {{"ok", false}}, "state", false, false, "Executed internal browser tool.",
       "Executed internal browser tool."},
      {"internal.browser", {{"ok", "no"}}, "state", true, false, "Executed internal browser tool.",
       "Executed internal browser tool."},
      {"internal.triggers.search", {{"ok", false}}, "read_only", true, false, "Executed internal trigger tool.",
       "Executed internal trigger tool."},
      {"internal.triggers.update", json::object(), "write", true, false, "Executed internal trigger tool.",
       "Executed internal trigger tool."},
      {"internal.web.search", json::object(), "read_only", true, false, "Executed internal Web tool.",
       "Executed internal Web tool."},
      {"internal.google_drive.update_sheet_values", json::object(), "write", true, false,
       "Executed internal Google tool.", "Executed internal Google tool."},
      {"internal.google_drive.append_document_text", json::object(), "write", true, false,
       "Executed internal Google tool.", "Executed internal Google tool."},
      {"internal.gmail.get_thread", json::object(), "read_only", true, false, "Executed internal Google tool.",
       "Executed internal Google tool."},
  };
  for (const auto& c : cases) {
    recorder_.output = c.output;
    auto record = call(full_run(), c.id, {{"a", 1}});
    ASSERT_TRUE(record) << c.id << ": " << record.error();
    EXPECT_EQ(record->at("toolKind"), "internal");
    EXPECT_EQ(record->at("toolEffect"), c.effect) << c.id;
    EXPECT_EQ(record->at("ok"), c.ok) << c.id << c.output.dump();
    EXPECT_EQ(record->at("output").at("isError"), c.is_error) << c.id << c.output.dump();
    EXPECT_EQ(record->at("summary"), c.summary) << c.id;
    EXPECT_EQ(record->at("requiresFollowUp"), false);
    // The extra parentheses are needed because the preprocessor would take the comma inside the
    // braces as a separator between macro arguments.
    EXPECT_EQ(record->at("arguments"), (json{{"a", 1}}));
    EXPECT_EQ(state_.last_transition_note, c.note) << c.id;
  }
}

// The form of the path selects the reader: relative and /threads/ paths go to the workspace, and
// an absolute local path goes to the local reader.
TEST_F(BuiltinDispatchTest, FileReadingTakesTheWorkspaceOrTheLocalReader) {
  // The folder name has to match the "c-1" in full_run(), or the relative paths below would not
  // find the file.
  const auto folder = service_.files_root / "workspace" / "c-1";
  std::filesystem::create_directories(folder);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the first read.
  std::ofstream(folder / "notes.md") << "one\ntwo\nthree\n";

  struct Case {
    json arguments;
    std::string first_text;
  };
  // Paths are trimmed, and /threads/current leads to the same file as the bare name. A startLine
  // of 2 reaches "two", but the string "2" is ignored and reading starts at "one". A negative
  // start line and a fractional row limit don't fail the call either.
  const std::vector<Case> cases = {
      {{{"path", " notes.md "}}, "one"},
      {{{"path", "/threads/current/notes.md"}, {"startLine", 2}}, "two"},
      {{{"path", "notes.md"}, {"startLine", "2"}}, "one"},
      {{{"path", "notes.md"}, {"startLine", -3}, {"maxRows", 2.5}}, "one"},
  };
  for (const auto& c : cases) {
    auto record = call(full_run(), "internal.files.read_file", c.arguments);
    ASSERT_TRUE(record) << c.arguments.dump() << ": " << record.error();
    EXPECT_EQ(record->at("summary"), "Read bounded file content.");
    EXPECT_EQ(record->at("toolEffect"), "read_only");
    const auto& structured = record->at("output").at("structuredContent");
    // The logical path comes back in one form, with the real thread name in it, whichever way the
    // path was written.
    EXPECT_EQ(structured.at("logicalPath"), "/threads/c-1/notes.md") << structured.dump();
    EXPECT_TRUE(structured.dump().find(c.first_text) != std::string::npos) << structured.dump();
  }

  // A local path outside every grant reaches the local reader, which refuses it.
  const auto local = call(full_run(), "internal.files.read_file", {{"path", at("secret.txt")}});
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().find("secret.txt"), std::string::npos) << local.error();

  auto listing = call(full_run(), "internal.files.list_folder", json::object());
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->at("summary"), "Listed local folder metadata.");
  // A query that is not a string is refused, whereas the maxResults of 0 in the next call is
  // tolerated.
  EXPECT_EQ(call(full_run(), "internal.files.search", {{"query", 5}}).error(), "internal.files.search requires query.");
  auto search = call(full_run(), "internal.files.search", {{"query", "notes"}, {"maxResults", 0}});
  ASSERT_TRUE(search) << search.error();
  EXPECT_EQ(search->at("summary"), "Searched local file names.");
}

}  // namespace
}  // namespace morvane::tools::builtin_dispatch_test
