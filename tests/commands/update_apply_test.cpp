#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/chat_program.hpp"
#include "release_fake/release_fake.hpp"
#include "updates/test_files.hpp"

namespace morvane::commands::update_apply_test {
namespace {

using app::testing::answer_reply;
using app::testing::ChatProgram;
using app::testing::kBound;
using app::testing::TempFolder;
using morvane::testing::FakeProviderServer;
using morvane::testing::FakeReleaseServer;
using morvane::testing::MinisignKey;
using nlohmann::json;
using updates::testing::read_all;
using updates::testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kNotPrivate = "Staged update installer is not a private regular file.";
const json kPlainRun = {{"streamingEnabled", false}};

// The type is checked first because get<std::string>() throws on anything but a string. An
// unexpected answer then fails the expectation, which prints it, instead of ending the test with
// an exception.
bool ends_with(const json& text, std::string_view end) {
  return text.is_string() && text.get<std::string>().ends_with(end);
}

// A program whose update folder holds a signed installer, and the file the
// stand-in installer records its start into.
class UpdateApplyTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so home_ has to stay above key_: the key
  // folder is made from its path.
  UpdateApplyTest() : key_(home_.path() / "keys") {}

  fs::path updates_folder() const { return home_.path() / "com.morvane.desktop" / "updates"; }
  // Lies outside the update folder, so clearing that folder between two starts does not wipe the
  // trace of an installer that ran.
  fs::path record_file() const { return home_.path() / "installer-record.json"; }

  // Writes the policy on each start, so a second start without an argument replaces an earlier
  // managed policy with an empty one.
  ChatProgram start(const std::string& policy = "{}") {
    write_file(home_.path() / "policies.json", policy);
    return ChatProgram(home_, {{"MORVANE_TEST_SERVICE_ORIGINS", releases_.origins()},
                               {"MORVANE_TEST_CA_FILE", releases_.ca_file().string()},
                               {"MORVANE_TEST_UPDATER_PUBKEY", key_.public_key_base64()},
                               {"MORVANE_TEST_POLICY_FILE", (home_.path() / "policies.json").string()},
                               {"MORVANE_TEST_INSTALLER_RECORD", record_file().string()}});
  }

  // Stages `installer` (mode 0700) as `version`, signed with the release key.
  void stage(const std::string& installer, const std::string& version = "0.2.0") {
    fs::create_directories(updates_folder());
    const fs::path file = updates_folder() / "setup.exe";
    write_file(file, installer);
    ::chmod(file.c_str(), 0700);
    // Signed only once the file is written, since the signature is made over its bytes. A later
    // rename, link or chmod leaves those bytes alone, which lets a test spoil the file's form
    // while its signature still matches.
    const std::string signature = key_.sign(file);
    // The values are pasted in without JSON escaping, so a version passed here must not contain
    // quotes or backslashes.
    write_file(updates_folder() / "pending.json",
               R"({"version":")" + version + R"(","signature":")" + signature + R"(","channel":"stable"})");
  }

  // A conversation on the fake provider, for runs.
  std::string conversation(ChatProgram& program) {
    program.save_endpoint(provider_);
    return program.new_conversation();
  }

