/*
 * Checks how an enterprise manifest and the list of installed artifacts become a plan of what to
 * keep, install, update or retire, and when the manifest is refused outright. Helpers build a
 * valid item of each kind and a valid manifest, and the tests then change just what they are
 * about. The current time and the data folder are passed in, so the results do not depend on the
 * clock, but skill folders on disk do influence the plan. A last test covers the rule for relative
 * paths by itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "enterprise/reconcile_plan.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {
namespace {

namespace fs = std::filesystem;

// Parentheses matter: with braces the string would hold the two characters 64 and 'a'. Sixty-four
// hex digits is the length of a SHA-256 in text form.
const std::string kSha(64, 'a');

// Dereferences the parsed result unchecked, so the text must be a valid timestamp.
std::chrono::system_clock::time_point at(const char* text) { return *parse_utc_timestamp(text); }

// Fills in what each kind needs to pass the checks, so that a test has to spoil only one field. An
// unknown kind gets just the common fields, which is how the "bogus" cases are made.
EnterpriseArtifactManifestItem item(std::string id, std::string kind, std::string name = "N") {
  EnterpriseArtifactManifestItem i;
  i.id = std::move(id);
  i.kind = std::move(kind);
  i.name = std::move(name);
  i.revision = "1";
  // Both of these kinds are downloaded as an archive, so they share the URL, hash and size.
  if (i.kind == "skill" || i.kind == "mcp_binary") {
    i.download_url = "https://downloads.test/a.zip";
    i.archive_sha256 = kSha;
    i.archive_size_bytes = 10;
  }
  if (i.kind == "mcp_binary") {
    i.executable_relative_path = "bin/server";
    i.executable_sha256 = kSha;
    i.authenticode_signed = false;
  }
  if (i.kind == "mcp_http") i.url = "https://mcp.test/";
  if (i.kind == "model_endpoint") {
    i.provider = "p";
    i.protocol = "openai";
  }
  if (i.kind == "process") i.snapshot_json = json::RawJson{"{}"};
  if (i.kind == "file_access") {
    // The trailing slash is there to be removed: the plan is expected to hold "/srv/shared".
    i.path = "/srv/shared/";
    i.path_kind = "folder";
    i.recursive = true;
    i.tier = json::FileAccessTier::Write;
  }
  return i;
}

// Issued at the fixture's now_ and valid for a month. No file access policy version is set, so a
// test with file_access items has to add one.
BackendArtifactManifestResponse manifest(std::vector<EnterpriseArtifactManifestItem> items) {
  BackendArtifactManifestResponse m;
  m.manifest_id = "m1";
  m.manifest_version = 7;
  m.enterprise_id = "e1";
  m.member_id = "u1";
  m.issued_at = "2026-01-01T00:00:00Z";
  m.expires_at = "2026-02-01T00:00:00Z";
  m.artifacts = std::move(items);
  return m;
}

// The process id in the folder name keeps test processes running side by side apart. Tests within
// one process share the name, so each must remove the folder, or a skill folder left behind would
// change the next plan.
class ReconcilePlanTest : public ::testing::Test {
 protected:
  fs::path data_ = fs::temp_directory_path() / ("reconcile-plan-" + std::to_string(::getpid()));
  std::chrono::system_clock::time_point now_ = at("2026-01-01T00:00:00Z");
  void SetUp() override { fs::create_directories(data_); }
  void TearDown() override { fs::remove_all(data_); }
};

TEST_F(ReconcilePlanTest, RefusesTheWholeManifestOnTheFirstFault) {
  using Change = std::function<void(BackendArtifactManifestResponse&)>;
  struct Case {
    Change change;
    std::string error;
  };
  // Some rows also fix a limit or the order of checks. An expiry equal to now_ already counts as
  // expired, and a repeated id is reported before the unsupported kind of the second item. File
  // access items without a policy version are refused even when the items themselves are valid.
  const std::vector<Case> cases = {
      {[](auto& m) { m.enterprise_id = "e2"; }, "Artifact manifest enterprise id did not match active connection."},
      {[](auto& m) { m.manifest_id = "a/b"; }, "Enterprise manifest id is not a safe path component."},
      {[](auto& m) { m.expires_at.reset(); }, "Artifact manifest expiry is required."},
      {[](auto& m) { m.expires_at = "2026-01-01T00:00:00Z"; }, "Artifact manifest has expired."},
      {[](auto& m) { m.artifacts = {item("a..b", "skill")}; }, "Enterprise artifact id is not a safe path component."},
      {[](auto& m) {
         m.artifacts = {item("a", "skill")};
         m.artifacts[0].revision = std::string(161, 'r');
       },
       "Enterprise artifact revision is invalid."},
      {[](auto& m) { m.artifacts = {item("a", "mcp_http"), item("a", "bogus")}; },
       "Artifact 'a' occurs more than once in the manifest."},
      {[](auto& m) { m.artifacts = {item("a", "bogus")}; }, "Unsupported enterprise artifact kind 'bogus'."},
      {[](auto& m) { m.artifacts = {item("a", "file_access", " ")}; }, "Enterprise artifact 'a' has no name."},
      {[](auto& m) {
         m.artifacts = {item("a", "process")};
         // An array is valid JSON, so this row reaches the check that the snapshot is an object.
         m.artifacts[0].snapshot_json = json::RawJson{"[]"};
       },
       "Enterprise process 'N' snapshot must be an object."},
      {[](auto& m) {
         m.artifacts = {item("a", "skill")};
         // 536870913 is 512 MiB (536870912) plus one byte.
         m.artifacts[0].archive_size_bytes = 536870913;
       },
       "Enterprise artifact 'N' has an invalid archive size."},
      {[](auto& m) {
         m.artifacts = {item("a", "skill")};
         m.artifacts[0].download_url = "http://downloads.test/a.zip";
       },
       "Enterprise artifact 'N' download_url must use HTTPS (HTTP is allowed only for loopback development hosts)."},
      {[](auto& m) {
         // The second skill has no skill_name and counts under its name "demo", which collides
         // with the first one's explicit skill_name although ids and names differ.
         auto second = item("b", "skill", "demo");
         m.artifacts = {item("a", "skill"), second};
         m.artifacts[0].skill_name = "demo";
       },
       "Enterprise skill name 'demo' occurs more than once in the manifest."},
      {[](auto& m) {
         m.artifacts = {item("a", "mcp_binary")};
         m.artifacts[0].executable_relative_path = "bin\\server.exe";
       },
       "Enterprise artifact path must be a normalized relative path."},
      {[](auto& m) {
         m.artifacts = {item("a", "mcp_binary")};
         m.artifacts[0].publisher_policy = "Observe";
       },
       "Enterprise MCP binary 'N' has an unsupported publisher policy."},
      {[](auto& m) { m.artifacts = {item("a", "model_endpoint")}; m.artifacts[0].protocol = " "; },
       "Enterprise artifact 'N' is missing protocol."},
      {[](auto& m) { m.artifacts = {item("a", "file_access")}; },
       "File access policy requires the signed version acknowledgement."},
      {[](auto& m) {
         // The version has to be set, or the row would stop at the missing acknowledgement as the
         // one before it does. The fault is the pair: a single file cannot be recursive.
         m.file_access_policy_version = 1;
         m.artifacts = {item("a", "file_access")};
         m.artifacts[0].recursive = true;
         m.artifacts[0].path_kind = "file";
       },
       "Invalid file policy kind or recursion."},
      {[](auto& m) {
         m.file_access_policy_version = 1;
         // 301 seconds ahead of now_. The next test accepts 299, so a clock difference of nearly
         // five minutes is tolerated.
         m.issued_at = "2026-01-01T00:05:01Z";
       },
       "File policy issue time is in the future."},
      {[](auto& m) { m.file_access_policy_version = 2; }, "Unsupported signed file access policy version."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new manifest for each row, so that one change cannot cause the error of the next.
    auto m = manifest({});
    cases[i].change(m);
    auto plan = build_reconcile_plan("e1", m, {}, data_, now_);
    // The row's index is the only hint at which case failed, as the rows have no names.
    ASSERT_FALSE(plan.has_value()) << i;
    EXPECT_EQ(plan.error(), cases[i].error) << i;
  }
}

TEST_F(ReconcilePlanTest, DecidesKeepInstallUpdateAndRetire) {
  auto endpoint = item("model", "model_endpoint");
  // The key must be present in the input for the later search in manifest_json to prove that it
  // was removed.
  endpoint.api_key = "sk-secret";
  auto m = manifest({item("proc", "process"), endpoint, item("bin", "mcp_binary"), item("fa", "file_access")});
  m.file_access_policy_version = 1;
  m.issued_at = "2026-01-01T00:04:59Z";
  // artifacts[0] is "proc". Revision 2 against the installed 1 makes it an update, while the
  // others stay at 1.
  m.artifacts[0].revision = "2";
  // "bin" has no row here and so must be installed; "gone" has a row but no manifest item and so
  // must be retired.
  const std::vector<InstalledArtifactState> installed = {
      {"proc", "process", "1", "process", "p-local", std::nullopt, "installed", std::nullopt},
      {"model", "model_endpoint", "1", "model_endpoint", std::nullopt, std::nullopt, "installed", std::nullopt},
      {"gone", "mcp_http", "1", "mcp", "enterprise-mcp-gone", std::nullopt, "installed", std::nullopt},
      {"fa", "file_access", "1", std::nullopt, std::nullopt, std::nullopt, "installed", std::nullopt},
  };
  auto plan = build_reconcile_plan("e1", m, installed, data_, now_);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Compared as a literal, so a change in how the key is derived fails here even if the rest of
  // the plan stays the same.
  EXPECT_EQ(plan->manifest_key,
            "process-version-v2-m7-2a81957f8b1eef39c0356de2e61132c067b1d58bc0cc7d04c49f60bd4017e67f");
  // Four items give three entries: the file access item goes into the policy list instead.
  ASSERT_EQ(plan->entries.size(), 3U);
  EXPECT_EQ(plan->entries[0].action, ReconcileAction::Update);
  // An update keeps the local id from the installed row, so the process is replaced and not added
  // a second time.
  EXPECT_EQ(plan->entries[0].local_id, "p-local");
  EXPECT_EQ(plan->entries[1].action, ReconcileAction::Keep);
  // The installed row has no local id, so the plan supplies one that contains the artifact id.
  EXPECT_EQ(plan->entries[1].local_id, "enterprise-model-model");
  EXPECT_EQ(plan->entries[1].manifest_json.find("sk-secret"), std::string::npos);
  EXPECT_EQ(plan->entries[2].action, ReconcileAction::Install);
  EXPECT_EQ(plan->entries[2].local_kind, "mcp");
  EXPECT_EQ(plan->entries[2].content_sha256, kSha);
  ASSERT_TRUE(plan->entries[2].immutable_relative_path.has_value());
  // The folder is specific to id and revision: "bin" at revision 1 lies below mcp/bin/1-, so
  // another revision gets another folder.
  EXPECT_THAT(*plan->entries[2].immutable_relative_path, ::testing::StartsWith("enterprise/artifacts/mcp/bin/1-"));
  EXPECT_EQ(plan->entries[2].install_folder, (data_ / "files" / *plan->entries[2].immutable_relative_path).string());
  ASSERT_EQ(plan->retired.size(), 1U);
  // "fa" is installed as well but still in the manifest, so it is not retired although it has no
  // entry.
  EXPECT_EQ(plan->retired[0].artifact_id, "gone");
  ASSERT_TRUE(plan->policies.policies.has_value());
  ASSERT_EQ(plan->policies.policies->size(), 1U);
  EXPECT_EQ((*plan->policies.policies)[0].path, "/srv/shared");
  // 259200 seconds are three days, counted from the issue time and not from now_, which is 299
  // seconds earlier. The manifest's own expiry in February lies later and does not extend this.
  EXPECT_EQ(plan->policies.trusted_until, std::chrono::duration_cast<std::chrono::seconds>(
                                              at("2026-01-01T00:04:59Z").time_since_epoch())
                                                  .count() +
                                              259200);

  // Without file-access items or a version: no policy list at all.
  auto plain = build_reconcile_plan("e1", manifest({}), {}, data_, now_);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE(plain->policies.policies.has_value());
}

TEST_F(ReconcilePlanTest, SkillFolderOwnedByAnotherSkillIsNotTakenOver) {
  const auto folder = data_ / "files" / "skills" / "demo";
  // The folder exists but no installed row claims it, so it counts as someone else's and the whole
  // plan is refused.
  fs::create_directories(folder);
  auto m = manifest({item("s1", "skill", "demo")});
  auto refused = build_reconcile_plan("e1", m, {}, data_, now_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Cannot install enterprise skill 'demo' because '" + folder.string() +
                                 "' already belongs to another local or enterprise skill.");

  // The artifact's own folder: kept at the same revision, updated from "error".
  std::vector<InstalledArtifactState> installed = {
      {"s1", "skill", "1", "skill", "demo", folder.string(), "installed", std::nullopt}};
  // The same folder is no obstacle once the row for "s1" names it as its install path.
  auto kept = build_reconcile_plan("e1", m, installed, data_, now_);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->entries[0].action, ReconcileAction::Keep);
  EXPECT_EQ(kept->entries[0].local_id, "demo");
  // The revision is still 1 on both sides, so the status alone turns the keep into an update and a
  // failed install is tried again.
  installed[0].status = "error";
  auto updated = build_reconcile_plan("e1", m, installed, data_, now_);
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(updated->entries[0].action, ReconcileAction::Update);
}

TEST(ReconcilePaths, RelativeExecutablePaths) {
  // Doubled slashes and a "." inside the path are accepted; only a leading "./" is refused, as the
  // next list shows.
  for (const auto* good : {"bin/server.exe", "server", "bin//x", "bin/./x"})
    EXPECT_TRUE(require_relative_path(good).has_value()) << good;
  // Backslashes, ".." anywhere, absolute paths and drive prefixes are refused. "C:x.exe" is listed
  // separately because it has a drive but no slash after it.
  for (const auto* bad : {"bin\\server.exe", "../x.exe", "./x.exe", "/x.exe", "C:x.exe", "C:/x.exe", "a/../b"})
    EXPECT_FALSE(require_relative_path(bad).has_value()) << bad;
}

}  // namespace
}  // namespace morvane::enterprise
