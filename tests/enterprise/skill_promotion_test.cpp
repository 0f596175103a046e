/*
 * Checks how staged skills and payloads move into the managed files folder, how that is undone,
 * and how start-up settles what an interrupted run left behind. Each generation has a staging
 * folder with one subfolder per artifact and revision, which holds the payload, a descriptor and,
 * once a skill is promoted, a marker. The marker records the target and whether a skill stood
 * there before; recovery reads it to restore the earlier state. The tests use real files below the
 * fixture's folder_ and compare their contents.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "enterprise_db_fixture.hpp"

namespace morvane::enterprise {
namespace {

namespace fs = std::filesystem;

// The data folder is a child of folder_, so tests can place files such as "outside" next to it and
// check that the code leaves them alone.
class SkillPromotionTest : public testing::EnterpriseDbTest {
 protected:
  fs::path data() const { return folder_ / "data"; }
  fs::path skills() const { return data() / "files" / "skills"; }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the code under test looks at it.
    std::ofstream(file) << text;
  }
  static std::string read(const fs::path& file) {
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison.
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // A staged skill payload of the generation.
  fs::path stage(const fs::path& root, const std::string& artifact, const std::string& body) {
    // The revision is fixed at "1" and has to match the one the tests pass to
    // promote_enterprise_skill.
    write(staged_payload_path(root, artifact, "1") / "SKILL.md", body);
    return staged_revision_dir(root, artifact, "1");
  }
};

TEST_F(SkillPromotionTest, ASkillThatAppearedFailsThePromotionAndTheRollbackRestoresTheEarlierOnes) {
  auto root = create_staging_dir(data(), "g1");
  ASSERT_TRUE(root.has_value()) << root.error();
  write(skills() / "beta" / "SKILL.md", "old beta");
  write(skills() / "beta" / "notes.txt", "kept");
  stage(*root, "a", "new alpha");
  stage(*root, "b", "new beta");
  stage(*root, "c", "new gamma");

  std::vector<SkillPromotion> promotions;
  auto alpha = promote_enterprise_skill(*root, "a", "1", skills() / "alpha", false);
  ASSERT_TRUE(alpha.has_value()) << alpha.error();
  promotions.push_back(*alpha);
  // The last argument says whether a skill already stands at the target. With true the old folder
  // is moved aside so that a rollback can bring it back; with false, as for alpha, the target has
  // to be absent.
  auto beta = promote_enterprise_skill(*root, "b", "1", skills() / "beta", true);
  ASSERT_TRUE(beta.has_value()) << beta.error();
  promotions.push_back(*beta);
  EXPECT_EQ(read(skills() / "beta" / "SKILL.md"), "new beta");
  // The whole marker text is compared, so its key order and its lack of blanks are fixed too.
  EXPECT_EQ(read(staged_revision_dir(*root, "b", "1") / "skill-promotion.json"),
            "{\"had_previous\":true,\"target\":\"" + (skills() / "beta").string() + "\"}");

  // The folder appears after staging, while the call below still says that no skill stands there.
  // It belongs to someone else, so the promotion has to fail and leave its content as it is.
  write(skills() / "gamma" / "SKILL.md", "someone else's");
  auto gamma = promote_enterprise_skill(*root, "c", "1", skills() / "gamma", false);
  ASSERT_FALSE(gamma.has_value());
  EXPECT_EQ(gamma.error(),
            "Cannot install enterprise skill because '" + (skills() / "gamma").string() + "' appeared during synchronization.");
  EXPECT_EQ(read(skills() / "gamma" / "SKILL.md"), "someone else's");

  // Only the promotions that succeeded are in the list; gamma was never added. Alpha had no
  // predecessor and is removed, while beta gets its old folder back.
  ASSERT_TRUE(rollback_enterprise_skill(promotions).has_value());
  EXPECT_FALSE(fs::exists(skills() / "alpha"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(skills() / "beta")) names.push_back(entry.path().filename());
  // A directory iterator returns entries in no particular order, so the names are sorted before
  // they are compared.
  std::sort(names.begin(), names.end());
  // notes.txt was not part of the new payload. Its return shows that the whole old folder came
  // back, not just SKILL.md.
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "notes.txt"}));
  EXPECT_EQ(read(skills() / "beta" / "SKILL.md"), "old beta");
}

TEST_F(SkillPromotionTest, AnArtifactIdThatLeavesTheStagingRootIsRefused) {
  auto root = create_staging_dir(data(), "g1");
  ASSERT_TRUE(root.has_value()) << root.error();
  // Joined to a path, ".." would name the parent of the staging root, so the id is refused with an
  // error.
  auto escaped = write_artifact_descriptor(*root, {revision("..", "1")});
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error(), "Enterprise artifact id '..' cannot name a staging folder.");
  ASSERT_TRUE(write_artifact_descriptor(*root, {revision("a", "1", "{\"d\":1}")}).has_value());
  EXPECT_EQ(read(staged_revision_dir(*root, "a", "1") / "descriptor.json"), "{\"d\":1}");
  // A restarted generation begins with an empty staging folder again.
  ASSERT_EQ(create_staging_dir(data(), "g1").value(), *root);
  EXPECT_TRUE(fs::is_empty(*root));
  // The result is relative to the files folder: data/files/enterprise/staging/g1 gives
  // "enterprise/staging/g1".
  EXPECT_EQ(ensure_managed_files_root(*root, data()).value(), "enterprise/staging/g1");
  EXPECT_EQ(ensure_managed_files_root(folder_ / "elsewhere", data()).error(),
            "Enterprise staging root escaped the managed files directory.");
}

TEST_F(SkillPromotionTest, APayloadNeverReplacesAnExistingRevisionFolder) {
  auto root = create_staging_dir(data(), "g1");
  ASSERT_TRUE(root.has_value()) << root.error();
  const fs::path target = data() / "files" / "enterprise" / "artifacts" / "mcp" / "m" / "1";
  write(staged_payload_path(*root, "m", "1") / "bin", "first");
  ASSERT_EQ(promote_artifact_payload(*root, "m", "1", target).value(), target);
  EXPECT_EQ(read(target / "bin"), "first");
  write(staged_payload_path(*root, "m", "1") / "bin", "second");
  // The second promotion also succeeds and returns the same folder, but the first content stays
  // and the staged payload is dropped. A revision folder that exists is treated as final.
  ASSERT_EQ(promote_artifact_payload(*root, "m", "1", target).value(), target);
  EXPECT_EQ(read(target / "bin"), "first");
  EXPECT_FALSE(fs::exists(staged_payload_path(*root, "m", "1")));
}

TEST_F(SkillPromotionTest, MarkersOutsideTheSkillsFolderStopTheRecovery) {
  const fs::path staging = enterprise_staging_folder(data()) / "g2";
  // A target has to be a direct child of the skills folder. The four cases are the folder itself,
  // a path two levels down, an unrelated absolute path, and one that begins with the skills folder
  // but leaves it through "..".
  for (const std::string& target : {skills().string(), (skills() / "a" / "nested").string(), std::string("/etc"),
                                    (skills() / ".." / "x").string()}) {
    // Staging is emptied for each target so that the marker written next is the only one recovery
    // can find.
    fs::remove_all(staging);
    write(staging / "a" / "1" / "skill-promotion.json", "{\"target\":\"" + target + "\",\"had_previous\":false}");
    auto recovered = recover_skill_promotions(data(), staging);
    ASSERT_FALSE(recovered.has_value()) << target;
    EXPECT_EQ(recovered.error(), "Skill promotion marker '" + (staging / "a" / "1" / "skill-promotion.json").string() +
                                     "' points outside the skills folder.");
  }
  // This overwrites the last marker. A missing target has its own error, apart from the one for a
  // target in the wrong place.
  write(staging / "a" / "1" / "skill-promotion.json", "{\"had_previous\":false}");
  EXPECT_EQ(recover_skill_promotions(data(), staging).error(),
            "Skill promotion marker '" + (staging / "a" / "1" / "skill-promotion.json").string() + "' has no target.");
}

TEST_F(SkillPromotionTest, StartUpRecoverySettlesAbandonedFoldersAndRemovesCurrentOnesUnread) {
  const fs::path staging = enterprise_staging_folder(data());
  // The current generation's marker would remove the skill if it were read.
  write(skills() / "kept" / "SKILL.md", "committed");
  write(staging / "g1" / "k" / "1" / "skill-promotion.json",
        "{\"had_previous\":false,\"target\":\"" + (skills() / "kept").string() + "\"}");
  // An abandoned promotion that moved a skill aside.
  write(skills() / "beta" / "SKILL.md", "half-installed");
  // previous-skill is where a promotion keeps the folder it moved aside. Recovery has to put it
  // back over the half-installed beta.
  write(staging / "g2" / "b" / "1" / "previous-skill" / "SKILL.md", "previous beta");
  write(staging / "g2" / "b" / "1" / "skill-promotion.json",
        "{\"had_previous\":true,\"target\":\"" + (skills() / "beta").string() + "\"}");
  // An abandoned promotion of a new skill whose payload had moved in.
  write(skills() / "fresh" / "SKILL.md", "uncommitted");
  write(staging / "g2" / "f" / "1" / "skill-promotion.json",
        "{\"had_previous\":false,\"target\":\"" + (skills() / "fresh").string() + "\"}");
  write(staging / "note.txt", "a plain file");
  write(folder_ / "outside" / "precious.txt", "whole");
  // A link to a folder could be taken for a generation. Following it while deleting would destroy
  // precious.txt, so the link itself has to stay as well.
  fs::create_directory_symlink(folder_ / "outside", staging / "linked");

  // The second argument lists the current generations. The skills of g1 are committed, so its
  // folder is deleted without acting on its marker, while g2 is rolled back first.
  const StagingRecovery recovery = recover_enterprise_staging(data(), {"g1"});
  // The streamed front() is evaluated only when the expectation fails, so it never reads from an
  // empty list.
  EXPECT_TRUE(recovery.failures.empty()) << recovery.failures.front();
  // The two are g1 and g2; the plain file and the link are neither removed nor counted.
  EXPECT_EQ(recovery.removed, 2u);
  EXPECT_EQ(read(skills() / "kept" / "SKILL.md"), "committed");
  EXPECT_EQ(read(skills() / "beta" / "SKILL.md"), "previous beta");
  EXPECT_FALSE(fs::exists(skills() / "fresh"));
  EXPECT_FALSE(fs::exists(staging / "g1"));
  EXPECT_FALSE(fs::exists(staging / "g2"));
  EXPECT_EQ(read(staging / "note.txt"), "a plain file");
  EXPECT_EQ(read(folder_ / "outside" / "precious.txt"), "whole");
  EXPECT_TRUE(fs::is_symlink(staging / "linked"));
}

TEST_F(SkillPromotionTest, AFolderThatCannotBeSettledStaysAndTheOthersGoOn) {
  const fs::path staging = enterprise_staging_folder(data());
  // A marker that cannot be parsed leaves its promotion unsettled, so g2 is kept and reported. g3
  // has no marker, hence nothing to undo, and is removed although g2 failed before or after it.
  write(staging / "g2" / "b" / "1" / "skill-promotion.json", "not json");
  write(staging / "g3" / "b" / "1" / "descriptor.json", "{}");
  const StagingRecovery recovery = recover_enterprise_staging(data(), {});
  ASSERT_EQ(recovery.failures.size(), 1u);
  EXPECT_TRUE(recovery.failures[0].starts_with("Failed to parse '" +
                                               (staging / "g2" / "b" / "1" / "skill-promotion.json").string() + "': "))
      << recovery.failures[0];
  EXPECT_EQ(recovery.removed, 1u);
  EXPECT_TRUE(fs::exists(staging / "g2" / "b" / "1" / "skill-promotion.json"));
  EXPECT_FALSE(fs::exists(staging / "g3"));
  // A data folder that does not exist has nothing to recover, and the count stays at zero.
  EXPECT_EQ(recover_enterprise_staging(folder_ / "no-data", {}).removed, 0u);
}

}  // namespace
}  // namespace morvane::enterprise
