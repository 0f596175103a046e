/*
 * Checks the instruction text an agent run is given, down to the number of lines, and the skill
 * texts placed in it. One test reads what the scripted model received in a real iteration, and the
 * table after it calls the builder directly with a hand-made catalog. The skill tests write skill
 * folders to disk and run the preload step against them under different filters. Line counts are
 * exact, so a line added to the shared rules changes several expected numbers at once.
 */
#include "orchestrator/engine/run_instructions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/engine/engine_fixture.hpp"
#include "orchestrator/engine/run_loop.hpp"
#include "orchestrator/executors/skill_service_fixture.hpp"

namespace morvane::orchestrator {
namespace {

using testing::internal_tool;

// The result has one entry more than the text has newlines: "a\n" gives "a" and an empty line, and
// an empty text gives one empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    // For the last line end is npos. The length is then far too large, and substr cuts it to the
    // rest of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

records::NormalizedRunFilter whitelist(std::vector<std::string> ids) {
  return records::NormalizedRunFilter{records::FilterMode::Whitelist, std::move(ids)};
}

class RunInstructionsTest : public testing::EngineTest {};

TEST_F(RunInstructionsTest, AChatRunWithFullWhitelistsGetsTwelveLines) {
  // Full whitelists hide the discovery tools from the catalog.
  run.run_config.mcp_filter = whitelist({"internal:files"});
  run.run_config.a2a_filter = whitelist({"a2a:helper"});
  run.run_config.skill_filter = whitelist({"skill:absent"});
  offer(internal_tool("internal.files.read_file"));
  // A direct answer ends the turn with a single model request, so exactly one instruction text is
  // recorded.
  model.then(records::DirectRespondAction{"hi"});
  ASSERT_TRUE(run_orchestrator_iteration(run).has_value());
  ASSERT_EQ(model.instructions.size(), 1u);
  const auto lines = lines_of(model.instructions[0]);
  ASSERT_EQ(lines.size(), 12u) << model.instructions[0];
  EXPECT_EQ(lines.front(), "You are a tool-using general-purpose agent.");
  EXPECT_EQ(lines[3],
            "Issue up to 8 independent tool calls together. Serialize calls when results, approvals, or tool-specific "
            "rules require it; the executor handles concurrency.");
  EXPECT_EQ(lines.back(), "When the task is complete, stop calling tools and answer in plain assistant text.");
}

// The counts build on a base of 9 lines for a plan and 12 for a node. The invoke rule alone makes
// a plan 10. Both rules with two groups make it 14: 9, two rules, a heading and two group lines.
// Ids match exactly, case included, so the near ids leave the plan at 9.
TEST_F(RunInstructionsTest, PiecesFollowTheModeTheToolsAndTheGroups) {
  struct Case {
    const char* name;
    RunMode mode;
    bool schema;
    std::vector<std::string> tool_ids;
    std::vector<std::string> groups;
    std::size_t line_count;
    // An empty text means the last line is not checked for that case.
    std::string last;
  };
  const std::string search_rule_start = "Search with internal_capabilities_search";
  const Case cases[] = {
      {"plan ends with its rules", RunMode::Plan, false, {}, {}, 9,
       "Before answering, verify requested coverage and formatting against the available evidence. State unresolved "
       "items explicitly."},
      {"node with schema", RunMode::ProcessNode, true, {}, {}, 12,
       "When the task is complete, call the `final_response` system tool with the final output object matching the "
       "required output schema. Use raw JSON with no extra prose only as a fallback if tool calling is unavailable."},
      {"node without schema", RunMode::ProcessNode, false, {}, {}, 12,
       "When the task is complete, stop calling tools and return the final node result as plain assistant output."},
      {"invoke rule alone", RunMode::Plan, false, {"invoke_tool"}, {}, 10, ""},
      {"both rules and two groups", RunMode::Plan, false, {"internal.capabilities_search", "invoke_tool"},
       {"A", "B"}, 14, "- B"},
      {"near ids do not count", RunMode::Plan, false, {"internal.capabilities_search.x", "Invoke_tool"}, {}, 9, ""},
  };
  for (const auto& c : cases) {
    OrchestratorRun r;
    r.mode = c.mode;
    // An empty object is enough: the presence of a schema picks the closing rule here, not its
    // contents.
    if (c.schema) r.output_schema = nlohmann::json::object();
    tools::CapabilityCatalog catalog;
    // The tools must go into the list that belongs to the mode, or the rules that depend on them
    // would not appear.
    auto& list = c.mode == RunMode::Plan ? catalog.plan_tools : catalog.process_node_tools;
    for (const auto& id : c.tool_ids) list.push_back(internal_tool(id));
    catalog.deferred_groups = c.groups;
    auto built = build_agent_instructions(r, catalog);
    ASSERT_TRUE(built.has_value()) << c.name;
    EXPECT_TRUE(built->mode_note.empty());
    const auto lines = lines_of(built->instructions);
    EXPECT_EQ(lines.size(), c.line_count) << c.name << "\n" << built->instructions;
    if (!c.last.empty()) EXPECT_EQ(lines.back(), c.last) << c.name;
  }
  EXPECT_EQ(system_rules_text(true, false)[8].substr(0, search_rule_start.size()), search_rule_start);
  // The groups come back as one piece with newlines inside, which is why two groups add three
  // lines to the count above.
  EXPECT_EQ(format_deferred_capability_groups({"A", "B"}),
            (std::vector<std::string>{"Deferred capability groups available by search:\n- A\n- B"}));
}

class SkillPreloadTest : public ::testing::Test {
 protected:
  // Alpha ends in blank lines to show that they are trimmed, and beta has a second file so that
  // its resource list is not empty.
  void SetUp() override {
    root_ = folder_.root();
    write_skill("alpha", "Alpha", "First skill", "# Alpha\nDo A.\n\n\n");
    write_skill("beta", "Beta", "Second skill", "Do B.");
    std::ofstream(root_ / "beta" / "notes.txt") << "n";
    run_.tool_services.skills = folder_.source();
  }

