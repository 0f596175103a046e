/*
 * Checks that a managed server's program is compared with its stored manifest and handed back as a
 * sealed copy. SetUp writes a small program into a temporary folder and derives a matching
 * manifest from it, so an unchanged fixture passes. Each test then alters item_, record_ or
 * server_ and calls check(), which writes item_ into the record before asking for the result.
 */
#include "mcp/managed_mcp_integrity.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "mcp/managed_resource_verification.hpp"
#include "utils/sha256.hpp"
#include "utils/time.hpp"

namespace morvane::mcp::managed_mcp_integrity_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ManagedMcpIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("morvane-managed-mcp-" + std::to_string(::getpid()));
    // A folder left by an earlier run with the same process id would add files to the inventory.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    // The temporary stream closes at the end of the statement, so the bytes are on file before
    // they are hashed below.
    std::ofstream(root_ / "bin" / "tool") << "program bytes";
    server_.id = "mcp-1";
    server_.command = (root_ / "bin" / "tool").string();
    record_.folder_path = root_.string();
    // Dated one hour before now_, the same clock value that check() passes on, so the time a test
    // takes does not matter.
    record_.last_sync_at = *format_utc_timestamp(now_ - std::chrono::hours(1));
    json files = json::array();
    const auto inventory = verify_managed_resource_folder(root_);
    for (const auto& file : *inventory)
      files.push_back({{"path", file.path}, {"sha256", file.sha256}, {"size_bytes", file.size_bytes}});
    item_ = {{"executable_relative_path", "bin/tool"},
             {"executable_sha256", *file_sha256_hex(root_ / "bin" / "tool")},
             {"installed_files", files},
             {"publisher_policy", "observe"}};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::expected<ScopedFd, std::string> check() {
    // Dumped on each call, so changes a test made to item_ since the last check take effect.
    record_.manifest_json = item_.dump();
    return check_managed_mcp_integrity(record_, server_, now_, std::nullopt);
  }

  fs::path root_;
  McpServerRecord server_;
  McpEnterpriseIntegrity record_;
  json item_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(ManagedMcpIntegrityTest, RunsASealedCopyOfTheCheckedBytes) {
  auto copy = check();
  ASSERT_TRUE(copy) << copy.error();
  char bytes[64] = {};
  // "program bytes" is 13 bytes long. The rest of the buffer stays zero, which ends the string for
  // the comparison below.
  EXPECT_EQ(::pread(copy->get(), bytes, sizeof bytes, 0), 13);
  EXPECT_STREQ(bytes, "program bytes");
  EXPECT_LT(::write(copy->get(), "x", 1), 0);  // sealed: neither we nor anyone holding it can change it
  EXPECT_TRUE(::fcntl(copy->get(), F_GET_SEALS) & F_SEAL_WRITE);
}

TEST_F(ManagedMcpIntegrityTest, MissingMetadataIsNamed) {
  const auto without = [&](const char* key) {
    json changed = item_;
    changed.erase(key);
    return changed;
  };
  const json original = item_;
  for (const auto& [item, text] : std::vector<std::pair<json, std::string>>{
           {without("executable_relative_path"), kManagedExecutablePathMissing},
           {without("executable_sha256"), kManagedChecksumMissing},
           {json{{"publisher_policy", 1}}, "Managed MCP integrity metadata is invalid: "},
       }) {
    item_ = item;
    auto checked = check();
    ASSERT_FALSE(checked);
    // Just the beginning is compared, because the metadata error goes on with details after its
    // colon.
    EXPECT_EQ(checked.error().substr(0, text.size()), text);
  }
  // From here on each fault is repaired before the next is made, so every check meets a single
  // fault.
  item_ = original;
  record_.folder_path.reset();
  EXPECT_EQ(check().error(), kManagedFolderMissing);
  record_.folder_path = root_.string();
  server_.command.reset();
  EXPECT_EQ(check().error(), kManagedCommandMissing);
  server_.command = (root_ / "bin" / "Tool").string();  // letter case counts on Linux
  EXPECT_EQ(check().error(), kManagedCommandMismatch);
}

}  // namespace
}  // namespace morvane::mcp::managed_mcp_integrity_test
