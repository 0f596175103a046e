/*
 * Covers writing, patching, reading and generating files by logical path, along with the JSON
 * result and the attachment draft each write may return. A logical path such as
 * /threads/c-1/notes.md is resolved with the run's ids to a storage path below files_root, here
 * workspace/c-1/notes.md. Writes and patches guard against lost updates by comparing the caller's
 * digest with the file's current content. Files in a thread get a reference and a draft, while the
 * ones written under skills and processes get neither.
 */
#include "workspace/workspace_file_content.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "workspace/workspace_service_fixture.hpp"
#include "utils/sha256.hpp"
#include "workspace/generated_file.hpp"

namespace morvane::workspace {
namespace {

namespace fs = std::filesystem;

std::string ascii_upper_for_test(std::string text) {
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class WorkspaceFileContentTest : public testing::WorkspaceServiceTest {
 protected:

  // Takes the storage path, not the logical one, so the tests also check where a file ended up. A
  // missing file reads as empty.
  std::string bytes_at(const std::string& storage_path) {
    std::ifstream in(service_.files_root / storage_path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  const WorkspaceRunIds run_{"c-1", "p-1"};
};

TEST_F(WorkspaceFileContentTest, WriteCreatesThenOverwritesWithDrafts) {
  // The digest "ignored" matches nothing, yet the write succeeds: with no file present there is no
  // earlier content to compare it with. The last two flags allow creating parent folders and
  // overwriting.
  auto first = write_workspace_file(service_, run_, "notes.md", "one", "ignored", true, true);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->result["operation"], "created_file");
  EXPECT_EQ(first->result["root"], "thread");
  EXPECT_EQ(first->result["logicalPath"], "/threads/c-1/notes.md");
  EXPECT_EQ(first->result["mimeType"], "text/markdown");
  EXPECT_EQ(first->result["previousSha256"], nullptr);
  EXPECT_EQ(first->result["sha256"], sha256_hex("one"));
  EXPECT_TRUE(first->result["referenceUrl"].get<std::string>().starts_with("morvane-file://c-1/att-"));
  ASSERT_TRUE(first->draft.has_value());
  EXPECT_EQ(first->draft->relative_path, "workspace/c-1/notes.md");
  EXPECT_EQ(first->draft->source_kind, "workspace_thread");
  EXPECT_EQ(first->draft->media_kind, "text");

  auto stale = write_workspace_file(service_, run_, "notes.md", "two", "00", true, true);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "File changed before write. expectedSha256=00, actualSha256=" + sha256_hex("one") + ".");

  // A digest is accepted with spaces around it and in upper case, as both are evened out before
  // the comparison.
  const std::string upper = " " + ascii_upper_for_test(sha256_hex("one")) + " ";
  // The name "current" stands for the run's own conversation, so this reaches the same file as the
  // plain "notes.md" above.
  auto second = write_workspace_file(service_, run_, "/threads/current/notes.md", "two", upper, true, true);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->result["operation"], "wrote_file");
  EXPECT_EQ(second->result["previousSha256"], first->result["sha256"]);
  EXPECT_EQ(bytes_at("workspace/c-1/notes.md"), "two");

  // Without permission to overwrite, an existing file is an error, even when no digest is given.
  auto create = write_workspace_file(service_, run_, "notes.md", "x", std::nullopt, true, false);
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error(), "Workspace file '/threads/c-1/notes.md' already exists.");

  auto skill = write_workspace_file(service_, run_, "/skills/s-1/a.rs", "fn", std::nullopt, true, true);
  ASSERT_TRUE(skill.has_value()) << skill.error();
  EXPECT_EQ(skill->result["root"], "skills");
  EXPECT_EQ(skill->result["mimeType"], "text/plain");
  EXPECT_EQ(skill->result["referenceUrl"], nullptr);
  EXPECT_FALSE(skill->draft.has_value());

