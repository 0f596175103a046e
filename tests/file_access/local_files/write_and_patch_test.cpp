/*
 * Runs whole-file writes, create-only writes and patches against real files below the fixture's
 * root, under a write grant that SetUp gives for the folder w. The tests check the returned JSON
 * or exact error text and, where contents matter, read the file back to see that a refused change
 * left it as it was. Digests link the steps: the one reported for the current contents is what the
 * next write or patch has to present.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "file_access/detail/access_decision.hpp"
#include "file_access/file_access_context_fixture.hpp"
#include "file_access/local_files/local_file_digest.hpp"
#include "file_access/local_files/patch_local_file.hpp"
#include "file_access/local_files/write_local_file.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_paths.hpp"
#include "utils/sha256.hpp"

namespace morvane::file_access::testing::write_and_patch_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The cast to unsigned char is required because std::toupper is undefined for negative char
// values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// With w writable from the start, a refusal in these tests has to come from a policy, a link, a
// digest or the contents, not from a missing grant.
class WriteTest : public FileAccessContextTest {
 protected:
  void SetUp() override {
    FileAccessContextTest::SetUp();
    folder = make_folder("w");
    grant(folder, "folder", FileAccessTier::Write);
  }

  // Binary mode keeps carriage returns, which the patch test compares byte for byte. A file that
  // cannot be opened reads as empty.
  static std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string folder;
};

TEST_F(WriteTest, WriteReplacesOrCreatesWithDigests) {
  // The expected digest is padded and in upper case, yet it matches: blanks around it and letter
  // case do not count.
  const std::string file = make_file("w/a.txt", "old");
  auto wrote = write_local_file(context_, file, "new", std::string("  " + upper(sha256_hex("old")) + " "),
                                true, {});
  ASSERT_TRUE(wrote.has_value()) << wrote.error();
  EXPECT_EQ((*wrote)["operation"], "wrote_file");
  EXPECT_EQ((*wrote)["previousSha256"], sha256_hex("old"));
  EXPECT_EQ((*wrote)["sha256"], sha256_hex("new"));
  EXPECT_EQ((*wrote)["bytesWritten"], 3);
  EXPECT_EQ(text_of(file), "new");

  // The file now holds "new", so the digest of "old" is stale. The error gives the expected digest
  // first, then the actual one.
  EXPECT_EQ(write_local_file(context_, file, "x", std::string(sha256_hex("old")), true, {}).error(),
            fmt::format(fmt::runtime(kFileChanged), sha256_hex("old"), sha256_hex("new")));
  EXPECT_EQ(write_local_file(context_, file, "x", std::string("  "), true, {}).error(), kExpectedShaEmpty);
  EXPECT_EQ(text_of(file), "new");

  // There is no earlier content to compare, so even an expected digest that is no digest does not
  // stop the creation. The missing folder sub is made on the way.
  auto created = write_local_file(context_, at("w/sub/b.txt"), "b", std::string("ignored"), true, {});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ((*created)["operation"], "created_file");
  EXPECT_TRUE((*created)["previousSha256"].is_null());
  EXPECT_EQ(text_of(at("w/sub/b.txt")), "b");
}

TEST_F(WriteTest, WriteRefusesEnterpriseReadPolicyAndLinks) {
  const std::string file = make_file("w/a.txt", "keep");
  active_policy("ent", file, FileAccessTier::Read, "file");
  EXPECT_EQ(write_local_file(context_, file, "x", std::nullopt, true, {}).error(),
            fmt::format(fmt::runtime(kEnterpriseDenied), "write", file));
  EXPECT_EQ(text_of(file), "keep");

  const std::string outside = make_file("outside.txt", "outside");
  fs::create_symlink(outside, at("w/link.txt"));
  EXPECT_EQ(write_local_file(context_, at("w/link.txt"), "x", std::nullopt, true, {}).error(),
            fmt::format(fmt::runtime(kReparseOrHardlink), at("w/link.txt")));
  // The link leads to the root, so w/dir/outside.txt would reach the outside file. The error names
  // the linked folder, not the requested file.
  fs::create_directory_symlink(root_, at("w/dir"));
  EXPECT_EQ(write_local_file(context_, at("w/dir/outside.txt"), "x", std::nullopt, true, {}).error(),
            fmt::format(fmt::runtime(kReparseOrHardlink), at("w/dir")));
  EXPECT_EQ(text_of(outside), "outside");
}

TEST_F(WriteTest, CreateFileOnlyCreates) {
  const std::string existing = make_file("w/a.txt", "a");
  EXPECT_EQ(create_local_file(context_, existing, "", true, {}).error(),
            fmt::format(fmt::runtime(kDestinationExists), existing));
  // Without leave to create parents the call fails because w/missing does not exist; the same call
  // with true then succeeds.
  EXPECT_FALSE(create_local_file(context_, at("w/missing/x.txt"), "", false, {}).has_value());
  auto created = create_local_file(context_, at("w/missing/x.txt"), "", true, {});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ((*created)["bytesWritten"], 0);
  EXPECT_EQ((*created)["sha256"], sha256_hex(""));
}

TEST_F(WriteTest, PatchAppliesAllReplacementsOrNothing) {
  const std::string file = make_file("w/p.txt", "aaaa\r\nline");
  const std::string digest = sha256_hex("aaaa\r\nline");
  // Matches are counted without overlap: "aa" occurs in "aaaa" at offsets 0 and 2, so the error
  // says 2, not 3.
  EXPECT_EQ(patch_local_file(context_, file, digest, {{"aa", "b", false}}, {}).error(),
            fmt::format(fmt::runtime(kPatchNotExactlyOnce), 2));
  // The first replacement would fit, but the second finds nothing because a carriage return
  // precedes the line feed. The file must then stay wholly unchanged.
  EXPECT_EQ(patch_local_file(context_, file, digest, {{"aaaa", "x", false}, {"a\nline", "y", false}}, {}).error(),
            fmt::format(fmt::runtime(kPatchNotExactlyOnce), 0));
  EXPECT_EQ(patch_local_file(context_, file, digest, {}, {}).error(), kPatchNeedsReplacement);
  EXPECT_EQ(patch_local_file(context_, file, std::nullopt, {{"a", "b", true}}, {}).error(), kExpectedShaEmpty);
  EXPECT_EQ(text_of(file), "aaaa\r\nline");

  // Replacements run in order on each other's result: "aaaa" becomes "bb" in two steps, then
  // "bb\r" becomes "c", three in all. Ten bytes shrink to the six of "c\nline".
  auto patched = patch_local_file(context_, file, digest, {{"aa", "b", true}, {"bb\r", "c", false}}, {});
  ASSERT_TRUE(patched.has_value()) << patched.error();
  EXPECT_EQ(text_of(file), "c\nline");
  EXPECT_EQ((*patched)["replacementCount"], 3);
  EXPECT_EQ((*patched)["bytesBefore"], 10);
  EXPECT_EQ((*patched)["bytesAfter"], 6);
  EXPECT_EQ((*patched)["sha256"], sha256_hex("c\nline"));
}

TEST_F(WriteTest, PatchRefusesFilesAbove64MiBButHashesStream) {
  const std::string file = make_file("w/big.txt", "head");
  // Growing the file fills it with zero bytes to one byte past 64 MiB.
  fs::resize_file(file, (64ull << 20) + 1);
  auto pins = pin_existing_path({{file, FileAccessTier::Read}});
  ASSERT_TRUE(pins.has_value()) << pins.error();
  auto digest = file_sha256_hex(*pins, file);
  ASSERT_TRUE(digest.has_value()) << digest.error();
  // The digest is the right one, so only the size can cause this refusal.
  EXPECT_EQ(patch_local_file(context_, file, *digest, {{"head", "x", false}}, {}).error(),
            fmt::format(fmt::runtime(kCouldNotReadFile), kFileTooLarge));
  EXPECT_EQ(fs::file_size(file), (64ull << 20) + 1);
}

}  // namespace
}  // namespace morvane::file_access::testing::write_and_patch_test