  void write_skill(const std::string& id, const std::string& name, const std::string& description,
                   const std::string& body) {
    // The folder has to exist first, because opening an ofstream does not create directories.
    std::filesystem::create_directories(root_ / id);
    std::ofstream(root_ / id / "SKILL.md") << "---\nname: " << name << "\ndescription: " << description << "\n---\n"
                                             << body;
  }

  // Declared before run_, so it is destroyed after the run that holds its source.
  testing::SkillServiceFolder folder_{"morvane-skill-preload"};
  std::filesystem::path root_;
  OrchestratorRun run_;
};

// Only a whitelist preloads skills; no filter and a blacklist give nothing. An entry may be an id,
// a name or an id with the "skill:" prefix, but a space after the prefix matches nothing. Listing
// beta before alpha still puts Alpha first, so the order is not that of the whitelist.
TEST_F(SkillPreloadTest, WhitelistedSkillsArePlacedInTheInstructions) {
  struct Case {
    std::optional<records::NormalizedRunFilter> filter;
    std::vector<std::string> skills;  // in the piece, in order
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {records::NormalizedRunFilter{records::FilterMode::Blacklist, {"alpha"}}, {}},
      {whitelist({"Alpha"}), {"Alpha"}},
      {whitelist({"beta", "skill:alpha"}), {"Alpha", "Beta"}},
      {whitelist({"skill: alpha"}), {}},
  };
  for (const auto& c : cases) {
    run_.run_config.skill_filter = c.filter;
    auto pieces = preload_whitelisted_skills(run_);
    if (c.skills.empty()) {
      EXPECT_TRUE(pieces.empty());
      continue;
    }
    // Several skills share one piece, with a separator between them.
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(pieces[0].starts_with("Preloaded skill instructions:\nSkill: " + c.skills[0])) << pieces[0];
    // The front matter's own dashes have single newlines around them, so they are not taken for
    // the separator.
    EXPECT_EQ(pieces[0].find("\n\n---\n\n") != std::string::npos, c.skills.size() > 1);
  }
  run_.run_config.skill_filter = whitelist({"alpha"});
  // With no pieces, at(0) throws and the test fails instead of reading past the end.
  const auto piece = preload_whitelisted_skills(run_).at(0);
  // The front matter stays in the text, while the three newlines after "Do A." are gone.
  EXPECT_EQ(piece, "Preloaded skill instructions:\nSkill: Alpha\nDescription: First skill\nSkill ID: skill:alpha\n"
                   "Skill directory: " + (root_ / "alpha").string() +
                       "\nResources: (none)\nSKILL.md:\n---\nname: Alpha\ndescription: First skill\n---\n# Alpha\nDo A.");
  run_.run_config.skill_filter = whitelist({"beta"});
  // The newline right after the name shows that notes.txt is the only resource; SKILL.md is not
  // listed as one.
  EXPECT_NE(preload_whitelisted_skills(run_).at(0).find("Resources: notes.txt\n"), std::string::npos);
}

}  // namespace
}  // namespace morvane::orchestrator
