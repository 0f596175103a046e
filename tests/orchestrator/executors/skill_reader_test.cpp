/*
 * Checks which skills a run may read and how a request finds one. Skills are written as folders on
 * disk, served by a real skill service, and wrapped in DisablingSource, which marks one disabled
 * and counts lookups. The run adds a blacklist on top, so a skill can be hidden by its state or by
 * the run's filter. Most requests go straight to read_visible_skill, and the last ones pass
 * through the dispatcher to cover the tool's own argument check.
 */
#include "orchestrator/executors/skill_reader.hpp"

#include "orchestrator/executors/builtin_tool_handler.hpp"
#include "orchestrator/executors/skill_service_fixture.hpp"
#include "tools/system_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace morvane::orchestrator {
namespace {

// Skills in folders on disk, one of them listed by a source that marks it disabled.
class DisablingSource : public SkillSource {
 public:
  explicit DisablingSource(std::shared_ptr<const SkillSource> inner) : inner_(std::move(inner)) {}
  std::expected<std::vector<SkillSummary>, std::string> list_skills() const override {
    auto listed = inner_->list_skills();
    if (listed) {
      // The flag is set on the returned copy only, so the skill called "off" stays readable
      // through the inner source. A reader that skipped the listing would wrongly return it.
      for (auto& s : *listed) s.enabled = s.id != "off";
    }
    return listed;
  }
  std::expected<SkillRecord, std::string> get_skill(std::string_view id) const override {
    ++by_id;
    return inner_->get_skill(id);
  }
  std::expected<SkillRecord, std::string> find_skill_by_name(std::string_view name) const override {
    ++by_name;
    return inner_->find_skill_by_name(name);
  }
  // The lookups are const in the interface, so the counters must be mutable to be raised there.
  mutable int by_id = 0;
  mutable int by_name = 0;

 private:
  std::shared_ptr<const SkillSource> inner_;
};

class SkillReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.root();
    write("pdf-tools", "PDF helper", "Works with PDFs");
    write("off", "Off", "Disabled one");
    write("secret", "Secret", "Filtered out");
    std::filesystem::create_directories(root_ / "pdf-tools" / "scripts");
    std::ofstream(root_ / "pdf-tools" / "scripts" / "run.sh") << "echo";
    source_ = std::make_shared<DisablingSource>(folder_.source());
    run_.tool_services.skills = source_;
    // A blacklist hides the named ids and leaves the rest visible, so "secret" is hidden although
    // the source lists it as enabled.
    run_.run_config.skill_filter = records::NormalizedRunFilter{records::FilterMode::Blacklist, {"secret"}};
  }

  void write(const std::string& id, const std::string& name, const std::string& description) {
    std::filesystem::create_directories(root_ / id);
    std::ofstream(root_ / id / "SKILL.md") << "---\nname: " << name << "\ndescription: " << description
                                           << "\n---\nBody of " << id << "\n";
  }

  // Declared first so that it is destroyed last: the run and the source are released before the
  // folder shuts down its database and deletes the files.
  testing::SkillServiceFolder folder_{"morvane-skill-reader"};
  std::filesystem::path root_;
  std::shared_ptr<DisablingSource> source_;
  OrchestratorRun run_;
};

TEST_F(SkillReaderTest, VisibleSkillsReadByIdPrefixedIdOrName) {
  for (const char* request : {"pdf-tools", "skill:pdf-tools", "  pdf-tools ", "PDF helper"}) {
    auto read = read_visible_skill(run_, request);
    ASSERT_TRUE(read.has_value()) << request << ": " << read.error();
    EXPECT_EQ((*read)["id"], "skill:pdf-tools");
    EXPECT_EQ((*read)["name"], "PDF helper");
    // The script added in the set-up is the only resource; SKILL.md itself is not listed.
    EXPECT_EQ((*read)["resources"], (nlohmann::json{"scripts/run.sh"}));
    EXPECT_EQ((*read)["skillDir"], (root_ / "pdf-tools").string());
    EXPECT_TRUE((*read)["content"].get<std::string>().ends_with("Body of pdf-tools\n"));
  }
  // Of the four requests, only "PDF helper" needs the name lookup. The plain, prefixed and padded
  // ids are each resolved with one lookup by id.
  EXPECT_EQ(source_->by_name, 1);
  EXPECT_EQ(source_->by_id, 3);
}

TEST_F(SkillReaderTest, HiddenOrMalformedRequestsAreNotVisible) {
  // The prefix is case-sensitive, and a space after it is not trimmed, unlike spaces around the
  // whole request. Disabled, filtered and unknown skills all get the same error, so the answer
  // does not tell a hidden skill from a missing one.
  for (const char* request : {"", "   ", "skill:", "Skill:pdf-tools", "skill: pdf-tools", "off", "Off", "secret",
                              "Secret", "missing"}) {
    auto read = read_visible_skill(run_, request);
    ASSERT_FALSE(read.has_value()) << request;
    EXPECT_EQ(read.error(), "Skill is not visible in this run") << request;
  }
  OrchestratorRun without;
  // The request is blank too, yet the missing service is reported, so that check comes first.
  EXPECT_EQ(read_visible_skill(without, "").error(), "Skill service unavailable");
  // The tool call, as the dispatcher routes it.
  tools::ToolDescriptor read_skill;
  read_skill.kind = tools::ToolKind::System;
  read_skill.id = read_skill.name = std::string(tools::read_skill_tool_id);
  const auto call = [&](const nlohmann::json& arguments) { return builtin_tool_handler()(run_, read_skill, arguments); };
  EXPECT_EQ(call({{"id", 3}}).error(), "read_skill requires id");
  auto result = call({{"id", "pdf-tools"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["summary"], "Read selected skill.");
}

}  // namespace
}  // namespace morvane::orchestrator
