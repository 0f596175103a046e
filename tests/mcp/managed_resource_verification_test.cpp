/*
 * Checks the two conditions placed on a managed folder: a recent enough sync time, and contents
 * equal to the receipt taken at installation. The folder test builds a real directory, takes its
 * receipt, and then changes order, content and file types step by step. Those steps build on each
 * other, so their order matters.
 */
#include "mcp/managed_resource_verification.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "utils/time.hpp"

namespace morvane::mcp {
namespace {

namespace fs = std::filesystem;

// Negative seconds give a time in the future.
std::string ago(std::chrono::seconds seconds) {
  return *format_utc_timestamp(std::chrono::system_clock::now() - seconds);
}

TEST(ManagedResourceVerificationTest, TrustWindowIsSeventyTwoHours) {
  // 72 hours are 259,200 seconds. The accepted case stays ten seconds below that, since the clock
  // moves on between making the timestamp and checking it.
  EXPECT_TRUE(verify_managed_trust_window(ago(std::chrono::seconds(259'190))).has_value());
  EXPECT_TRUE(verify_managed_trust_window(ago(std::chrono::seconds(-3600))).has_value());
  EXPECT_EQ(verify_managed_trust_window(ago(std::chrono::seconds(259'201))).error(), kTrustWindowExceeded);
  EXPECT_EQ(verify_managed_trust_window(std::nullopt).error(), kNeverSynced);
  EXPECT_EQ(verify_managed_trust_window("yesterday").error(), kTrustTimestampInvalid);
}

TEST(ManagedResourceVerificationTest, TrustWindowBoundaryOnAFixedClock) {
  const auto synced = *parse_utc_timestamp("2026-01-01T00:00:00Z");
  const std::string at = "2026-01-01T00:00:00Z";
  // Exactly 72 hours is still accepted and one nanosecond more is refused, so the limit itself
  // belongs to the window.
  EXPECT_TRUE(verify_managed_trust_window(at, synced + std::chrono::hours(72)).has_value());
  EXPECT_EQ(verify_managed_trust_window(at, synced + std::chrono::hours(72) + std::chrono::nanoseconds(1)).error(),
            kTrustWindowExceeded);
}

TEST(ManagedResourceVerificationTest, FolderMustMatchItsReceiptExactly) {
  const fs::path root = fs::temp_directory_path() / ("morvane-managed-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "tool") << "abc";
  std::ofstream(root / "SKILL.md") << "x";
  auto receipt = verify_managed_resource_folder(root);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  ASSERT_EQ(receipt->size(), 2u);
  // Entries come in byte order of their paths: the capital S of "SKILL.md" sorts before the small
  // b of "bin/tool".
  EXPECT_EQ((*receipt)[0].path, "SKILL.md");
  EXPECT_EQ((*receipt)[1], (EnterpriseInstalledFile{
                               "bin/tool", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3}));
  EXPECT_TRUE(verify_managed_resource(root, *receipt).has_value());

  // The same entries in another order are refused, so a receipt has to keep the order in which it
  // was taken.
  auto reversed = std::vector(receipt->rbegin(), receipt->rend());
  EXPECT_EQ(verify_managed_resource(root, reversed).error(), kReceiptMismatch);
  EXPECT_EQ(verify_managed_resource(root, {}).error(), kNoReceipt);
  // "abd" is as long as "abc", so the size still matches and the checksum has to reveal the
  // change.
  std::ofstream(root / "bin" / "tool") << "abd";
  EXPECT_EQ(verify_managed_resource(root, *receipt).error(), kReceiptMismatch);
  // The link points to a file inside the same folder and is refused all the same.
  fs::create_symlink(root / "SKILL.md", root / "bin" / "link");
  EXPECT_EQ(verify_managed_resource_folder(root).error(),
            "Managed resource contains a symbolic link '" + (root / "bin" / "link").string() + "'.");
  EXPECT_EQ(verify_managed_resource(root / "gone", *receipt).error(),
            "Managed resource folder '" + (root / "gone").string() + "' is missing.");

  // Other keys beside installed_files, such as id, are ignored, but a path of the wrong type makes
  // the whole reading fail.
  auto listed = read_installed_files(R"({"id":"a","installed_files":[{"path":"x","sha256":"y","size_bytes":1}]})");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->at(0).path, "x");
  EXPECT_FALSE(read_installed_files(R"({"installed_files":[{"path":1}]})").has_value());
  fs::remove_all(root);
}

}  // namespace
}  // namespace morvane::mcp
