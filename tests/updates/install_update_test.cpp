/*
 * Installs staged updates with a small recording program in the installer's place, and checks what
 * was started, with which settings, and which callbacks ran. A test stages bytes signed with its
 * own key, may change the staged file, and then calls install. The started program writes a record
 * to the path named in an environment variable, so the record's content shows which build ran and
 * its absence that none did. Counters tell how far a refused install got.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "release_fake/release_fake.hpp"
#include "updates/install_update.hpp"
#include "updates/test_files.hpp"
#include "updates/update_texts.hpp"

namespace morvane::updates {
namespace {

using testing::kRunning;
using testing::read_all;
using testing::TempFolder;
using testing::write_file;
namespace fs = std::filesystem;

// What the stand-in installer wrote, once it appears; null when it did not
// within the bound.
nlohmann::json wait_for_record(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nlohmann::json::parse(read_all(file));
}

// A verified update staged in `folder_`; the stand-in installer records
// into `record_`.
class InstallUpdateTest : public ::testing::Test {
 protected:
  // key_ and folder_ are built from root_, so root_ must stay declared ahead of them. The
  // environment variable is set in the body, when record_ has its value, and the started installer
  // inherits it.
  InstallUpdateTest() : key_(root_.path() / "key"), folder_(update_folder(root_.path())) {
    fs::create_directories(folder_);
    ::setenv("MORVANE_TEST_INSTALLER_RECORD", record_.c_str(), 1);
  }
  ~InstallUpdateTest() override { ::unsetenv("MORVANE_TEST_INSTALLER_RECORD"); }

  // Stages `installer`, signed with the release key, as version 0.2.0.
  void stage(const std::string& installer) {
    // The signature is made over a separate file outside the update folder with the same bytes
    // that are then staged.
    const fs::path source = root_.path() / "to-sign";
    write_file(source, installer);
    ASSERT_TRUE(stage_update(folder_, installer, Pending{"0.2.0", key_.sign(source), "stable"}));
  }

  // Passes this test's public key along with the callbacks. before_start is the hook that runs
  // between the check and the start.
  std::expected<Pending, std::string> install(std::function<void()> before_start = nullptr) {
    return install_staged_update(folder_, kRunning, key_.public_key_base64(),
                                 InstallSteps{[this]() -> std::expected<void, std::string> {
                                                // Counted before the refusal, so an install stopped
                                                // by active runs still shows one begin.
                                                ++begun_;
                                                if (refuse_restart_) return std::unexpected("runs are active");
                                                return {};
                                              },
                                              [this] { ++cleared_; }, std::move(before_start)});
  }

  // Declared first and so destroyed last: the folder outlives the members whose files are inside
  // it.
  TempFolder root_;
  morvane::testing::MinisignKey key_;
  fs::path folder_;
  fs::path record_ = root_.path() / "installer-record.json";
  std::string build_a_ = read_all(MORVANE_RECORDING_INSTALLER_A);
  std::string build_b_ = read_all(MORVANE_RECORDING_INSTALLER_B);
  bool refuse_restart_ = false;
  int begun_ = 0;
  int cleared_ = 0;
};

TEST_F(InstallUpdateTest, TheVerifiedBuildStartsEvenWhenAnotherIsRenamedOverItBeforeTheStart) {
  stage(build_a_);
  // The other build, unsigned, takes the name between the check and the start.
  const fs::path other = folder_ / "other.exe";
  // Written into the same folder, so the rename can replace setup.exe in a single step. It gets
  // mode 0700 so that its permissions would not keep it from being started.
  write_file(other, build_b_);
  ::chmod(other.c_str(), 0700);
  // When the hook runs, the check is over and the name setup.exe changes to the other build. The
  // marker "build-a" below shows that the checked file is started, not whatever the name points to
  // by then.
  auto installed = install([&] { fs::rename(other, folder_ / "setup.exe"); });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->version, "0.2.0");
  // The installer is a separate process and may still be running when install() returns, so its
  // record has to be waited for.
  const nlohmann::json record = wait_for_record(record_);
  ASSERT_FALSE(record.is_null()) << "the installer did not start";
  EXPECT_EQ(record["marker"], "build-a");
  EXPECT_EQ(record["arguments"], nlohmann::json({"/P", "/UPDATE", "/R"}));
  EXPECT_EQ(record["stdinIsDevNull"], true);
  EXPECT_EQ(record["stdoutIsDevNull"], true);
  // Being the leader of its own session detaches the installer from the session of the program
  // that started it.
  EXPECT_EQ(record["sessionLeader"], true);
  EXPECT_EQ(begun_, 1);
  // The clearing callback is for a start that fails after the begin, so a successful start leaves
  // it uncalled.
  EXPECT_EQ(cleared_, 0);
  // Applying deletes nothing: the update waits there until the new version
  // finds itself caught up.
  EXPECT_TRUE(fs::exists(folder_ / "pending.json"));
}

TEST_F(InstallUpdateTest, WhatCannotBeVerifiedOrStartedStartsNothing) {
  // Only the end of the error is compared. The two counts show where the install stopped: 0 and 0
  // before the begin, 1 and 0 when the begin refuses, 1 and 1 when the start itself fails.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_end;
    int begun;
    int cleared;
  };
  const fs::path elsewhere = root_.path() / "verified-elsewhere";
  const Case cases[] = {
      {"a symlink to the verified build",
       [&] {
         // The link leads to the very bytes that were signed, so it is refused for being a link
         // and not for its content.
         fs::rename(folder_ / "setup.exe", elsewhere);
         fs::create_symlink(elsewhere, folder_ / "setup.exe");
       },
       "Too many levels of symbolic links", 0, 0},
      {"group-writable", [&] { ::chmod((folder_ / "setup.exe").c_str(), 0770); },
       std::string(kInstallerNotPrivate), 0, 0},
      {"world-writable", [&] { ::chmod((folder_ / "setup.exe").c_str(), 0702); },
       std::string(kInstallerNotPrivate), 0, 0},
      {"a folder", [&] {
         // The folder gets mode 0700, so the refusal comes from its not being a regular file and
         // not from its permissions.
         fs::remove(folder_ / "setup.exe");
         fs::create_directory(folder_ / "setup.exe");
         ::chmod((folder_ / "setup.exe").c_str(), 0700);
       },
       std::string(kInstallerNotPrivate), 0, 0},
      {"runs still active", [&] { refuse_restart_ = true; }, "runs are active", 1, 0},
      {"signed bytes that are no program", [&] { stage(std::string(4096, '\x5a')); }, "Exec format error", 1, 1},
      {"a signed script", [&] { stage("#!/bin/sh\necho installing\n"); }, "No such file or directory", 1, 1},
  };
  for (const auto& c : cases) {
    // The cases damage the folder in different ways, and the link case leaves a file elsewhere, so
    // everything is rebuilt for each. Removing a path that does not exist is no error here.
    fs::remove_all(folder_);
    fs::remove(elsewhere);
    fs::create_directories(folder_);
    stage(build_a_);
    refuse_restart_ = false;
    begun_ = cleared_ = 0;
    // Runs after the good build is staged, so it changes an update that would otherwise install.
    // The last two cases stage again with bytes that are properly signed but cannot be started.
    c.arrange();
    auto installed = install();
    ASSERT_FALSE(installed) << c.name;
    EXPECT_TRUE(installed.error().ends_with(c.error_end)) << c.name << ": " << installed.error();
    EXPECT_EQ(begun_, c.begun) << c.name;
    EXPECT_EQ(cleared_, c.cleared) << c.name;
    EXPECT_FALSE(fs::exists(record_)) << c.name;
    // A refused install keeps the pending file, just as a successful one does.
    EXPECT_TRUE(fs::exists(folder_ / "pending.json")) << c.name;
  }
}

}  // namespace
}  // namespace morvane::updates
