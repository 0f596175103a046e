/*
 * Checks the path from configured connections and built-in tool families to the tool definitions a
 * model is given. A fixture holds servers, agents and a fake runtime; build_capability_catalog
 * turns them into ordered lists for chat, plan and process-node runs plus texts for deferred
 * groups, and preload_native_capabilities picks the tools a run starts with. Further tests cover
 * CatalogMemo, which must match a fresh build after each change, and SharedCapabilityCatalog,
 * which copies on edit while shared. Most expectations compare whole id lists, so a change in
 * order fails them as surely as a missing tool.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "tools/tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/model_tool_definition.hpp"
#include "tools/pdf_tools.hpp"
#include "tools/native_preload.hpp"
#include "tools/system_tools.hpp"
#include "tools/tool_fixtures.hpp"

namespace morvane::tools::capability_catalog_test {
namespace {

using nlohmann::json;
using records::FilterMode;
using records::NormalizedRunFilter;

// Keeps order and duplicates, so comparing two results checks the sequence and not just which
// tools are present.
std::vector<std::string> ids(const std::vector<ToolDescriptor>& tools) {
  std::vector<std::string> out;
  for (const auto& d : tools) out.push_back(d.id);
  return out;
}

McpToolRecord tool_record(std::string name, std::string effect = "read_only") {
  McpToolRecord t;
  t.name = std::move(name);
  // Reads t.name because the parameter has already been moved from; using name here would give a
  // description without the tool's name.
  t.description = t.name + " tool";
  t.input_schema_json = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  t.effect = std::move(effect);
  return t;
}

// GoogleTest builds a new fixture object for each test, so servers, agents and runtime entries set
// in one test do not reach the next.
struct CatalogFixture : ::testing::Test {
  std::shared_ptr<test::FakeRuntime> runtime = std::make_shared<test::FakeRuntime>();
  std::vector<McpServerRecord> servers;
  std::vector<A2aAgentRecord> agents;

  // The list callbacks capture this and read servers and agents when called, not when inputs()
  // runs. The returned value must therefore not outlive the fixture, and a later change to either
  // vector shows through inputs built earlier.
  CatalogInputs inputs() const {
    CatalogInputs in;
    in.lists.mcp_list = [this]() -> std::expected<std::vector<McpServerRecord>, std::string> { return servers; };
    in.lists.a2a_list = [this]() -> std::expected<std::vector<A2aAgentRecord>, std::string> { return agents; };
    // One fake stands behind both the MCP and the A2A side, so tests set server_tool_lists and
    // cards on the same object.
    in.mcp = runtime;
    in.a2a = runtime;
    return in;
  }
};

TEST_F(CatalogFixture, DefaultChatRequestOffersTheSystemToolsOnly) {
  auto catalog = build_capability_catalog(inputs());
  ASSERT_TRUE(catalog) << catalog.error();
  // The run has no filters and selects nothing, so what loads below is the minimum a chat run
  // gets.
  PreloadRun run{"run-1", records::RunMode::Chat, false, {}, {}};
  auto loaded = preload_native_capabilities(run, catalog->chat_tools);
  ASSERT_TRUE(loaded) << loaded.error();
  auto defs = model_tool_definitions(*loaded);
  ASSERT_TRUE(defs) << defs.error();
  std::vector<std::string> names;
  for (const auto& d : *defs) names.push_back(d.name);
  // Ids become API names by folding the dots: internal.update_task turns into
  // internal_update_task. The file tools are in chat_tools as well, but stay out of this list
  // because nothing asked for them.
  EXPECT_EQ(names, (std::vector<std::string>{"internal_update_task", "internal_capabilities_search",
                                             "internal_read_skill", "invoke_tool"}));
  EXPECT_EQ(defs->back().description,
            "Invoke one discovered capability with its exact input schema. Request multiple independent calls "
            "together; the executor schedules them. Invoke one discovered capability. Request independent calls "
            "together; do not nest system tools. Issue independent invoke_tool calls together when their arguments "
            "are known.");
  // Without connections only the family texts of always-present families.
  EXPECT_EQ(catalog->deferred_groups.size(), 6u);  // files, PDF, images, workspace, processes, triggers
  // With no servers or agents the files family comes first; connection groups, when there are
  // some, stand ahead of it.
  EXPECT_TRUE(catalog->deferred_groups.front().starts_with("Internal files:"));
}

TEST_F(CatalogFixture, ListsFollowModeOrderAndServersContributeGroups) {
  // Four server states: s1 is enabled with tools, s2 is disabled although it has one, s3 is
  // enabled but gets no entry in the runtime, and s4 is enabled with an empty list.
  servers = {{"s1", "Alpha", true}, {"s2", "Off", false}, {"s3", "Down", true}, {"s4", "Empty", true}};
  runtime->server_tool_lists["s1"] = {tool_record("read"), tool_record("write", "may_write")};
  runtime->server_tool_lists["s2"] = {tool_record("hidden")};
  // The assignment creates an entry holding no tools, which differs from s3 having no entry: s4
  // still gets a group text counting 0 tools, while s3 gets none.
  runtime->server_tool_lists["s4"] = {};
  // Only a1 receives a card below. Agent a2 is enabled but has none, and it is expected in neither
  // the lists nor the groups checked here.
  agents = {{"a1", "Helper", std::nullopt, true}, {"a2", "NoCard", std::nullopt, true}};
  runtime->cards["a1"] = A2aAgentCardSummary{std::nullopt, {"plan"}};
  auto catalog = build_capability_catalog(inputs());
  ASSERT_TRUE(catalog) << catalog.error();

  // Chat order is server tools, agents, update_task, built-in families, then the three discovery
  // tools.
  std::vector<std::string> chat = {"mcp:s1:read", "mcp:s1:write", "a2a-agent:a1", "internal.update_task"};
  // No PDF source is given: a family without a source offers nothing.
  for (const auto& d : define_file_tools()) chat.push_back(d.id);
  // Copied before the discovery tools are appended; the loop then adds them to both, so without
  // filters chat and process-node runs are expected to get identical lists.
  auto process_node = chat;
  for (const char* id : {"internal.capabilities_search", "internal.read_skill", "invoke_tool"}) {
    chat.push_back(id);
    process_node.push_back(id);
  }
  EXPECT_EQ(ids(catalog->chat_tools), chat);
  EXPECT_EQ(ids(catalog->process_node_tools), process_node);
  // Plan runs turn the order round: discovery tools first, connections last.
  std::vector<std::string> plan = {"internal.capabilities_search", "internal.read_skill", "invoke_tool",
                                   "internal.update_task"};
  for (const auto& d : define_file_tools()) plan.push_back(d.id);
  // Only the read tool follows. The other tool of s1, mcp:s1:write, was recorded as may_write and
  // is left out of plan runs.
  plan.push_back("mcp:s1:read");
  plan.push_back("a2a-agent:a1");
  EXPECT_EQ(ids(catalog->plan_tools), plan);

  // Stops the test before the indexed reads below if fewer than three groups exist.
  ASSERT_GE(catalog->deferred_groups.size(), 3u);
  // Server groups come first, in server order, then agents. The count covers both tools of s1, the
  // writing one included. Disabled s2 and unreachable s3 leave no gap, so s4 follows directly at
  // index 1.
  EXPECT_EQ(catalog->deferred_groups[0],
            "MCP Alpha: 2 available tool(s). Use internal.capabilities_search to discover matching capabilities when "
            "needed.");
  EXPECT_EQ(catalog->deferred_groups[1],
            "MCP Empty: 0 available tool(s). Use internal.capabilities_search to discover matching capabilities when "
            "needed.");
  EXPECT_EQ(catalog->deferred_groups[2],
            "A2A Helper: peer agent delegation capability. Use internal.capabilities_search to discover matching "
            "agents when needed.");
  // Index 1 is mcp:s1:write in the chat order checked above. Its may_write effect must make it
  // exclusive and bar it from running concurrently.
  const auto& write = catalog->chat_tools[1];
  EXPECT_FALSE(write.concurrency_safe);
  EXPECT_TRUE(write.exclusive);
}

TEST_F(CatalogFixture, McpToolFieldsComeFromTheRecord) {
  struct Case {
    std::optional<std::string> annotations;
    bool always_load;
  };
  // The flag counts only as a JSON boolean, so the string "true" does not set it. When both places
  // hold it, the one under _meta wins: false there beats true at the top level. Text that does not
  // parse, or no annotations, means false.
  const std::vector<Case> cases = {
      {R"({"_meta":{"anthropic/alwaysLoad":true}})", true},
      {R"({"anthropic/alwaysLoad":true})", true},
      {R"({"anthropic/alwaysLoad":"true"})", false},
      {R"({"_meta":{"anthropic/alwaysLoad":false},"anthropic/alwaysLoad":true})", false},
      {"not json", false},
      {std::nullopt, false},
  };
  const McpServerRecord server{"k", "S", true};
  for (const auto& c : cases) {
    auto record = tool_record("t");
    record.annotations_json = c.annotations;
    EXPECT_EQ(mcp_tool_descriptor(server, record).always_load, c.always_load) << c.annotations.value_or("-");
  }
  // A record with nothing usable but its name: no description, and a schema that is not valid
  // JSON. The descriptor must still be built, with an empty object as its schema.
  auto bare = tool_record("bare");
  bare.description.reset();
  bare.input_schema_json = "{broken";
  const auto d = mcp_tool_descriptor(server, bare);
  EXPECT_EQ(d.description, "Call MCP tool 'bare'");
  EXPECT_EQ(d.input_schema, json::object());
  // The description falls back in steps: the record's own, then the title, then a sentence made
  // from the tool name. Setting the title here replaces the "Call MCP tool 'bare'" text expected
  // just before.
  bare.title = "Bare title";
  EXPECT_EQ(mcp_tool_descriptor(server, bare).description, "Bare title");
}

TEST_F(CatalogFixture, FiltersSelectServersFamiliesAndSystemTools) {
  servers = {{"s1", "Alpha", true}};
  runtime->server_tool_lists["s1"] = {tool_record("read")};
  BuiltinToolSources sources;
  sources.web = [] {
    return std::expected<ToolList, std::string>(
        ToolList{test::internal_tool("internal.web.fetch"), test::internal_tool("internal.web.search")});
  };
  sources.spreadsheet_basic = [] { return ToolList{test::internal_tool("internal.spreadsheet_basic.read")}; };
  sources.spreadsheet_create = [] { return ToolList{test::internal_tool("internal.spreadsheet.create", "write")}; };
  sources.word = [] { return ToolList{test::internal_tool("internal.word.inspect")}; };
  sources.excel = [] { return ToolList{test::internal_tool("internal.excel.inspect")}; };
  // Answers yes for excel alone, so the word source has a tool to give and yet must not appear in
  // the catalog.
  sources.office_application_available = [](std::string_view app) { return app == "excel"; };

  auto in = inputs();
  in.builtins = sources;
  // A whitelist naming one family shuts out the Alpha server and the other families, but the
  // system tools stay. No deferred group is expected either, although the file tools are still
  // listed.
  in.filters.mcp_filter = NormalizedRunFilter{FilterMode::Whitelist, {"internal:files"}};
  auto only_files = build_capability_catalog(in);
  ASSERT_TRUE(only_files);
  std::vector<std::string> expected = {"internal.update_task"};
  for (const auto& d : define_file_tools()) expected.push_back(d.id);
  for (const char* id : {"internal.capabilities_search", "internal.read_skill", "invoke_tool"}) expected.push_back(id);
  EXPECT_EQ(ids(only_files->chat_tools), expected);
  EXPECT_TRUE(only_files->deferred_groups.empty());

  // The same inputs are reused with only this filter replaced. Entries name families, not tool
  // ids: internal:web_fetch removes internal.web.fetch and leaves internal.web.search.
  in.filters.mcp_filter = NormalizedRunFilter{FilterMode::Blacklist, {"internal:web_fetch", "internal:spreadsheet_basic"}};
  auto blacklisted = build_capability_catalog(in);
  ASSERT_TRUE(blacklisted);
  const auto chat = ids(blacklisted->chat_tools);
  EXPECT_EQ(std::ranges::count(chat, "internal.web.search"), 1);
  EXPECT_EQ(std::ranges::count(chat, "internal.web.fetch"), 0);
  // Both spreadsheet sources are expected to be gone under the one internal:spreadsheet_basic
  // entry, the creating tool as well as the basic reader.
  EXPECT_EQ(std::ranges::count(chat, "internal.spreadsheet.create"), 0);
  EXPECT_EQ(std::ranges::count(chat, "internal.spreadsheet_basic.read"), 0);
  EXPECT_EQ(std::ranges::count(chat, "internal.word.inspect"), 0) << "Word is not available";
  EXPECT_EQ(std::ranges::count(chat, "internal.excel.inspect"), 1);
  // The Web group is still announced, exactly once, with only its search tool left.
  EXPECT_EQ(std::ranges::count(blacklisted->deferred_groups,
                               "Internal Web: opt-in public web fetch and provider-backed search. Use "
                               "internal.capabilities_search to discover matching capabilities."),
            1);

  // The server is matched here by its display name, Alpha, rather than by its id s1.
  in.filters.mcp_filter = NormalizedRunFilter{FilterMode::Whitelist, {"Alpha"}};
  in.filters.a2a_filter = NormalizedRunFilter{FilterMode::Whitelist, {"x"}};
  in.filters.skill_filter = NormalizedRunFilter{FilterMode::Whitelist, {"y"}};
  auto full = build_capability_catalog(in);
  ASSERT_TRUE(full);
  // Once all three filters are whitelists, capabilities_search and read_skill drop out of each
  // mode. invoke_tool remains for process nodes alone, and the file tools go because the whitelist
  // does not name them.
  EXPECT_EQ(ids(full->chat_tools), (std::vector<std::string>{"mcp:s1:read", "internal.update_task"}));
  EXPECT_EQ(ids(full->plan_tools), (std::vector<std::string>{"internal.update_task", "mcp:s1:read"}));
  EXPECT_EQ(ids(full->process_node_tools),
            (std::vector<std::string>{"mcp:s1:read", "internal.update_task", "invoke_tool"}));
}

TEST_F(CatalogFixture, FailingListsAndSourcesEndTheBuild) {
  auto in = inputs();
  // Replaces just the server list; the error text must come back unchanged, without a prefix or a
  // partly built catalog.
  in.lists.mcp_list = []() -> std::expected<std::vector<McpServerRecord>, std::string> {
    return std::unexpected("storage.failed: mcp");
  };
  EXPECT_EQ(build_capability_catalog(in).error(), "storage.failed: mcp");
  in = inputs();
  // The inputs are rebuilt before this, so the failing server list is gone and the browser source
  // is the one failure left.
  in.builtins.browser = []() -> std::expected<ToolList, std::string> { return std::unexpected("browser broke"); };
  EXPECT_EQ(build_capability_catalog(in).error(), "browser broke");
}

// Everything a catalog holds, as text, to compare a kept one with a fresh one.
std::string catalog_text(const CapabilityCatalog& catalog) {
  std::string out;
  // The separator after each list keeps a tool that moves from the end of one list to the start of
  // the next from giving the same text. Dumping also tells 1 from 1.0, which nlohmann::json treats
  // as equal when comparing values.
  for (const auto* list : {&catalog.chat_tools, &catalog.plan_tools, &catalog.process_node_tools}) {
    for (const auto& d : *list) out += serialize_tool_descriptor(d).dump() + "\n";
    out += "--\n";
  }
  for (const auto& group : catalog.deferred_groups) out += group + "\n";
  return out;
}

// The memo gives its catalog again, the same object, while nothing it is
// made of changes; after each kind of change it gives what a fresh build
// gives, and a failing source fails the call and leaves the memo as it was.
TEST_F(CatalogFixture, TheKeptCatalogIsAFreshBuildsAfterEveryKindOfChange) {
  servers = {{"s1", "Alpha", true}};
  runtime->server_tool_lists["s1"] = {tool_record("read")};
  agents = {{"r", "Research", std::string("Finds things"), true}};
  runtime->cards["r"] = A2aAgentCardSummary{std::string("Card text"), {"search"}};
  // The schema holds maxItems as the integer 1 so that a later step can change it to 1.0, a change
  // that plain JSON equality would miss.
  ToolList word = {builtin_tool(ToolKind::Internal, "internal.word.edit", "internal.word.edit", "Edit", "may_write",
                                {{"type", "object"}, {"maxItems", 1}}, false, true)};
  ToolList google;
  bool office = true;
  std::optional<std::string> google_error;
  bool fixed_pdf = true;
  std::optional<settings::DocumentToolSettingsRecord> document_tools;
  CapabilityFilters filters;
  // Builds new inputs on each call from the locals above, captured by reference, so each change
  // only has to alter a local or the fixture before the next check.
  const auto current_inputs = [&] {
    CatalogInputs in = inputs();
    in.builtins.word = [&] { return word; };
    // Gives the same PDF tools in two ways: as a fixed list tied to the function, or through a
    // lambda that builds a new list on each call.
    in.builtins.pdf = fixed_pdf ? ToolListSource(fixed_tool_list<define_pdf_tools>())
                                : ToolListSource([] { return define_pdf_tools(); });
    in.builtins.office_application_available = [&](std::string_view) { return office; };
    in.builtins.google = [&]() -> std::expected<ToolList, std::string> {
      if (google_error) return std::unexpected(*google_error);
      return google;
    };
    in.document_tools = document_tools;
    in.filters = filters;
    return in;
  };
  CatalogMemo memo;
  // Holding the previous catalog keeps it alive, so a new one cannot be placed at its address and
  // pass for the same object in the pointer comparison.
  std::shared_ptr<const CapabilityCatalog> last;
  // The memo's catalog against a fresh build; `kept`: the same object as before.
  const auto check = [&](const std::string& step, bool kept) {
    // A failed ASSERT leaves only this lambda, not the test, and last then keeps its earlier value
    // for the following checks.
    auto given = memo.current(current_inputs());
    ASSERT_TRUE(given) << step << ": " << given.error();
    auto fresh = build_capability_catalog(current_inputs());
    ASSERT_TRUE(fresh) << step;
    EXPECT_EQ(catalog_text(**given), catalog_text(*fresh)) << step;
    // Compares with the catalog of the check just before. On the first call last is null, which is
    // why that step expects false.
    EXPECT_EQ(given->shared() == last, kept) << step;
    last = given->shared();
  };
  check("first", false);
  check("unchanged", true);

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // The steps build on one another, so their order matters: servers[1] exists only after the
  // first, and the google tools are copied from word before its schema changes. Going back to
  // earlier inputs, as in "Office back", still has to give a different object from the step
  // before.
  const Change changes[] = {
      {"a server added", [&] { servers.push_back({"s2", "Beta", true}); runtime->server_tool_lists["s2"] = {tool_record("find")}; }},
      {"a server renamed", [&] { servers[1].name = "Gamma"; }},
      {"a server disabled", [&] { servers[1].enabled = false; }},
      {"a server's tool added", [&] { runtime->server_tool_lists["s1"].push_back(tool_record("write", "may_write")); }},
      {"a server's tool schema", [&] { runtime->server_tool_lists["s1"][0].input_schema_json = R"({"type":"object"})"; }},
      {"a server stopped", [&] { runtime->server_tool_lists.erase("s1"); }},
      {"an agent's card", [&] { runtime->cards["r"].description = "Other card"; }},
      {"an agent added", [&] { agents.push_back({"q", "Quick", std::nullopt, true}); runtime->cards["q"] = {}; }},
      {"an agent disabled", [&] { agents[0].enabled = false; }},
      {"a connected family", [&] { google = word; google[0].id = "internal.gmail.search"; }},
      {"a family's schema 1 to 1.0", [&] { word[0].input_schema["maxItems"] = 1.0; }},
      {"a family's description", [&] { word[0].description = "Edit a document"; }},
      {"Office gone", [&] { office = false; }},
      {"Office back", [&] { office = true; }},
      {"document settings", [&] { document_tools = settings::default_document_tool_settings(); document_tools->basic_word_enabled = false; }},
      {"the run's filters", [&] { filters.mcp_filter = NormalizedRunFilter{FilterMode::Whitelist, {"s2"}}; }},
      {"no filters again", [&] { filters = {}; }},
  };
  for (const auto& change : changes) {
    change.apply();
    // Each change is checked twice: first it must produce a new object, then the same inputs must
    // return that object again.
    check(change.name, false);
    check(std::string(change.name) + ", again", true);
  }

  // A fixed list and a copy of it are the same part.
  fixed_pdf = false;
  check("a fixed family given as a copy", true);
  fixed_pdf = true;
  check("and fixed again", true);

  // The source now fails, so the call must report its error and not hand out the kept catalog.
  // Once the error is cleared, the check expects the very object held before the failure.
  google_error = "google broke";
  auto failed = memo.current(current_inputs());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "google broke");
  google_error.reset();
  check("after the failure", true);
}

TEST_F(CatalogFixture, PreloadedAgentHasTheFixedParameters) {
  agents = {{"r", "Research", std::string("Finds things"), true}};
  runtime->cards["r"] = A2aAgentCardSummary{};
  auto catalog = build_capability_catalog(inputs());
  ASSERT_TRUE(catalog);
  // The run selects the agent as a2a:r, while its catalog id has the form a2a-agent:r.
  PreloadRun run{"run-2", records::RunMode::Chat, false, {}, {"a2a:r"}};
  auto loaded = preload_native_capabilities(run, catalog->chat_tools);
  ASSERT_TRUE(loaded) << loaded.error();
  // Four system tools and the selected agent, which comes last; that is why back() is read next.
  ASSERT_EQ(loaded->size(), 5u);
  auto def = model_tool_definition(loaded->back());
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name, "a2a_agent_r");
  // The card is empty, so the text comes from the agent record.
  EXPECT_EQ(def->description, "Finds things");
  // Comparing text works because nlohmann::json keeps object keys sorted by default. Only task is
  // required; the other three parameters also accept null.
  EXPECT_EQ(def->parameters.dump(),
            R"({"additionalProperties":false,"properties":{"context":{"type":["string","null"]},)"
            R"("metadata":{"type":["object","null"]},"successCriteria":{"type":["string","null"]},)"
            R"("task":{"type":"string"}},"required":["task"],"type":"object"})");
}

TEST(NativePreload, LimitsConflictsAndHiddenDiscovery) {
  std::vector<ToolDescriptor> catalog = {update_task_tool_definition()};
  for (const auto& d : define_capabilities_search_tool()) catalog.push_back(d);
  // Makes t00 to t32. The two-digit padding keeps text order equal to number order, so t32 is the
  // last id in the refusal message.
  for (int i = 0; i < 33; ++i) catalog.push_back(test::internal_tool(fmt::format("internal.fam.t{:02}", i)));
  PreloadRun run{"r", records::RunMode::Chat, false, {}, {}};
  run.filters.mcp_filter = NormalizedRunFilter{FilterMode::Whitelist, {"internal:fam"}};
  auto refused = preload_native_capabilities(run, catalog);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(
      "Native capability preload requested 33 tools, exceeding the supported limit of 32."))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with("internal.fam.t31, internal.fam.t32"));

  // Dropping t32 leaves 32 family tools, exactly the limit. The four system tools are not counted
  // against it, so 36 load in all.
  catalog.pop_back();
  auto accepted = preload_native_capabilities(run, catalog);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->size(), 4u + 32u);

  // Ids that fold to one API name: the later one in id order is named.
  std::vector<ToolDescriptor> clash = {test::mcp_tool("k", "S", "a.b"), test::mcp_tool("k", "S", "a:b")};
  run.filters.mcp_filter = NormalizedRunFilter{FilterMode::Whitelist, {"S"}};
  EXPECT_EQ(preload_native_capabilities(run, clash).error(),
            "Native capability 'mcp:k:a:b' cannot be preloaded because API name 'mcp_k_a_b' is already in use.");

  // All three filters whitelists: only update_task, plus invoke_tool in process nodes.
  run.filters = {NormalizedRunFilter{FilterMode::Whitelist, {"none"}}, NormalizedRunFilter{FilterMode::Whitelist, {"x"}},
                 NormalizedRunFilter{FilterMode::Whitelist, {"y"}}};
  std::vector<ToolDescriptor> system = {update_task_tool_definition()};
  for (const auto& d : define_capabilities_search_tool()) system.push_back(d);
  EXPECT_EQ(ids(*preload_native_capabilities(run, system)), std::vector<std::string>{"internal.update_task"});
  // Catalog and filters stay the same; the mode alone brings invoke_tool back.
  run.mode = records::RunMode::ProcessNode;
  EXPECT_EQ(ids(*preload_native_capabilities(run, system)),
            (std::vector<std::string>{"internal.update_task", "invoke_tool"}));

  // alwaysLoad under a blacklist; a duplicate id loads once.
  run.filters = {NormalizedRunFilter{FilterMode::Blacklist, {}}, std::nullopt, std::nullopt};
  auto always = test::mcp_tool("k", "S", "z");
  always.always_load = true;
  // The tool y matches no exclusion but is not marked to load, so it stays out. The repeated z is
  // not treated as a name conflict. No system tools appear because this catalog holds none:
  // preloading picks from what it is given.
  std::vector<ToolDescriptor> dupes = {always, always, test::mcp_tool("k", "S", "y")};
  EXPECT_EQ(ids(*preload_native_capabilities(run, dupes)), std::vector<std::string>{"mcp:k:z"});
}

// A run's iterations hold the catalog it started with: one holder's edit
// never shows in another's, and a sole holder edits in place.
TEST(SharedCapabilityCatalogTest, AnEditIsTheEditorsOwnWhileTheCatalogIsShared) {
  CapabilityCatalog built;
  built.chat_tools = define_file_tools();
  // The two removals below rely on define_file_tools giving at least two tools, since pop_back on
  // an empty vector is undefined.
  const std::size_t offered = built.chat_tools.size();
  SharedCapabilityCatalog started(std::move(built));
  // Copying the handle shares the catalog; both must refer to one object until somebody edits.
  SharedCapabilityCatalog iteration = started;
  EXPECT_EQ(&*iteration, &*started);

  // The catalog has two holders here, so edit() first gives iteration its own copy and started
  // keeps the full list.
  iteration.edit().chat_tools.pop_back();
  EXPECT_EQ(iteration->chat_tools.size(), offered - 1);
  EXPECT_EQ(started->chat_tools.size(), offered);
  // From here iteration is the sole holder of its copy, so the next edit must leave the address
  // unchanged instead of copying again.
  const CapabilityCatalog* own = &*iteration;
  iteration.edit().chat_tools.pop_back();
  EXPECT_EQ(&*iteration, own);
  EXPECT_EQ(started->chat_tools.size(), offered);

  // One taken from elsewhere is never changed through the handle.
  auto outside = std::make_shared<const CapabilityCatalog>(*started);
  SharedCapabilityCatalog taken(outside);
  taken.edit().chat_tools.clear();
  EXPECT_EQ(outside->chat_tools.size(), offered);
  EXPECT_TRUE(taken->chat_tools.empty());
  // A default-made handle holds no catalog and tests false.
  EXPECT_FALSE(SharedCapabilityCatalog{});
}

}  // namespace
}  // namespace morvane::tools::capability_catalog_test
