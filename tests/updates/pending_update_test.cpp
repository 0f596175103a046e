/*
 * Stages an update, an installer plus a JSON record of its version, signature and channel, then
 * loads it back and expects either that same record or an exact error text. The fixture signs the
 * installer with its own key, so one valid staging serves as the starting point for the cases.
 * Each case rewrites the JSON alone and loads again, which ties its outcome to the metadata. The
 * installer is altered last, because from then on no load can succeed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "release_fake/release_fake.hpp"
#include "updates/pending_update.hpp"
#include "updates/test_files.hpp"

namespace morvane::updates {
namespace {

using testing::kRunning;
using testing::read_all;
using testing::TempFolder;
using testing::write_file;
namespace fs = std::filesystem;

class PendingUpdateTest : public ::testing::Test {
 protected:
  // The signature is made over a copy of the installer under root_, and the test later stages the
  // same bytes from installer_. installer_ has its default value before this body runs, so it can
  // be written and signed here.
  PendingUpdateTest() : key_(root_.path() / "key"), folder_(update_folder(root_.path())) {
    fs::create_directories(folder_);
    const fs::path source = root_.path() / "setup.exe";
    write_file(source, installer_);
    signature_ = key_.sign(source);
  }

  std::expected<Pending, std::string> load() {
    return load_pending_update(folder_, kRunning, std::expected<std::string, std::string>(key_.public_key_base64()));
  }

  // Has to stay the first member: key_ and folder_ are built from its path, and it is destroyed
  // last, once nothing else needs the folder.
  TempFolder root_;
  morvane::testing::MinisignKey key_;
  fs::path folder_;
  std::string installer_ = "#!/bin/sh\necho installing\n";
  std::string signature_;
};

TEST_F(PendingUpdateTest, StagedFilesAreWrittenWholeAndReadBackOnlyWhenEveryCheckPasses) {
  const Pending pending{"0.2.0", signature_, "stable"};
  ASSERT_TRUE(stage_update(folder_, installer_, pending));
  EXPECT_EQ(read_all(folder_ / "setup.exe"), installer_);
  EXPECT_EQ(read_all(folder_ / "pending.json"),
            R"({"version":"0.2.0","signature":")" + signature_ + R"(","channel":"stable"})");
  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "setup.exe").c_str(), &info), 0);
  // The mask 07777 drops the file type but keeps the set-id and sticky bits, so a stray special
  // bit would fail the comparison too. The installer must be executable by its owner, while the
  // metadata below gets no execute bit.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder_ / "pending.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Exactly two entries means that staging leaves no helper file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, pending);

  struct Case {
    const char* name;
    std::string pending_text;
    std::string error;
  };
  const std::string sig = signature_;
  // An empty error means the load must succeed. The running version is 0.1.9, so 0.1.9-rc.1 is
  // refused as older: a pre-release sorts before its release.
  const Case cases[] = {
      {"positional", R"(["0.2.0",")" + sig + R"(","stable"])", ""},
      {"other order, extra key", R"({"channel":"stable","extra":1,"signature":")" + sig + R"(","version":"0.2.0"})",
       ""},
      {"exactly the limit", R"({"version":"0.2.0","signature":")" + sig + R"(","channel":"stable"})", ""},
      {"over the limit", R"({"version":"0.2.0","signature":")" + sig + R"(","channel":"stable"})",
       "Invalid pending update metadata."},
      {"other channel", R"({"version":"0.2.0","signature":")" + sig + R"(","channel":"beta"})",
       "Update belongs to another channel."},
      {"same version", R"({"version":"0.1.9","signature":")" + sig + R"(","channel":"stable"})",
       "Update is not newer than this installation."},
      {"pre-release of this version", R"({"version":"0.1.9-rc.1","signature":")" + sig + R"(","channel":"stable"})",
       "Update is not newer than this installation."},
      {"bad version", R"({"version":"0.2","signature":")" + sig + R"(","channel":"stable"})",
       "invalid semantic version: 0.2"},
  };
  for (const auto& c : cases) {
    std::string text = c.pending_text;
    // Spaces go in front of the comma between two fields, where JSON allows them, so only the
    // length changes. A text of n bytes gains 65536 - n spaces and ends at 65536, which still
    // loads; the next line makes 65537, which does not.
    if (std::string_view(c.name) == "exactly the limit") text.insert(text.find(",\"signature\""), 65536 - text.size(), ' ');
    if (std::string_view(c.name) == "over the limit") text.insert(text.find(",\"signature\""), 65537 - text.size(), ' ');
    write_file(folder_ / "pending.json", text);
    auto result = load();
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }

  write_file(folder_ / "pending.json", R"({"version":"0.2.0","channel":"stable"})");
  auto missing_field = load();
  ASSERT_FALSE(missing_field);
  // Only the start of the message is compared, so whatever follows it may change freely.
  EXPECT_TRUE(missing_field.error().starts_with("missing field `signature`")) << missing_field.error();

  // The installer's size is read before anything else.
  ASSERT_EQ(::truncate((folder_ / "setup.exe").c_str(), 536'870'913), 0);
  // pending.json still lacks its signature here, so getting the size error instead of the missing
  // field shows which check comes first. The file was extended to 536870913 bytes, one more than
  // 512 MiB.
  EXPECT_EQ(load().error(), "Update exceeds the size limit.");
  remove_staged_update(folder_);
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_FALSE(load());
}

}  // namespace
}  // namespace morvane::updates
