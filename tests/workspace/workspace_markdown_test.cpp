/*
 * Checks reading and saving of Markdown files in a conversation folder. A read returns the content
 * with a version, which is the SHA-256 of the bytes in hex, and a save must hand back the version
 * it started from. The save is refused when the file has changed since, when another holder has it
 * locked, or when size, encoding, name or path break the rules. After several refusals the tests
 * read the file from disk to show that it kept its bytes.
 */
#include "workspace/workspace_markdown.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "utils/sha256.hpp"
#include "workspace_service_fixture.hpp"

namespace morvane::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceMarkdownTest : public testing::WorkspaceServiceTest {
 protected:
  void SetUp() override {
    // The base SetUp must come first, because it fills service_, from which the folder is derived.
    WorkspaceServiceTest::SetUp();
    folder = service_.files_root / "workspace" / "c1";
    fs::create_directories(folder);
  }

  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the next call reads them. Binary mode keeps them unchanged.
  void put(const std::string& name, const std::string& bytes) { std::ofstream(folder / name, std::ios::binary) << bytes; }

  std::string on_disk(const std::string& name) {
    std::ifstream in(folder / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder;
};

TEST_F(WorkspaceMarkdownTest, SizeLimitAndEncoding) {
  // The limit is inclusive: exactly kMarkdownMaxBytes bytes can be read and saved, one byte more
  // is refused.
  const std::string at_limit(kMarkdownMaxBytes, 'a');
  put("full.md", at_limit);
  put("over.md", at_limit + "a");
  put("bad.md", "\xff\xfe");
  put("empty.MARKDOWN", "");

  auto full = read_workspace_markdown_file(service_, "c1", "full.md");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, sha256_hex(at_limit));
  EXPECT_TRUE(save_workspace_markdown_file(service_, "c1", "full.md", at_limit, full->version));

  EXPECT_EQ(read_workspace_markdown_file(service_, "c1", "over.md").error(), kMarkdownFileTooLarge);
  // The new content is small and the version is wrong, yet the size of the file on disk decides
  // the error.
  EXPECT_EQ(save_workspace_markdown_file(service_, "c1", "over.md", "x", "v").error(), kMarkdownFileTooLarge);
  EXPECT_EQ(read_workspace_markdown_file(service_, "c1", "bad.md").error(), kMarkdownNotUtf8);
  // The version is the true hash of the bytes on disk, so the refusal can come from the encoding
  // check alone and not from a version mismatch.
  EXPECT_EQ(save_workspace_markdown_file(service_, "c1", "bad.md", "x", sha256_hex("\xff\xfe")).error(),
            kMarkdownNotUtf8);
  EXPECT_EQ(on_disk("bad.md"), "\xff\xfe");
  EXPECT_EQ(save_workspace_markdown_file(service_, "c1", "missing.md", at_limit + "a", "v").error(),
            kMarkdownContentTooLarge)
      << "checked before the path";

  // The extension is matched without regard to case.
  auto empty = read_workspace_markdown_file(service_, "c1", "empty.MARKDOWN");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->version, sha256_hex(""));
}

TEST_F(WorkspaceMarkdownTest, PathsAndExtensions) {
  // The files with refused names exist on disk, so their errors come from the name and not from a
  // failed lookup. Path text is not trimmed: "a.txt.md " is refused although "a.txt.md" exists.
  for (const char* name : {"a.md.txt", ".md", "notes.txt"}) put(name, "x");
  put("a.txt.md", "x");
  const std::pair<std::string, std::string> cases[] = {
      {"a.md.txt", "Only Markdown workspace files can be edited."},
      {".md", "Only Markdown workspace files can be edited."},
      {"/a.txt.md", kRelativeWorkspacePathRequired},
      {"a.txt.md ", kRelativeWorkspacePathRequired},
      {"", "Invalid workspace path."},
      {"nope.md", "The workspace file was not found."},
  };
  for (const auto& [path, error] : cases) {
    auto read = read_workspace_markdown_file(service_, "c1", path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), error) << path;
  }
  EXPECT_TRUE(read_workspace_markdown_file(service_, "c1", "a.txt.md"));
  EXPECT_EQ(read_workspace_markdown_file(service_, "c2", "a.txt.md").error(), kWorkspaceMissing);
}

TEST_F(WorkspaceMarkdownTest, SavesCheckTheVersionUnderTheLock) {
  put("doc.md", "one");
  const std::string first = sha256_hex("one");
  auto upper = first;
  // The cast is needed because toupper has undefined behaviour for negative char values. The
  // upper-case hash names the same digest but is refused, so versions are compared as exact text.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(save_workspace_markdown_file(service_, "c1", "doc.md", "two", upper).error(), kMarkdownChanged);

  // The version depends on the content alone, so saving the same text gives the same version back.
  auto same = save_workspace_markdown_file(service_, "c1", "doc.md", "one", first);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->version, first);

  auto saved = save_workspace_markdown_file(service_, "c1", "doc.md", "a longer second text", first);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(on_disk("doc.md"), "a longer second text");
  auto shorter = save_workspace_markdown_file(service_, "c1", "doc.md", "3", saved->version);
  ASSERT_TRUE(shorter) << shorter.error();
  EXPECT_EQ(on_disk("doc.md"), "3") << "the rest of the longer text is cut";
  // saved->version belongs to the longer text, which the save of "3" has since replaced, so a
  // writer still holding it is refused.
  EXPECT_EQ(save_workspace_markdown_file(service_, "c1", "doc.md", "4", saved->version).error(), kMarkdownChanged);

  // An flock lock belongs to the open file description, so this separate open conflicts with the
  // save even within one process. An exclusive flock does not need write access.
  const int held = ::open((folder / "doc.md").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The version is current, which leaves the lock as the reason to refuse. The result is kept and
  // checked after the close, so a failed assertion does not leave the descriptor open and the file
  // locked.
  auto locked = save_workspace_markdown_file(service_, "c1", "doc.md", "5", shorter->version);
  ::close(held);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "This file is being edited: lock acquisition failed because the operation would block");
  EXPECT_EQ(on_disk("doc.md"), "3");
}

}  // namespace
}  // namespace morvane::workspace
