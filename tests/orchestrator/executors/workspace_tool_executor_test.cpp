/*
 * Checks the workspace file tools on their two kinds of target: managed paths, stored per
 * conversation under the service's files root, and absolute local paths, which need an approved
 * folder. The path picks the route, and the tool name is judged after that. Managed writes also
 * add to the run's list of pending attachments, which the tests read back from session_state. The
 * last test covers the parser for replacement lists on its own.
 */
#include "orchestrator/executors/workspace_tool_executor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "workspace/workspace_service_fixture.hpp"

namespace morvane::orchestrator {
namespace {

namespace fs = std::filesystem;

class WorkspaceToolExecutorTest : public workspace::testing::WorkspaceServiceTest {
 protected:
  void SetUp() override {
    WorkspaceServiceTest::SetUp();
    run_.run_id = "run-1";
    run_.conversation_id = "c-1";
    run_.workspace_access = service_;
    local_ = root_ / "local";
    fs::create_directories(local_);
    // The grant covers local_ only, so its parent root_ stays outside every approved folder; the
    // patch test relies on this for its refusal.
    grant(local_.string(), "folder", file_access::FileAccessTier::Delete);
  }

  std::expected<nlohmann::json, std::string> call(const std::string& tool, nlohmann::json arguments) {
    return run_workspace_tool(run_, context_, "internal.workspace." + tool, arguments, {});
  }

  // Binary mode keeps line endings as stored. A file that cannot be opened yields an empty string,
  // just like an empty file.
  static std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Where a relative path lands for this run: notes.md in conversation c-1 becomes
  // workspace/c-1/notes.md under the files root.
  fs::path thread_file(const std::string& name) const { return service_.files_root / "workspace" / "c-1" / name; }

