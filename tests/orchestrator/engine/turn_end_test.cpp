/*
 * Checks the helpers around a turn with plain values, without running the engine: seeding the
 * active task, describing stored artifacts, clearing what was pending, naming steps and matching
 * run filters. They feed one another little; what they share is the session state and the
 * normalized run config. Filters must be normalized first, because the matching predicates work on
 * the normalized form.
 */
#include "orchestrator/engine/turn_end.hpp"

#include <gtest/gtest.h>

#include "orchestrator/engine/run_filters.hpp"
#include "orchestrator/engine/tool_call_events.hpp"
#include "orchestrator/engine/engine_fixture.hpp"

namespace morvane::orchestrator {
namespace {

// Fills in a record in which id, role and content vary; the other fields are the same for all
// messages.
records::MessageRecord message(const std::string& id, const std::string& role, const std::string& content) {
  return records::MessageRecord{id, role, "text", std::nullopt, content, "t", {}};
}

TEST(TurnEnd, TheTaskIsSeededFromTheNewestUserMessageOnce) {
  const std::vector<records::MessageRecord> messages = {message("m1", "user", "first"), message("m2", "user", "second"),
                                                        message("m3", "assistant", "answer")};
  // The assistant's m3 is newer, but the search looks for user messages, so m2 supplies both the
  // source id and the objective.
  auto seeded = seed_active_task({}, messages);
  ASSERT_TRUE(seeded.active_task.has_value());
  EXPECT_EQ(seeded.active_task->request_sources, (std::vector<std::string>{"m2"}));
  EXPECT_EQ(seeded.active_task->objective, "second");

  // A state that already has a task keeps it, even when a newer user message is there.
  auto kept = seed_active_task(seeded, {message("m9", "user", "newer")});
  EXPECT_EQ(kept.active_task->objective, "second");
  // Roles are compared exactly: "User" is not "user", so no task is seeded.
  EXPECT_FALSE(seed_active_task({}, {message("m1", "assistant", "x"), message("m2", "User", "y")}).active_task);
}

// The compaction summary is left out of the list. A summary has its runs of spaces collapsed; when
// it is empty, the whole metadata is shown as JSON, and metadata that does not parse gives no
// summary line.
TEST(TurnEnd, PersistentArtifactsNote) {
  std::vector<chat::ConversationArtifactRow> rows = {
      {"1", "Summary", "compaction_summary", "/s", "t", "ready", std::nullopt},
      {"2", "Report", "file", "/r.md", "t", "ready", R"({"summary":"  The   report "})"},
      {"3", "Data", "table", "/d.csv", "t", "ready", R"({"summary":"","rows":2})"},
      {"4", "Raw", "file", "/x", "t", "ready", "not json"},
  };
  EXPECT_EQ(format_persistent_artifacts_note(rows),
            "Persistent artifacts available to this run:\n- Report [file] /r.md\n  Summary: The report\n"
            "- Data [table] /d.csv\n  Summary: {\"rows\":2,\"summary\":\"\"}\n- Raw [file] /x");
  // With nothing left to list, the heading goes too and the note is empty.
  EXPECT_EQ(format_persistent_artifacts_note({rows[0]}), "");
}

// The suspended calls replace the pending file-access call instead of joining it, so two calls
// remain, not three. The approval summary and both flags are cleared with it.
TEST(TurnEnd, ResumingAProcessNodePutsSuspendedCallsBack) {
  records::RunSessionState state;
  state.pending_tool_calls = {testing::call_of("internal.process.file_access")};
  state.node_access_suspended_calls = {testing::call_of("internal.a"), testing::call_of("internal.b")};
  state.pending_approval_summary = "wait";
  state.pending_tool_calls_require_approval = true;
  state.pending_tool_calls_approved = true;
  clear_pending_turn_state(state);
  ASSERT_EQ(state.pending_tool_calls.size(), 2u);
  EXPECT_EQ(state.pending_tool_calls[0].tool_id, "internal.a");
  EXPECT_TRUE(state.node_access_suspended_calls.empty());
  EXPECT_FALSE(state.pending_approval_summary);
  EXPECT_FALSE(state.pending_tool_calls_require_approval || state.pending_tool_calls_approved);

  records::RunSessionState blank;
  // A model snapshot alone leaves the state blank, whereas a single corrective turn does not.
  blank.model_endpoint_snapshot = model::ModelEndpointSnapshot{};
  EXPECT_TRUE(session_state_is_blank(blank));
  blank.corrective_turns = 1;
  EXPECT_FALSE(session_state_is_blank(blank));
}

// MCP tools are named by server and tool, agents by their name. Two system tools have a wording of
// their own; the third falls back to "Run" and its id.
TEST(ToolCallEvents, TitlesAndLabelsByKind) {
  auto system = testing::internal_tool("internal.read_skill");
  system.kind = tools::ToolKind::System;
  auto search = testing::internal_tool("internal.capabilities_search");
  search.kind = tools::ToolKind::System;
  auto other_system = testing::internal_tool("invoke_tool");
  other_system.kind = tools::ToolKind::System;
  tools::ToolDescriptor agent;
  agent.kind = tools::ToolKind::A2a;
  agent.name = "Helper";
  struct Case {
    tools::ToolDescriptor descriptor;
    std::string title;
    std::pair<std::string, std::string> label;
  };
  const Case cases[] = {
      {testing::mcp_tool("fs", "read", "read_only"), "Run fs.read", {"fs", "read"}},
      {agent, "Delegate to Helper", {"a2a", "Helper"}},
      {testing::internal_tool("internal.files.read_file"), "Run internal.files.read_file",
       {"internal", "internal.files.read_file"}},
      {system, "Read skill instructions", {"system", "internal.read_skill"}},
      {search, "Searched for available capabilities", {"system", "internal.capabilities_search"}},
      {other_system, "Run invoke_tool", {"system", "invoke_tool"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_call_step_title(c.descriptor), c.title);
    EXPECT_EQ(tool_call_kind_label(c.descriptor), c.label);
  }
  // Keys come out sorted, because the JSON library keeps objects ordered by key.
  EXPECT_EQ(*arguments_json_text({{"b", 1}, {"a", true}}), "{\n  \"a\": true,\n  \"b\": 1\n}");
}

TEST(RunFilters, NormalizationAndPredicates) {
  // Mode and ids are trimmed, and the mode's case is ignored. The ids " b", "a", "" and "b "
  // become a and b: blanks dropped, duplicates merged, the rest sorted.
  auto normalized = normalize_run_filters(RunConfig{
      RunFilterConfig{" WhiteList ", {" b", "a", "", "b "}}, std::nullopt,
      RunFilterConfig{"blacklist", {"  "}}, std::nullopt, {"z", " y"}, {}, {}});
  ASSERT_TRUE(normalized.has_value()) << normalized.error();
  EXPECT_EQ(normalized->mcp_filter->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalized->skill_filter->ids.empty());
  EXPECT_TRUE(normalized->streaming_enabled);
  EXPECT_EQ(normalized->load_from_start_ids, (std::vector<std::string>{"y", "z"}));
  // Adding a and z to y and z gives a, y, z, so the list stays sorted and free of duplicates.
  EXPECT_EQ(append_normalized_ids(*normalized, {"a", "z"}).load_from_start_ids,
            (std::vector<std::string>{"a", "y", "z"}));

  struct Case {
    RunConfig config;
    std::string error;
  };
  // The first row has two bad modes, and the error quotes the first one in its normalized form. In
  // the second, the blank id is dropped, which leaves a whitelist that would allow nothing; a
  // blacklist may be empty.
  const Case cases[] = {
      {RunConfig{RunFilterConfig{" Allow ", {}}, RunFilterConfig{"bad", {}}, std::nullopt, std::nullopt, {}, {}, {}},
       "Run filter mode must be 'whitelist' or 'blacklist', got 'allow'"},
      {RunConfig{std::nullopt, std::nullopt, RunFilterConfig{"whitelist", {" "}}, std::nullopt, {}, {}, {}},
       "skill whitelist must contain at least one capability id; use an empty blacklist for 'All available'."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_run_filters(c.config).error(), c.error);

  chat::NormalizedRunConfig config;
  // An entry matches a skill by its prefixed id or by its name. The id is trimmed, but the name
  // must agree in case.
  config.skill_filter = records::NormalizedRunFilter{records::FilterMode::Whitelist, {"skill:pdf", "Writer"}};
  EXPECT_TRUE(skill_capability_allowed(config, " pdf ", "PDF"));
  EXPECT_TRUE(skill_capability_allowed(config, "w", "Writer"));
  EXPECT_FALSE(skill_capability_allowed(config, "w", "writer"));

  auto fs_tool = testing::mcp_tool("srv-1", "read", "read_only");
  // Tool ids, unlike skill names, match regardless of case. An entry can cover a whole server or a
  // single tool on it.
  EXPECT_TRUE(capability_ids_match_tool({"MCP:SRV-1"}, fs_tool));
  EXPECT_TRUE(capability_ids_match_tool({" srv-1.READ "}, fs_tool));
  EXPECT_FALSE(capability_ids_match_tool({"mcp:srv-2", " "}, fs_tool));
  config.auto_allow_write_ids = {"internal:workspace"};
  EXPECT_TRUE(tool_auto_allowed_for_write(config, nullptr, testing::internal_tool("internal.workspace.write_file")));
  settings::ToolPolicySettingsRecord policy;
  // Destructive calls need a grant of their own. The config's write entry covers the whole
  // workspace group, yet without this policy the delete below is not allowed.
  policy.auto_allow_destructive_ids = {"internal.workspace.delete_file"};
  EXPECT_TRUE(
      tool_auto_allowed_for_destructive(config, &policy, testing::internal_tool("internal.workspace.delete_file")));
  EXPECT_FALSE(tool_auto_allowed_for_destructive(config, nullptr, testing::internal_tool("internal.workspace.delete_file")));
}

}  // namespace
}  // namespace morvane::orchestrator
