/*
 * Takes the item text that manifest_json_text writes and hands it to the code that later relies on
 * it: the integrity check of a managed MCP server, and the lookup of a process version at run
 * start. Each test begins with an item whose facts are true and expects success, then changes one
 * recorded fact and expects the matching refusal. A field renamed or dropped in the written form
 * would therefore show up here, even if reading and writing still agreed with each other.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "enterprise/manifest_records.hpp"
#include "enterprise_db_fixture.hpp"
#include "mcp/managed_mcp_integrity.hpp"
#include "process/run_creation.hpp"
#include "utils/sha256.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {
namespace {

namespace fs = std::filesystem;

// The stored text of an item as the sync writes it, read back by the lower
// areas through their own narrow views of it.
class ManifestViewsTest : public testing::EnterpriseDbTest {};

TEST_F(ManifestViewsTest, TheManagedServerCheckReadsTheExecutableFactsOfTheStoredItem) {
  // The process id in the name keeps test programs that run at the same time out of each other's
  // folder.
  const fs::path folder = fs::temp_directory_path() / ("manifest-views-" + std::to_string(::getpid()));
  fs::create_directories(folder / "bin");
  const std::string program = "#!/bin/sh\necho server\n";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything hashes it. Binary mode keeps the bytes equal to program on every platform.
  std::ofstream(folder / "bin" / "server", std::ios::binary) << program;

  EnterpriseArtifactManifestItem item;
  item.id = "bin";
  item.kind = "mcp_binary";
  item.name = "Server";
  item.revision = "2";
  // Relative to the install folder, while server.command below is the full path of the same file.
  // The check has to bring the two together.
  item.executable_relative_path = "bin/server";
  item.executable_sha256 = sha256_hex(program);
  item.installed_files = {{"bin/server", program.size(), sha256_hex(program)}};

  mcp::McpServerRecord server;
  server.id = "enterprise-mcp-bin";
  server.command = (folder / "bin" / "server").string();
  const auto now = std::chrono::system_clock::now();
  // The sync time is taken from the clock, like now, so the item counts as freshly synced and its
  // age plays no part in the results.
  const auto synced = format_utc_timestamp(unix_seconds_now(), 0);
  ASSERT_TRUE(synced.has_value());
  // Writes the item out again on each call, so every variant reaches the check as stored text and
  // not as a record.
  const auto check = [&](const EnterpriseArtifactManifestItem& stored) {
    return mcp::check_managed_mcp_integrity({folder.string(), manifest_json_text(stored), *synced}, server, now,
                                            std::nullopt);
  };
  auto sound = check(item);
  EXPECT_TRUE(sound.has_value()) << sound.error();

  auto other_checksum = item;
  // Has the length and the characters of a SHA-256 digest but is not the one of the file, so the
  // result is a changed executable and not a malformed value.
  other_checksum.executable_sha256 = std::string(64, 'e');
  EXPECT_EQ(check(other_checksum).error(), mcp::kManagedExecutableChanged);
  auto other_path = item;
  // The server's command still points to bin/server, so now the manifest and the command disagree.
  other_path.executable_relative_path = "bin/other";
  EXPECT_EQ(check(other_path).error(), mcp::kManagedCommandMismatch);
  auto no_path = item;
  no_path.executable_relative_path.reset();
  EXPECT_EQ(check(no_path).error(), mcp::kManagedExecutablePathMissing);
  fs::remove_all(folder);
}

TEST_F(ManifestViewsTest, TheRunStartReadsTheContentReceiptOfTheStoredItem) {
  const std::string snapshot = R"({"nodes":[],"edges":[]})";
  // A locked process owned by the enterprise, tied by managed_resource_id 'R' to the artifact row
  // that store() writes. Its current version v1 is the one expected below, since the lookup names
  // no version.
  exec("INSERT INTO processes (id, title, draft_json, created_at, updated_at, managed_by, managed_resource_id, locked, "
       "current_published_version) VALUES ('P', 'T', '{}', 't', 't', 'enterprise', 'R', 1, 'v1')");
  exec("INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) VALUES ('P', 'v1', 'T', '" +
       snapshot + "', 't')");
  EnterpriseArtifactManifestItem item;
  item.id = "R";
  item.kind = "process";
  item.name = "T";
  item.revision = "1";
  // Replaces the artifact row, so exactly one receipt is present at a time. The item's text is
  // pasted into a quoted SQL literal, so its fields must not contain a single quote.
  const auto store = [&](const std::optional<std::string>& receipt) {
    item.installed_content_sha256 = receipt;
    exec("DELETE FROM enterprise_artifacts");
    exec("INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, manifest_json, status, "
         "updated_at) VALUES ('R', 'e1', 'process', '1', 'T', '" + manifest_json_text(item) + "', 'installed', 't')");
  };
  // The receipt is the digest of the exact snapshot text stored in process_versions, and that
  // match is what lets the run start.
  store(sha256_hex(snapshot));
  auto resolved = process::resolve_process_version(db(), "P", std::nullopt);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->version, "v1");

  store(sha256_hex("another board"));
  EXPECT_NE(process::resolve_process_version(db(), "P", std::nullopt).error().find(process::kSnapshotChanged),
            std::string::npos);
  // A missing receipt is refused with its own message. It is not treated as permission to skip the
  // comparison.
  store(std::nullopt);
  EXPECT_NE(process::resolve_process_version(db(), "P", std::nullopt).error().find(process::kNoContentReceipt),
            std::string::npos);
}

}  // namespace
}  // namespace morvane::enterprise
