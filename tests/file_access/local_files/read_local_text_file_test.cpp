/*
 * Checks reading a text file one window at a time, with row and character limits and a cursor for
 * the next window. The TextWindow test feeds strings straight to read_text_window, while the
 * ReadFileTest cases go through read_local_text_file, which also checks grants, refuses links and
 * reads from disk. A shared digest cache may speed up repeated reads but must not change their
 * results. Lines and columns start at 1, and the SHA-256 covers the whole file, not the window.
 */
#include "file_access/local_files/read_local_text_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "file_access/detail/access_decision.hpp"
#include "file_access/local_files/read_digest_cache.hpp"
#include "file_access/file_access_context_fixture.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/pinned_paths.hpp"
#include "utils/sha256.hpp"

namespace morvane::file_access::testing::read_local_text_file_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A failed read is recorded as a test failure and gives a null JSON value, so the caller can go on
// without touching a missing result.
json window(std::string_view text, TextWindowRequest request = {}) {
  auto result = read_text_window(TextWindowSource{"read", "/p", std::nullopt}, text, request);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(json());
}

std::string window_error(std::string_view text, TextWindowRequest request) {
  auto result = read_text_window(TextWindowSource{"read", "/p", std::nullopt}, text, request);
  return result ? std::string("no error") : result.error();
}

// Each row takes width + 1 characters, counting its line feed, and its letter repeats after 26
// rows. rows_of(20, 99) is therefore 2,000 characters long.
std::string rows_of(std::size_t count, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += std::string(width, 'a' + static_cast<char>(i % 26)) + "\n";
  return text;
}

class ReadFileTest : public FileAccessContextTest {};

TEST_F(ReadFileTest, LongLineIsCutAtTheFirstRowLimit) {
  const std::string folder = make_folder("docs");
  const std::string file = make_file("docs/long.txt", std::string(2000, 'x'));
  grant(folder, "folder", FileAccessTier::Read);
  auto result = read_local_text_file(context_, file, {}, TextWindowRequest{});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["content"], std::string(800, 'x'));
  EXPECT_EQ((*result)["truncated"], true);
  EXPECT_EQ((*result)["truncationReason"], "page_limit");
  // The first 800 characters have been returned, so the next window starts at column 801 of the
  // same line.
  EXPECT_EQ((*result)["nextCursor"], (json{{"startLine", 1}, {"startColumn", 801}}));
  EXPECT_EQ((*result)["limits"], (json{{"maxRows", 100}, {"firstRowBreakChars", 800}, {"hardCharLimit", 1000}}));
  EXPECT_EQ((*result)["operation"], "read_file");
  EXPECT_EQ((*result)["path"], file);
  EXPECT_TRUE((*result)["logicalPath"].is_null());
  EXPECT_EQ((*result)["sha256"], sha256_hex(std::string(2000, 'x')));

  auto next = read_local_text_file(context_, file, {}, TextWindowRequest{1, 801, 100});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ((*next)["content"].get<std::string>().size(), 800u);
  // The end column is exclusive: 801 + 800 = 1601.
  EXPECT_EQ((*next)["endColumn"], 1601);
}

TEST_F(ReadFileTest, RefusesUngrantedLinksAndHardLinks) {
  const std::string folder = make_folder("docs");
  const std::string file = make_file("docs/a.txt", "text");
  make_file("plain/b.txt");
  grant(folder, "folder", FileAccessTier::Read);
  EXPECT_EQ(read_local_text_file(context_, at("plain/b.txt"), {}, {}).error(),
            fmt::format(fmt::runtime(kAccessNotApproved), "read", at("plain/b.txt")));

  fs::create_symlink(file, at("docs/link.txt"));
  EXPECT_EQ(read_local_text_file(context_, at("docs/link.txt"), {}, {}).error(),
            fmt::format(fmt::runtime(kReparseOrHardlink), at("docs/link.txt")));
  fs::create_hard_link(file, at("docs/hard.txt"));
  // The read uses the file's first name, not the new one. Once a second name exists, the file is
  // refused under either, because the link count belongs to the file.
  EXPECT_EQ(read_local_text_file(context_, file, {}, {}).error(),
            fmt::format(fmt::runtime(kReparseOrHardlink), file));
  fs::create_directory_symlink(folder, at("docs/sub"));
  // The link is a folder in the middle of the path, and the error names that folder instead of the
  // file below it.
  EXPECT_EQ(read_local_text_file(context_, at("docs/sub/a.txt"), {}, {}).error(),
            fmt::format(fmt::runtime(kReparseOrHardlink), at("docs/sub")));
}