  TempFolder home_;
  MinisignKey key_;
  FakeReleaseServer releases_;
  FakeProviderServer provider_;
  std::string recording_installer_ = read_all(MORVANE_RECORDING_INSTALLER_A);
};

TEST_F(UpdateApplyTest, AManagedMachineRefusesAndNothingStagedReleasesTheSlot) {
  // The staged update is valid, so the refusal below has to come from the policy.
  stage(recording_installer_);
  ChatProgram managed = start(R"({"DisableAppUpdates":1})");
  EXPECT_EQ(managed.ask("apply_desktop_update")["error"], "Updates are managed by your organization.");
  managed.stop();

  fs::remove_all(updates_folder());
  // The program's own version is 0.1.9, so this manifest offers nothing newer and the check ends
  // before the signature text matters.
  releases_.set_manifest(releases_.manifest("0.1.9", "unused"));
  ChatProgram program = start();
  const json missing = program.ask("apply_desktop_update");
  EXPECT_EQ(missing["error"], "No update has been downloaded yet.") << missing;
  // The refused apply must have given the update slot back, or this check would be turned away as
  // a second operation.
  const json checked = program.ask("check_desktop_update", {{"download", false}, {"automatic", false}});
  EXPECT_EQ(checked["ok"], true) << checked;
  EXPECT_EQ(checked["value"]["phase"], "idle") << checked;
  program.stop();
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(UpdateApplyTest, RefusalsStartNothingAndDeleteNothing) {
  struct Case {
    const char* name;
    std::string version;
    std::function<void(const fs::path& installer)> arrange;
    std::string error_end;
  };
  const fs::path elsewhere = home_.path() / "verified-elsewhere";
  const Case cases[] = {
      {"not newer", "0.1.9", [](const fs::path&) {}, "Update is not newer than this installation."},
      {"a symlink to the verified installer", "0.2.0",
       [&](const fs::path& installer) {
         // The link leads to the untouched installer with its right bytes and mode, so the link
         // itself is the only thing wrong. The expected ending is the system's text for ELOOP.
         fs::rename(installer, elsewhere);
         fs::create_symlink(elsewhere, installer);
       },
       "Too many levels of symbolic links"},
      {"group-writable", "0.2.0", [](const fs::path& installer) { ::chmod(installer.c_str(), 0770); }, kNotPrivate},
  };
  for (const auto& c : cases) {
    fs::remove_all(updates_folder());
    // The moved installer lies outside the update folder, so remove_all does not reach it.
    fs::remove(elsewhere);
    stage(recording_installer_, c.version);
    c.arrange(updates_folder() / "setup.exe");
    ChatProgram program = start();
    const json refused = program.ask("apply_desktop_update");
    EXPECT_TRUE(ends_with(refused["error"], c.error_end)) << c.name << ": " << refused;
    EXPECT_TRUE(program.events("desktop-update").empty()) << c.name;
    program.stop();
    EXPECT_TRUE(fs::exists(updates_folder() / "pending.json")) << c.name;
    // exists() follows a link and is_symlink() looks at the link itself, so both forms of the
    // staged file are accepted as still there.
    EXPECT_TRUE(fs::is_symlink(updates_folder() / "setup.exe") || fs::exists(updates_folder() / "setup.exe"))
        << c.name;
    EXPECT_FALSE(fs::exists(record_file())) << c.name;
  }
}

TEST_F(UpdateApplyTest, AnActiveRunVetoesTheInstallUntilItEnds) {
  stage(recording_installer_);
  provider_.enqueue(answer_reply("Slow answer").held());
  provider_.enqueue(answer_reply("Next answer"));
  ChatProgram program = start();
  const std::string id = conversation(program);
  program.value("send_message", {{"conversationId", id}, {"content", "Work slowly"}, {"runConfig", kPlainRun}});
  // Once the provider has the request, the run is under way and its held answer keeps it active
  // during the apply.
  ASSERT_TRUE(provider_.wait_for_requests(1, kBound));
  EXPECT_EQ(program.ask("apply_desktop_update")["error"],
            "Finish or stop active agent runs before restarting to update.");
  provider_.release_held();
  ASSERT_FALSE(program.wait_progress("completed", "Run completed").is_null());
  // Taken before the second message, so the next wait cannot be satisfied by the completion of the
  // first run.
  const std::size_t mark = program.mark();
  program.value("send_message", {{"conversationId", id}, {"content", "And again"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program.wait_progress("completed", "Run completed", mark).is_null());
  program.stop();
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(UpdateApplyTest, AnInstallerThatCannotRunLetsRunsStartAgain) {
  // Signed, so every check passes; the system refuses to run it.
  stage(std::string(64 * 1024, '\x5a'));
  provider_.enqueue(answer_reply("Still here"));
  ChatProgram program = start();
  const std::string id = conversation(program);
  // The staged file is 65536 copies of one letter, with neither an ELF header nor a #! line, so
  // executing it fails with ENOEXEC, whose text this is.
  EXPECT_EQ(program.ask("apply_desktop_update")["error"], "Exec format error");
  const json sent = program.ask("send_message", {{"conversationId", id}, {"content", "Hello"}, {"runConfig", kPlainRun}});
  EXPECT_EQ(sent["ok"], true) << sent;
  ASSERT_FALSE(program.wait_progress("completed", "Run completed").is_null());
  EXPECT_TRUE(program.events("desktop-update").empty());
  program.stop();
}

TEST_F(UpdateApplyTest, TheStartedInstallerGetsItsArgumentsAndTheProgramExitsInOrder) {
  stage(recording_installer_);
  ChatProgram program = start();
  const json applied = program.ask("apply_desktop_update");
  // The id is 1 because apply is the first request this test sends.
  EXPECT_EQ(applied, json({{"id", 1}, {"ok", true}, {"value", nullptr}}));
  const auto published = program.events("desktop-update");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["phase"], "installing");
  EXPECT_EQ(published[0]["version"], nullptr);
  // Standard input stays open: the program ends by itself.
  EXPECT_EQ(program.child().wait_exit(kBound), 0) << program.child().stderr_text();

  // The installer is a process of its own and may write its record after the program has exited,
  // so the file is polled for up to kBound.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!fs::exists(record_file()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(record_file())) << "the installer did not start";
  const json record = json::parse(read_all(record_file()));
  EXPECT_EQ(record["arguments"], json({"/P", "/UPDATE", "/R"}));
  EXPECT_EQ(record["stdinIsDevNull"], true);
  EXPECT_EQ(record["stdoutIsDevNull"], true);
  // Leading its own session detaches the installer from the program's session, so it can outlive
  // the program that started it.
  EXPECT_EQ(record["sessionLeader"], true);
  EXPECT_EQ(record["marker"], "build-a");
  // The staged files stay until the new version finds itself caught up.
  EXPECT_TRUE(fs::exists(updates_folder() / "pending.json"));
}

}  // namespace
}  // namespace morvane::commands::update_apply_test