  OrchestratorRun run_;
  fs::path local_;
};

TEST_F(WorkspaceToolExecutorTest, WriteFileStoresTheContentVerbatimInBothPlaces) {
  // The leading spaces and the final newline would be lost if the content were trimmed like other
  // text arguments, so the bytes on disk are compared.
  auto managed = call("write_file", {{"path", "notes.md"}, {"content", "  a\n"}});
  ASSERT_TRUE(managed.has_value()) << managed.error();
  EXPECT_EQ(bytes_of(thread_file("notes.md")), "  a\n");
  // The managed write leaves one attachment waiting in the run's state.
  EXPECT_EQ(run_.session_state.pending_workspace_attachments.size(), 1u);

  const auto local = (local_ / "notes.md").string();
  auto written = call("write_file", {{"path", local}, {"content", "  a\n"}});
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(bytes_of(local), "  a\n");

  // create_file keeps whitespace too and may be empty; write_file needs a string.
  ASSERT_TRUE(call("create_file", {{"path", "empty.txt"}}).has_value());
  EXPECT_EQ(bytes_of(thread_file("empty.txt")), "");
  EXPECT_EQ(call("write_file", {{"path", "x.txt"}, {"content", 3}}).error(), "Argument 'content' is required.");
}

TEST_F(WorkspaceToolExecutorTest, RoutingAndArgumentErrors) {
  const auto local = (local_ / "a.txt").string();
  struct Case {
    std::string tool;
    nlohmann::json arguments;
    std::string error;
  };
  // The same unknown tool gets two different errors, depending on whether its path is local or
  // managed. patch_file without a path or replacements complains about the replacements first. In
  // the next two rows the braces build an object and not an array, which is why the list is called
  // invalid.
  const Case cases[] = {
      {"frobnicate", {{"path", local}}, "Unsupported workspace tool 'internal.workspace.frobnicate'."},
      {"frobnicate", {{"path", "docs/a.txt"}},
       "Managed workspace path 'docs/a.txt' is not yet supported by this operation."},
      {"patch_file", {{"expectedSha256", "x"}}, "internal.workspace.patch_file requires replacements."},
      {"patch_file", {{"path", local}, {"replacements", {{"oldText", "a"}}}, {"expectedSha256", "x"}},
       "Invalid replacements: "},
      {"patch_file", {{"path", local}, {"replacements", nlohmann::json::object()}, {"expectedSha256", "x"}},
       "Invalid replacements: "},
      {"patch_file", {{"path", local}, {"replacements", nlohmann::json::array()}, {"expectedSha256", ""}},
       "Argument 'expectedSha256' is required."},
      {"rename_file", {{"path", local}}, "Argument 'newName' is required."},
  };
  for (const auto& c : cases) {
    auto result = call(c.tool, c.arguments);
    ASSERT_FALSE(result.has_value()) << c.tool << " " << c.arguments.dump();
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
  }
  run_.workspace_access.reset();
  // With no workspace, a managed path fails the same way for a known and an unknown tool, so the
  // workspace is checked before the tool name.
  for (const auto& tool : {"write_file", "frobnicate"}) {
    EXPECT_EQ(call(tool, {{"path", "/threads/current/a.txt"}, {"content", "x"}}).error(),
              "Workspace tools are unavailable in this run.");
  }
  // A patch needs the workspace even when its only file is local, unlike create_file on that same
  // path below.
  EXPECT_EQ(call("apply_patch", {{"patch", "*** Begin Patch\n*** Add File: " + local + "\n+x\n*** End Patch"}}).error(),
            "Workspace tools are unavailable in this run.");
  // Local paths still work without a workspace.
  ASSERT_TRUE(call("create_file", {{"path", local}, {"content", " x "}}).has_value());
  EXPECT_EQ(bytes_of(local), " x ");
}

TEST_F(WorkspaceToolExecutorTest, ApplyPatchReportsOnlyTheCurrentConversationsFiles) {
  const auto local = (local_ / "b.txt").string();
  // One patch writes to three places: the current conversation, conversation c-2 through its
  // /threads path, and an approved local folder. All three files are written, but only
  // notes/new.md is reported and left pending.
  auto patched = call("apply_patch", {{"patch", "*** Begin Patch\n*** Add File: notes/new.md\n+hello\n"
                                                "*** Add File: /threads/c-2/other.md\n+there\n"
                                                "*** Add File: " + local + "\n+local\n*** End Patch"}});
  ASSERT_TRUE(patched.has_value()) << patched.error();
  ASSERT_EQ((*patched)["attachments"].size(), 1u);
  EXPECT_EQ((*patched)["attachments"][0]["logicalPath"], "notes/new.md");
  EXPECT_EQ(run_.session_state.pending_workspace_attachments.size(), 1u);
  EXPECT_TRUE(fs::exists(service_.files_root / "workspace" / "c-2" / "other.md"));
  EXPECT_EQ(bytes_of(local), "local\n");

  // A local path outside every approved folder fails before anything is written.
  auto refused = call("apply_patch", {{"patch", "*** Begin Patch\n*** Add File: later.md\n+x\n*** Add File: " +
                                                    (root_ / "elsewhere.txt").string() + "\n+y\n*** End Patch"}});
  ASSERT_FALSE(refused.has_value());
  // later.md comes first in the patch and is valid by itself, so its absence shows that every
  // target is checked before the first write.
  EXPECT_FALSE(fs::exists(thread_file("later.md")));
}

TEST(CodeReplacementRecord, ReadsObjectsAndPositionalFormsWithReplaceAllDefaulted) {
  // An entry may be an object, where unknown keys such as "extra" are ignored, or an array in the
  // order old text, new text and an optional replace-all flag.
  auto read = parse_code_replacements(nlohmann::json::parse(
      R"([{"oldText":"a","newText":"b","extra":1},["c","d"],["e","f",true]])"));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_FALSE((*read)[0].replace_all);
  EXPECT_EQ((*read)[1].old_text, "c");
  EXPECT_TRUE((*read)[2].replace_all);
  // The refused forms are an object without newText, a null replaceAll and a top level that is not
  // an array. Leaving replaceAll out means false, but an explicit null does not.
  for (const char* bad : {R"([{"oldText":"a"}])", R"([{"oldText":"a","newText":"b","replaceAll":null}])", R"({})"}) {
    auto refused = parse_code_replacements(nlohmann::json::parse(bad));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().starts_with("Invalid replacements: ")) << refused.error();
  }
}

}  // namespace
}  // namespace morvane::orchestrator
