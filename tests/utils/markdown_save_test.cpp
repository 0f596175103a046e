/*
 * Tests the steps of saving a Markdown file in place: accepting the name, taking an exclusive
 * lock, rewriting the contents through an open descriptor, and wording the errors a user sees. The
 * name and wording checks need no file. The others use a fixture that gives each test its own
 * ten-byte file.
 */
#include "utils/markdown_save.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "utils/system_error_text.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

TEST(RequireMarkdownExtension, AcceptsOnlyMdAndMarkdownInAnyAsciiCase) {
  // Only the last extension counts, and a name that is nothing but ".md" has none. "notes.md/" is
  // accepted although std::filesystem sees an empty file name after the slash, so the function
  // must look past it. The literal with \xFF is split because the following d would otherwise be
  // read as part of the hex escape.
  const std::pair<std::string, bool> cases[] = {
      {"Notes.MD", true},
      {"a.Markdown", true},
      {"notes.md", true},
      {"/threads/t1/dir.d/plan.mD", true},
      {"archive.tar.md", true},
      {"..md", true},
      {".hidden.md", true},
      {"notes.md/", true},
      {"notes.txt", false},
      {"README", false},
      {".md", false},
      {"dir/.md", false},
      {"notes.md.bak", false},
      {"notes.", false},
      {"dir.md/notes", false},
      {"notes.mdx", false},
      {"..", false},
      {"", false},
      {"notes.m\xFF" "d", false},
      {"notes.\xEF\xBD\x8D\xEF\xBD\x84", false},  // full-width "md"
  };
  for (const auto& [name, accepted] : cases) {
    const auto result = require_markdown_extension(fs::path(name));
    EXPECT_EQ(result.has_value(), accepted) << name;
    if (!result) {
      EXPECT_EQ(result.error(), "Only Markdown workspace files can be edited.");
    }
  }
}

TEST(MarkdownSaveErrors, CarryTheSystemDescription) {
  EXPECT_EQ(cannot_save_file_error(system_error_text(EACCES)),
            "Cannot save this file; it may be in use: Permission denied");
  // Only a lock held elsewhere gets the "would block" wording; other codes share the I/O error
  // text.
  const std::pair<int, std::string> locks[] = {
      {EWOULDBLOCK,
       "This file is being edited: lock acquisition failed because the operation would block"},
      {EBADF, "This file is being edited: lock acquisition failed due to I/O error"},
      {ENOLCK, "This file is being edited: lock acquisition failed due to I/O error"},
  };
  for (const auto& [code, text] : locks)
    EXPECT_EQ(file_being_edited_error(std::error_code(code, std::system_category())), text);
}

class MarkdownSaveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("morvane-markdown-save-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = dir_ / "notes.md";
    // The temporary stream closes at the end of this statement, so the ten bytes are in the file
    // before a test opens it.
    std::ofstream(path_) << "0123456789";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(MarkdownSaveFile, ShorterRewriteLeavesNoTail) {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Leave the position at the end to show the rewrite starts from the front.
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), 10);
  // Without cutting the file to its new length, "abc" over ten digits would leave "abc3456789".
  EXPECT_TRUE(rewrite_file_contents(fd, "abc").has_value());
  EXPECT_EQ(contents(), "abc");
  EXPECT_TRUE(rewrite_file_contents(fd, "a longer text").has_value());
  EXPECT_EQ(contents(), "a longer text");
  EXPECT_TRUE(rewrite_file_contents(fd, "").has_value());
  EXPECT_EQ(contents(), "");
  ::close(fd);
}

TEST_F(MarkdownSaveFile, FirstFailingStepEndsTheRewrite) {
  const auto bad = rewrite_file_contents(-1, "abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::errc::bad_file_descriptor);

  const int read_only = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  // On Linux a write to a read-only descriptor gives EBADF where ftruncate gives EINVAL, so the
  // expected code fits a write tried before any truncation.
  const auto refused = rewrite_file_contents(read_only, "abc");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::bad_file_descriptor);
  ::close(read_only);
  EXPECT_EQ(contents(), "0123456789");
}

TEST_F(MarkdownSaveFile, SecondHolderOfTheLockIsToldTheFileIsBeingEdited) {
  const int first = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  // A second open gives a separate open file, so the lock must belong to that and not to the
  // process; a classic fcntl record lock would let this descriptor through.
  const int second = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(try_lock_exclusive(first).has_value());
  const auto busy = try_lock_exclusive(second);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(),
            "This file is being edited: lock acquisition failed because the operation would block");
  ::close(first);
  // Closing the first descriptor released its lock, so the same call now succeeds.
  EXPECT_TRUE(try_lock_exclusive(second).has_value());
  ::close(second);

  const auto closed = try_lock_exclusive(-1);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "This file is being edited: lock acquisition failed due to I/O error");
}

}  // namespace
}  // namespace morvane
