// Skills the organization distributes, through `morvane --headless`: the
// archive downloaded from its signed origin, checked by size and digest,
// installed read-only under the skills folder with its receipt; any refusal
// fails the generation and leaves the skills folder as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/chat_program.hpp"
#include "install_test_support.hpp"

namespace morvane::enterprise::install_skill_headless_test {
namespace {

using app::testing::ChatProgram;
using app::testing::Database;
using app::testing::TempFolder;
using app::testing::data_folder;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using namespace enterprise::testing;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture for each test, so no test sees another's files or manifests.
// Archives are built in scratch_, apart from home_, which keeps build leftovers out of the trees
// compared below.
class InstallSkillHeadless : public ::testing::Test {
 protected:
  fs::path files() const { return data_folder(home_) / "files"; }
  // Takes the newest generation by rowid and joins its status and error, as in "failed|" followed
  // by the message. COALESCE is needed because joining a NULL error in SQL would turn the whole
  // text into NULL.
  std::string generation_outcome() {
    return app::testing::read_beside(
        home_, "SELECT status || '|' || COALESCE(error, '') FROM enterprise_sync_generations ORDER BY rowid DESC LIMIT 1");
  }

  TempFolder home_;
  TempFolder scratch_;
  // The program takes its environment from this object, and each ChatProgram is local to a test
  // body, so the served organization outlives the program that talks to it.
  Organization org_;
};

TEST_F(InstallSkillHeadless, ASkillLandsInItsFolderWithItsReceiptAndIsReadOnly) {
  FakeProviderServer model;
  ChatProgram program(home_, org_.env());
  connect_to_organization(program);
  const std::string script = "#!/bin/sh\necho notes\n";
  const std::string archive = skill_archive(scratch_.path(), "team-notes", {{"scripts/run.sh", script}});
  // The display name "Team notes" differs from the skill_name set next. The folder and the
  // local_id checked below follow skill_name.
  auto item = archive_item("K1", "skill", "Team notes", org_.serve("/dl/team-notes.zip", archive), archive);
  item["skill_name"] = "team-notes";
  // The manifest may write its digest in capitals.
  item["archive_sha256"] = upper(item["archive_sha256"]);
  org_.publish(json::array({item}));

  const json synced = program.value("sync_enterprise_artifacts");
  EXPECT_EQ(synced["status"], "synced") << synced;
  const fs::path skill = files() / "skills" / "team-notes";
  // The listing is compared whole and includes folders, so a stray file, such as a receipt written
  // into the skill folder, would fail here. The receipt is looked for in the database row instead.
  EXPECT_EQ(tree_of(skill), (std::vector<std::string>{"SKILL.md", "scripts", "scripts/run.sh"}));
  EXPECT_EQ(read_bytes(skill / "scripts" / "run.sh"), script);

  EXPECT_EQ(app::testing::read_beside(
                home_, "SELECT local_kind || '|' || local_id || '|' || status FROM enterprise_artifacts WHERE artifact_id='K1'"),
            "skill|team-notes|installed");
  const json stored = json::parse(
      app::testing::read_beside(home_, "SELECT manifest_json FROM enterprise_artifacts WHERE artifact_id='K1'"));
  // JSON arrays compare in order, so SKILL.md has to come before scripts/run.sh. The script's
  // entry is 21 bytes: 10 for the first line and 11 for the second, newlines included.
  EXPECT_EQ(stored["installed_files"],
            json::array({receipt_entry("SKILL.md", read_bytes(skill / "SKILL.md")), receipt_entry("scripts/run.sh", script)}));
  // The published item had a URL, but the copy stored after the install holds null in its place.
  EXPECT_TRUE(stored["download_url"].is_null());

  // A model that tries to change it is refused, and the file stays.
  program.save_endpoint(model);
  const std::string conversation = program.new_conversation();
  // Both replies are queued before the message is sent: the first makes the model call the patch
  // tool, the second ends the run once the tool's result has gone back.
  model.enqueue(app::testing::tool_call_reply(
      "internal.workspace.apply_patch",
      {{"patch", "*** Begin Patch\n*** Update File: /skills/team-notes/scripts/run.sh\n@@\n-echo notes\n+echo mine\n"
                 "*** End Patch"}},
      "call_1"));
  model.enqueue(app::testing::answer_reply("Tried"));
  // The mark is taken before the message goes out, so a progress event that arrives quickly still
  // lies after it.
  std::size_t from = program.mark();
  program.value("send_message",
                {{"conversationId", conversation}, {"content", "Edit it"}, {"runConfig", {{"streamingEnabled", false}}}});
  // Any status but "running" ends this wait, so it also stops when the run pauses for an approval
  // instead of hanging until a final status.
  auto progress = program.wait_event(
      "agent-progress", [&](const json& p) { return p["conversationId"] == conversation && p["status"] != "running"; },
      from);
  // The run may ask for file access first. Approving it, for this once, means the refusal checked
  // below comes from the read-only rule and not from a missing approval. The second wait takes
  // only final statuses, since "running" or "waiting" may be reported again.
  if (progress["status"] == "waiting") {
    from = program.mark();
    program.value("approve_pending_file_access", {{"conversationId", conversation}, {"permanent", false}});
    progress = program.wait_event(
        "agent-progress",
        [&](const json& p) {
          return p["conversationId"] == conversation && (p["status"] == "completed" || p["status"] == "failed");
        },
        from);
  }
  // The refused edit does not fail the run: the refusal goes to the model as the tool's result,
  // and the model then answers.
  EXPECT_EQ(progress["status"], "completed") << progress;
  const auto requests = model.requests();
  // This has to be an ASSERT, because back() on an empty list is undefined behaviour.
  ASSERT_FALSE(requests.empty());
  // The last request is the one that carries the tool's result back to the model, so the refusal
  // text must be in its body.
  EXPECT_THAT(requests.back().body, HasSubstr("Enterprise-managed skills are read-only in desktop."));
  EXPECT_EQ(read_bytes(skill / "scripts" / "run.sh"), script);
  program.stop();
}

TEST_F(InstallSkillHeadless, ARefusedDownloadFailsTheGenerationAndChangesNoSkill) {
  ChatProgram program(home_, org_.env());
  connect_to_organization(program);
  const std::string kept = skill_archive(scratch_.path(), "kept-notes");
  auto kept_item = archive_item("K0", "skill", "kept-notes", org_.serve("/dl/kept.zip", kept), kept);
  org_.publish(json::array({kept_item}));
  ASSERT_EQ(program.value("sync_enterprise_artifacts")["status"], "synced");
  // Both snapshots follow a successful sync. The services are not started in this test, so staging
  // is compared with what that sync left and not with an empty list.
  const auto skills_before = tree_of(files() / "skills");
  const auto staging_before = tree_of(files() / "enterprise" / "staging");
  // tree_of gives an empty list for a missing folder, so without this check the later comparisons
  // could pass with nothing installed.
  ASSERT_THAT(skills_before, Contains("kept-notes/SKILL.md"));

  const std::string archive = skill_archive(scratch_.path(), "new-notes");
  const std::string localhost = "https://localhost:" + org_.fake().base_url().substr(org_.fake().base_url().rfind(':') + 1);
  // One byte too many here and one too few on the next line, so the size check is tried from both
  // sides.
  org_.fake().serve("/dl/long.zip", ScriptedResponse::text(200, archive + "x").with_length());
  org_.fake().serve("/dl/short.zip", ScriptedResponse::text(200, archive.substr(1)).with_length());
  org_.fake().serve("/dl/away.zip",
                    ScriptedResponse::text(302, "").with_header("Location", localhost + "/dl/new.zip"));
  // The redirect target holds the right bytes, so the "away" case can fail only for leaving the
  // origin, not for its content.
  org_.serve("/dl/new.zip", archive);
  const std::string base = org_.fake().base_url();
  // Nothing is served at /dl/missing.zip, so this item stops at the 404. The executable's digest
  // is a filler of the right length, as there is no file to hash by then.
  const json binary = {{"id", "B"},
                       {"kind", "mcp_binary"},
                       {"name", "B"},
                       {"revision", "1"},
                       {"download_url", base + "/dl/missing.zip"},
                       {"archive_sha256", sha256_hex(archive)},
                       {"archive_size_bytes", archive.size()},
                       {"executable_relative_path", "bin/server"},
                       {"executable_sha256", std::string(64, 'a')},
                       {"authenticode_signed", false},
                       {"publisher_policy", "observe"}};
  struct Case {
    json item;
    std::string error;
  };
  // Each item describes the bytes in its last argument, not those at its URL. The first three
  // describe the correct archive and go wrong in the download; the fourth describes other bytes,
  // so its digest differs.
  const std::vector<Case> cases = {
      {archive_item("K2", "skill", "new-notes", base + "/dl/long.zip", archive),
       "enterprise skill archive size did not match its signed manifest"},
      {archive_item("K2", "skill", "new-notes", base + "/dl/short.zip", archive),
       "enterprise skill archive size did not match its signed manifest"},
      {archive_item("K2", "skill", "new-notes", base + "/dl/away.zip", archive),
       "Artifact download must remain on its signed HTTPS origin (or the isolated local storage origin in a local "
       "debug profile)."},
      {archive_item("K2", "skill", "new-notes", base + "/dl/new.zip", archive + "-other"),
       "Enterprise skill 'new-notes' archive checksum did not match"},
      {binary, "enterprise MCP binary download returned HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    json item = c.item;
    // The fourth item was built from archive + "-other", which makes its size 6 bytes too large.
    // With the true size put back, the download gets past the size check and reaches the digest
    // check.
    if (c.error.find("checksum") != std::string::npos) item["archive_size_bytes"] = archive.size();
    // The installed skill stays in every manifest beside the failing item, so the skills folder is
    // expected to be unchanged, neither losing the old skill nor gaining the new one.
    org_.publish(json::array({kept_item, item}));
    const json answer = program.ask("sync_enterprise_artifacts");
    EXPECT_EQ(answer["error"], c.error) << answer;
    EXPECT_EQ(generation_outcome(), "failed|" + c.error);
    EXPECT_EQ(tree_of(files() / "enterprise" / "staging"), staging_before) << c.error;
    EXPECT_EQ(tree_of(files() / "skills"), skills_before) << c.error;
  }

  // A redirect that stays on the signed origin is followed.
  org_.fake().serve("/dl/moved.zip", ScriptedResponse::text(301, "").with_header("Location", "/dl/new.zip"));
  // K2 failed in four generations above and now installs, so a failed generation does not block a
  // later one.
  org_.publish(json::array({kept_item, archive_item("K2", "skill", "new-notes", base + "/dl/moved.zip", archive)}));
  EXPECT_EQ(program.value("sync_enterprise_artifacts")["status"], "synced");
  EXPECT_TRUE(fs::is_regular_file(files() / "skills" / "new-notes" / "SKILL.md"));
  program.stop();
}

// With the services running, the file-job worker removes each committed
// generation's staging folder (its descriptors, markers and a replaced skill
// moved aside), and never the skill it installed.
TEST_F(InstallSkillHeadless, TheServicesRemoveACommittedGenerationsStagingFolderAndKeepTheSkill) {
  ChatProgram program(home_, org_.env());
  connect_to_organization(program);
  const std::string first = skill_archive(scratch_.path(), "team-notes", {{"notes.txt", "first\n"}});
  auto item = archive_item("K1", "skill", "team-notes", org_.serve("/dl/v1.zip", first), first);
  item["skill_name"] = "team-notes";
  org_.publish(json::array({item}));
  const fs::path staging = files() / "enterprise" / "staging";
  const fs::path skill = files() / "skills" / "team-notes";
  // The count is cumulative over the whole test: 1 after the first generation's folder is retired,
  // 2 after the second's.
  const auto retired_count = [&] {
    return app::testing::read_beside(
        home_, "SELECT count(*) FROM file_jobs WHERE operation='retire_revision' AND state='completed'");
  };
  // The worker runs in the background, so this polls for at most about 10 seconds (500 waits of 20
  // ms). It returns the count last read, so a timeout shows the actual number in the failed
  // assertion.
  const auto wait_for_retired = [&](const std::string& count) {
    for (int i = 0; i < 500 && retired_count() != count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return retired_count();
  };

  // The start of the services syncs once and starts the file-job worker.
  program.value("start_application_services");
  ASSERT_EQ(wait_for_retired("1"), "1");
  // Passes whether the staging folder is empty or gone, since tree_of returns an empty list for
  // both.
  EXPECT_EQ(tree_of(staging), std::vector<std::string>{});
  EXPECT_EQ(tree_of(skill), (std::vector<std::string>{"SKILL.md", "notes.txt"}));
  EXPECT_EQ(read_bytes(skill / "notes.txt"), "first\n");

  // An update moves the installed folder aside into the staging folder.
  const std::string second = skill_archive(scratch_.path(), "team-notes", {{"notes.txt", "second\n"}});
  // The id stays K1 while URL, digest and revision change, which makes this an update of the
  // installed skill and not a second one.
  item = archive_item("K1", "skill", "team-notes", org_.serve("/dl/v2.zip", second), second);
  item["skill_name"] = "team-notes";
  item["revision"] = "2";
  org_.publish(json::array({item}));
  EXPECT_EQ(program.value("sync_enterprise_artifacts")["status"], "synced");
  ASSERT_EQ(wait_for_retired("2"), "2");
  EXPECT_EQ(tree_of(staging), std::vector<std::string>{});
  EXPECT_EQ(tree_of(skill), (std::vector<std::string>{"SKILL.md", "notes.txt"}));
  EXPECT_EQ(read_bytes(skill / "notes.txt"), "second\n");
  // Ties each job to its generation through the staging path that ends in the generation's id. The
  // first generation is retiring once the second is current, yet both have a job: staging is
  // removed for the current generation too.
  EXPECT_EQ(app::testing::read_beside(
                home_,
                "SELECT group_concat(status, ',') FROM (SELECT g.status FROM file_jobs j JOIN "
                "enterprise_sync_generations g ON j.relative_path = 'enterprise/staging/' || g.id ORDER BY g.status)"),
            "current,retiring");
  program.stop();
}

}  // namespace
}  // namespace morvane::enterprise::install_skill_headless_test