  // With creation of parent folders switched off, the write fails and does not leave part of the
  // folder chain behind.
  EXPECT_FALSE(write_workspace_file(service_, run_, "deep/x/a.txt", "x", std::nullopt, false, true).has_value());
  EXPECT_FALSE(fs::exists(service_.files_root / "workspace/c-1/deep"));
}

TEST_F(WorkspaceFileContentTest, PatchAndReadByLogicalPath) {
  ASSERT_TRUE(write_workspace_file(service_, run_, "a.txt", "aaa", std::nullopt, true, true).has_value());
  const std::string digest = sha256_hex("aaa");
  // The text occurs three times and replaceAll is false, so the patch is refused as ambiguous.
  // Nothing is written, which is why the same digest still fits the next call.
  auto once = patch_workspace_file(service_, run_, "a.txt", digest, {{"a", "b", false}});
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error(), "Patch oldText must match exactly once when replaceAll=false; found 3.");
  EXPECT_EQ(bytes_at("workspace/c-1/a.txt"), "aaa");

  // Edits run in order, each on the result of the one before. Replacing every a turns "aaa" into
  // "bbb" with three replacements; then "bb" matches once without overlap and gives "cb". That
  // makes four replacements and two bytes.
  auto all = patch_workspace_file(service_, run_, "a.txt", digest, {{"a", "b", true}, {"bb", "c", false}});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->at("operation"), "patched_file");
  EXPECT_EQ(all->at("replacementCount"), 4);
  EXPECT_EQ(all->at("bytesAfter"), 2);
  EXPECT_EQ(bytes_at("workspace/c-1/a.txt"), "cb");

  EXPECT_EQ(patch_workspace_file(service_, run_, "none.txt", digest, {}).error(),
            "Workspace file '/threads/c-1/none.txt' was not found.");

  auto window = read_workspace_text_file(service_, run_, "a.txt", {});
  ASSERT_TRUE(window.has_value()) << window.error();
  EXPECT_EQ(window->at("logicalPath"), "/threads/c-1/a.txt");
  // With no conversation id in the run, a relative path has no folder to start from.
  EXPECT_EQ(read_workspace_text_file(service_, {}, "a.txt", {}).error(), kRelativeNeedsThread);
}

TEST_F(WorkspaceFileContentTest, GeneratedFilesHaveALimitAndNeverOverwrite) {
  const std::string too_big(kGeneratedFileMaxBytes + 1, 'x');
  // The size is checked before the path is judged, so the error speaks of the limit and not of the
  // name "~bad".
  auto refused = store_generated_file(service_, run_, "~bad", too_big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Generated file exceeds the 100 MB managed-file limit.");

  // The extension is matched without regard to case, but the name keeps its capitals. The "out"
  // folder is created without being asked for, since this call has no flag for it.
  auto stored = store_generated_file(service_, run_, "out/report.PDF", "%PDF");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->result["operation"], "created_binary_file");
  EXPECT_EQ(stored->result["mimeType"], "application/pdf");
  EXPECT_FALSE(stored->result.contains("root"));
  EXPECT_TRUE(stored->result["referenceUrl"].get<std::string>().starts_with("morvane-file://c-1/att-"));

  // There is no overwrite option either: a second file of the same name is refused and the first
  // keeps its bytes.
  auto again = store_generated_file(service_, run_, "out/report.PDF", "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Workspace file '/threads/c-1/out/report.PDF' already exists.");
  EXPECT_EQ(bytes_at("workspace/c-1/out/report.PDF"), "%PDF");

  auto process = store_generated_file(service_, run_, "/processes/current/notes.txt", "n");
  ASSERT_TRUE(process.has_value()) << process.error();
  // Even a .txt name gets the general binary type here, unlike in write_workspace_file, which
  // types files by their text extension.
  EXPECT_EQ(process->result["mimeType"], "application/octet-stream");
  EXPECT_EQ(process->result["referenceUrl"], nullptr);
  EXPECT_FALSE(process->draft.has_value());
}

}  // namespace
}  // namespace morvane::workspace
