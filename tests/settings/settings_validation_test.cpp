/*
 * Checks validate_settings_payload, which turns a save request into a payload or into the text of
 * the first fault it meets. Grant paths are resolved against the file system, so the fixture
 * builds a small real directory tree for the grant tests. These cover the refusals and then the
 * entries that come out of valid grants. The last test needs no files and uncovers the order of
 * the checks by repairing one request step by step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "file_access/policy_path.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/detail/settings_validation.hpp"
#include "settings/detail/settings_checks.hpp"

namespace morvane::settings {
namespace {

using file_access::FileAccessTier;
using ::testing::StartsWith;

// Gives a test its own tree with one folder and one file, the two kinds a grant can name.
class GrantValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    // The process id and a random number keep test runs that happen at the same time out of each
    // other's tree.
    root_ = std::filesystem::temp_directory_path() /
            ("morvane-grant-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    // Creates root_ along with the folder, so this has to come before the file is written.
    std::filesystem::create_directories(root_ / "Folder");
    std::ofstream(root_ / "file.txt") << "x";
  }
  void TearDown() override {
    // With an error_code, a failed cleanup is ignored instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The document tools need valid defaults, because a bad render quality is a fault of its own and
  // would hide the outcome for the grants.
  static SettingsSaveRequest request(std::vector<FileAccessGrantUpsert> grants) {
    SettingsSaveRequest r;
    r.document_tools = default_document_tool_settings();
    r.file_access_grants = std::move(grants);
    return r;
  }

  std::filesystem::path root_;
};

TEST_F(GrantValidationTest, GrantMessages) {
  using namespace std::string_literals;
  const std::string kPolicyPathText = file_access::policy_path_error();
  const std::string folder = (root_ / "Folder").string();
  const std::string file = (root_ / "file.txt").string();
  const std::string missing = (root_ / "missing").string();
  auto grant = [](std::optional<std::string> id, std::string path, std::optional<std::string> kind) {
    return FileAccessGrantUpsert{std::move(id), std::move(path), std::nullopt, std::move(kind), true,
                                 FileAccessTier::Read};
  };
  // The error is compared as a prefix because the "could not be resolved" messages go on after the
  // colon with a reason that is not pinned here.
  struct Case {
    const char* name;
    std::vector<FileAccessGrantUpsert> grants;
    std::string error;  // a prefix; empty: passes
  };
  // The first case has both a reserved id and an empty path, and its message shows that the id is
  // checked first. Blanks around a path are trimmed before it is quoted. "Folder" and "Folder/"
  // resolve to the same directory and so count as duplicates, while "folder" does not exist on a
  // case-sensitive file system and fails to resolve instead. The s suffix on the NUL cases
  // matters: a plain literal would end at the NUL, and the rest would never reach the check.
  const std::vector<Case> cases = {
      {"built-in id even without path", {grant("internal-files", "", std::nullopt)}, kBuiltInGrantReadOnly},
      {"enterprise id", {grant("enterprise-file-access:e:r", folder, std::nullopt)}, kBuiltInGrantReadOnly},
      {"unknown kind", {grant(std::nullopt, folder, "tree")}, kGrantKindInvalid},
      {"blank path", {grant(std::nullopt, "  ", std::nullopt)}, kGrantPathRequired},
      {"unresolvable", {grant(std::nullopt, " " + missing + " ", std::nullopt)},
       "File access path '" + missing + "' could not be resolved: "},
      {"folder that is a file", {grant(std::nullopt, file, "folder")},
       "File access folder '" + file + "' must be an existing folder."},
      {"file that is a folder", {grant(std::nullopt, folder, "file")},
       "File access file '" + folder + "' must be an existing file."},
      {"same folder with trailing slash", {grant(std::nullopt, folder, std::nullopt), grant(std::nullopt, folder + "/", "FOLDER")},
       "File access folder '" + folder + "' is duplicated in the save payload"},
      {"case differs: two folders on this system",
       {grant(std::nullopt, folder, std::nullopt), grant(std::nullopt, (root_ / "folder").string(), std::nullopt)},
       "File access path '" + (root_ / "folder").string() + "' could not be resolved: "},
      {"kind in capitals with blanks", {grant(std::nullopt, folder, " Folder ")}, ""},
      // Cut at the NUL, these would grant the folder before it or the file itself.
      {"NUL inside a folder path", {grant(std::nullopt, folder + "\0/home/secret"s, std::nullopt)}, kPolicyPathText},
      {"NUL after a file name", {grant(std::nullopt, file + "\0.txt"s, "file")}, kPolicyPathText},
      {"line feed inside", {grant(std::nullopt, folder + "\nx", std::nullopt)}, kPolicyPathText},
      {"escape inside", {grant(std::nullopt, folder + "\x1b", std::nullopt)}, kPolicyPathText},
      {"C1 control inside", {grant(std::nullopt, folder + "\xC2\x9b", std::nullopt)}, kPolicyPathText},
      {"second grant of the payload", {grant(std::nullopt, file, "file"), grant(std::nullopt, folder + "\x7f", std::nullopt)},
       kPolicyPathText},
  };
  for (const auto& c : cases) {
    auto result = validate_settings_payload(request(c.grants));
    // Passing cases need their own branch, since an empty prefix would match any message.
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      // Has to be an ASSERT, because calling error() on a result that holds a value is undefined.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_THAT(result.error(), StartsWith(c.error)) << c.name;
    }
  }
}

TEST_F(GrantValidationTest, EntriesCarryResolvedPathsAndFileGrantsAreNeverRecursive) {
  // The grant goes through a link, so a path stored as given would differ from the resolved one.
  std::filesystem::create_directory_symlink(root_ / "Folder", root_ / "link");
  // The id loses its blanks, the missing kind is found to be "folder", and the display path
  // "/elsewhere" is replaced by the resolved path. The file grant asks for recursive and must come
  // back without it.
  auto result = validate_settings_payload(request(
      {{std::string(" g-1 "), (root_ / "link").string(), std::string("/elsewhere"), std::nullopt, false,
        FileAccessTier::Delete},
       {std::nullopt, (root_ / "file.txt").string(), std::nullopt, std::string("file"), true, FileAccessTier::Write}}));
  ASSERT_TRUE(result) << result.error();
  const auto& grants = result->payload.file_access_grants;
  ASSERT_EQ(grants.size(), 2u);
  // Resolved here as well, because the temporary directory may itself lie behind a link.
  const std::string resolved = std::filesystem::canonical(root_ / "Folder").string();
  EXPECT_EQ(grants[0], (FileAccessGrantEntry{resolved, resolved, "folder", std::string("g-1"), false,
                                             FileAccessTier::Delete}));
  EXPECT_EQ(grants[1].kind, "file");
  EXPECT_FALSE(grants[1].recursive);
}

TEST(SettingsValidation, FirstFaultInStepOrderAndActiveEndpointDropped) {
  // Starts with three faults at once: an output budget of 0, two equal endpoint ids and an unknown
  // render quality. Repairing them one by one brings up the next message. The ids " ep-1" and
  // "ep-1 " are equal only after trimming.
  SettingsSaveRequest r;
  r.document_tools = default_document_tool_settings();
  r.document_tools.render_quality = "ultra";
  model::ModelEndpointUpsert a;
  a.id = " ep-1";
  a.name = "A";
  a.provider = "openai";
  model::ModelEndpointUpsert b = a;
  b.id = "ep-1 ";
  b.name = "B";
  r.model_endpoints = {a, b};
  r.tool_policy.model_budget.output_tokens = 0;

  auto budget_first = validate_settings_payload(r);
  ASSERT_FALSE(budget_first);
  EXPECT_EQ(budget_first.error(), model::budget_room_error);

  r.tool_policy.model_budget.output_tokens = 8000;
  auto duplicate = validate_settings_payload(r);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "Model endpoint 'ep-1' is duplicated in the save payload");

  // Without an id the second endpoint counts as new. Its copy makes two new endpoints with the
  // same name, which is not a duplicate.
  r.model_endpoints[1].id.reset();
  r.model_endpoints.push_back(r.model_endpoints[1]);
  auto quality = validate_settings_payload(r);
  ASSERT_FALSE(quality);
  EXPECT_EQ(quality.error(), kRenderQualityInvalid);

  r.document_tools.render_quality = "standard";
  // An unknown active endpoint is not a fault. The request passes and the payload simply has no
  // active endpoint.
  r.active_model_endpoint_id = "ep-unknown";
  auto fine = validate_settings_payload(r);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_FALSE(fine->payload.active_model_endpoint_id.has_value());
  // There is one key change per endpoint, in payload order. A new endpoint has no id yet, so its
  // position is what ties the key to it.
  ASSERT_EQ(fine->key_changes.size(), 3u);
  EXPECT_EQ(fine->key_changes[2].position, 2u);
  EXPECT_FALSE(fine->key_changes[2].endpoint_id.has_value());
}

}  // namespace
}  // namespace morvane::settings
