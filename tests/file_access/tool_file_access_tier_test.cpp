/*
 * Checks how a tool call is mapped to the access tier it needs for one path. The tool name and its
 * JSON arguments say which paths the call touches and how; the asked path is matched against them,
 * and a path that matches none gets the tool's default tier. Paths are compared through the key
 * tested at the end.
 */
#include "file_access/tool_file_access_tier.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace morvane::file_access::testing::tool_file_access_tier_test {
namespace {

using T = FileAccessTier;
using nlohmann::json;

struct TierCase {
  const char* name;
  const char* tool;
  json arguments;
  // The path whose tier is wanted; it may be a touched path, a folder above one, or unrelated to
  // the call.
  const char* asked;
  T expected;
};

// Deletes one file and adds another in the same folder, so /w and /w/new.txt need different tiers.
const std::string kPatch =
    "*** Begin Patch\n*** Delete File: /w/old.txt\n*** Add File: /w/new.txt\n+hello\n*** End Patch\n";

TEST(ToolFileAccessTier, RequiredTierFollowsThePathArguments) {
  // A folder above several touched paths takes the highest tier among them: "/" covers the Delete
  // of a move source and the Write of its target, so it needs Delete. For a rename the target is
  // built from the parent and newName, here /A/New. The 3 among the archive sources is no string
  // and does not spoil the path beside it. A patch that cannot be parsed still yields the path
  // after "*** Move to:", at Delete.
  const TierCase cases[] = {
      {"move source", "internal.workspace.move_file", {{"path", "/A/x.txt"}, {"destinationPath", "/B/x.txt"}},
       "/A/x.txt", T::Delete},
      {"move target", "internal.workspace.move_file", {{"path", "/A/x.txt"}, {"destinationPath", "/B/x.txt"}}, "/B",
       T::Write},
      {"move above both", "internal.workspace.move_file", {{"path", "/A/x.txt"}, {"destinationPath", "/B/x.txt"}}, "/",
       T::Delete},
      {"rename parent", "internal.workspace.rename_folder", {{"path", "/A/Old"}, {"newName", "New"}}, "/A", T::Delete},
      {"rename sibling", "internal.workspace.rename_folder", {{"path", "/A/Old"}, {"newName", "New"}}, "/A/New",
       T::Write},
      {"archive source", "internal.archives.extract", {{"path", "/In/a.zip"}, {"destinationPath", "/Out"}},
       "/In/a.zip", T::Read},
      {"archive target", "internal.archives.extract", {{"path", "/In/a.zip"}, {"destinationPath", "/Out"}}, "/Out",
       T::Write},
      {"archive default", "internal.archives.extract", {{"path", "/In/a.zip"}, {"destinationPath", "/Out"}},
       "/Other", T::Write},
      {"archive sources", "internal.archives.create", {{"sources", {"/S/a", 3}}, {"destinationPath", "/O/z.zip"}},
       "/S/a", T::Read},
      {"patch folder", "internal.workspace.apply_patch", {{"patch", kPatch}}, "/w", T::Delete},
      {"patch added", "internal.workspace.apply_patch", {{"patch", kPatch}}, "/w/new.txt", T::Write},
      {"patch unparsed move", "internal.workspace.apply_patch", {{"patch", "garbage *** Move to: /x"}}, "/x",
       T::Delete},
      {"ascii case and trailing slash", "internal.workspace.move_file", {{"path", "/A/x.txt"}}, "/a/", T::Delete},
      {"read default", "internal.files.read_file", {{"path", "/r"}}, "/r", T::Read},
      {"write default", "internal.workspace.write_file", {{"path", "/r"}}, "/r", T::Write},
      {"delete default", "internal.workspace.delete_folder", {{"path", "/r"}}, "/r", T::Delete},
      {"create default", "internal.workspace.create_folder", {{"path", "/r"}}, "/r", T::Write},
      {"apply default", "internal.documents.apply", json::object(), "/r", T::Write},
  };
  for (const TierCase& c : cases) {
    EXPECT_EQ(tool_call_required_tier(c.tool, c.arguments, c.asked), c.expected) << c.name;
  }
}

TEST(ToolFileAccessTier, PathKeyFoldsAsciiOnlyAndDropsTrailingSlashes) {
  // Only the ASCII letter is folded; the umlaut keeps its case.
  EXPECT_EQ(tool_path_key("/A/Ä/"), "/a/Ä");
  EXPECT_EQ(tool_path_key("/"), "");
  // Without a patch to look into, the default is Write. The Delete tiers above come from the patch
  // text itself.
  EXPECT_EQ(tool_call_default_tier("internal.workspace.apply_patch", json::object()), T::Write);
}

}  // namespace
}  // namespace morvane::file_access::testing::tool_file_access_tier_test