TEST_F(ReadFileTest, NonUtf8AndHugeSparseFiles) {
  const std::string folder = make_folder("docs");
  grant(folder, "folder", FileAccessTier::Read);
  // The explicit length of 6 is needed because the text contains zero bytes, where a plain C
  // string would end.
  const std::string utf16 = make_file("docs/u16.txt", std::string("\xff\xfe" "a\0b\0", 6));
  EXPECT_EQ(read_local_text_file(context_, utf16, {}, {}).error(),
            fmt::format(fmt::runtime(kCouldNotReadText), utf16, kNotUtf8));

  // Streamed in pieces: a character split across two reads stays whole.
  const std::string huge = make_file("docs/huge.txt", "é\n");
  // Grows the file to 96 MiB of zero bytes without writing them. They hold no line feed, so they
  // form one long second row.
  fs::resize_file(huge, 96ull << 20);
  auto result = read_local_text_file(context_, huge, {}, {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["totalRows"], 2);
  // "é" takes two bytes in UTF-8, so three bytes cover it and its line feed.
  EXPECT_EQ((*result)["content"].get<std::string>().substr(0, 3), "é\n");
  EXPECT_EQ((*result)["truncated"], true);
}

TEST_F(ReadFileTest, FileSwappedAfterPinningIsNotRead) {
  const std::string file = make_file("docs/a.txt", "authorized");
  make_file("outside.txt", "secret");
  // The pins are taken while the path is still a regular file. The swap below keeps the name but
  // puts a link there, so opening must compare with what was pinned and not trust the path again.
  auto pins = pin_existing_path({{file, FileAccessTier::Read}});
  ASSERT_TRUE(pins.has_value()) << pins.error();
  fs::remove(file);
  fs::create_symlink(at("outside.txt"), file);
  EXPECT_FALSE(open_pinned_file_read(*pins, file).has_value());
}

TEST_F(ReadFileTest, KnownDigestsGiveTheSameWindowsUntilTheFileChanges) {
  const std::string folder = make_folder("docs");
  grant(folder, "folder", FileAccessTier::Read);
  const std::string file = make_file("docs/rows.txt", rows_of(300, 20) + "last row without a line feed");
  // The copy differs from context_ only in having a digest cache, which allows the same read with
  // and without one to be compared.
  FileAccessContext cached = context_;
  cached.read_digests = std::make_shared<ReadDigestCache>();
  // The windows start at the first line, in mid-row, just before the end and on the last row,
  // which has no line feed.
  const std::vector<TextWindowRequest> windows = {{1, 1, 100}, {150, 3, 10}, {300, 1, 100}, {301, 1, 5}, {1, 1, 1}};
  // By the second pass the cached context has read this file before, so a known digest can be
  // used; the results still have to be equal.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& request : windows) {
      auto plain = read_local_text_file(context_, file, {}, request);
      auto known = read_local_text_file(cached, file, {}, request);
      ASSERT_TRUE(plain && known) << request.start_line;
      EXPECT_EQ(*known, *plain) << "pass " << pass << " line " << request.start_line;
    }
  }
  // 300 full rows and one without a line feed make 301, and a known digest must not hide a start
  // line past them.
  EXPECT_EQ(read_local_text_file(cached, file, {}, {400, 1, 1}).error(), fmt::format(kStartLineBeyond, 400, 301));

  // Same size, other bytes: the digest is taken again.
  { std::ofstream(file, std::ios::binary | std::ios::in) << "Z"; }
  // Opening the file for input as well kept its contents, so just the first byte changed from "a"
  // to "Z". The size is no different, which means that size alone cannot prove a digest current.
  auto changed = read_local_text_file(cached, file, {}, {1, 1, 1});
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ((*changed)["sha256"], sha256_hex(rows_of(300, 20).replace(0, 1, "Z") + "last row without a line feed"));
}

TEST(TextWindow, RowsAndLimits) {
  // An empty text accepts a start line past its end and returns it unchanged, unlike the non-empty
  // text below.
  json empty = window("", TextWindowRequest{5, 1, 100});
  EXPECT_EQ(empty["totalRows"], 0);
  EXPECT_EQ(empty["rowsRead"], 0);
  EXPECT_EQ(empty["startLine"], 5);
  EXPECT_EQ(empty["endLine"], 5);
  EXPECT_EQ(empty["truncated"], false);

  EXPECT_EQ(window_error("a\nb\nc\n", {4, 1, 100}), fmt::format(fmt::runtime(kStartLineBeyond), 4, 3));
  EXPECT_EQ(window("a\nb\nc\n", {3, 1, 100})["content"], "c");
  // Column 6 is one past the five characters of the row, which is allowed and leaves its line feed
  // to be read first. Column 7 is refused.
  EXPECT_EQ(window("abcde\nf", {1, 6, 100})["content"], "\nf");
  EXPECT_EQ(window_error("abcde\nf", {1, 7, 100}), fmt::format(fmt::runtime(kStartColumnBeyond), 7, 1, 5));

  const std::string many = rows_of(150, 3);
  json first = window(many);
  EXPECT_EQ(first["rowsRead"], 100);
  EXPECT_EQ(first["nextCursor"], (json{{"startLine", 101}, {"startColumn", 1}}));
  // The row count is held between 1 and 100, so 0 reads one row and 500 reads a hundred.
  EXPECT_EQ(window(many, {1, 1, 0})["rowsRead"], 1);
  EXPECT_EQ(window(many, {1, 1, 500})["rowsRead"], 100);

  json wide = window(rows_of(20, 99));
  EXPECT_EQ(wide["charsRead"], 1000);
  EXPECT_EQ(wide["rowsRead"], 11);
  EXPECT_EQ(wide["endLine"], 11);
  EXPECT_EQ(wide["endColumn"], 1);
  EXPECT_EQ(wide["nextCursor"], (json{{"startLine", 11}, {"startColumn", 1}}));

  // Ten whole rows that end the text exactly at the limit are not truncated.
  EXPECT_EQ(window(rows_of(10, 99).substr(0, 999))["truncated"], false);

  // Both line endings give the same content and rows, but the digest is taken from the raw bytes
  // and therefore differs.
  json lf = window("one\ntwo\n");
  json crlf = window("one\r\ntwo\r\n");
  EXPECT_EQ(lf["content"], crlf["content"]);
  EXPECT_EQ(lf["totalRows"], crlf["totalRows"]);
  EXPECT_NE(lf["sha256"], crlf["sha256"]);
  // A carriage return without a line feed is ordinary text and does not end a row.
  EXPECT_EQ(window("a\rb")["content"], "a\rb");
  EXPECT_EQ(window("\n")["totalRows"], 1);
  // Columns count characters, not bytes: each "ä" is two bytes long, and column 3 still starts at
  // the third letter.
  EXPECT_EQ(window("ääää", {1, 3, 1})["content"], "ää");
}

}  // namespace
}  // namespace morvane::file_access::testing::read_local_text_file_test
