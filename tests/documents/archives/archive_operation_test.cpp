/*
 * Runs the archive tools end to end on real files: listing, extracting and creating, with their
 * argument checks, limits and refusals. Most tests pass JSON arguments through
 * run_archive_operation under a write grant for one folder, then look at the answer and at what is
 * on disk. Places beside that folder serve as targets that must stay out of reach. The last test
 * also calls the source collection directly, to change files while it is working.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/archives/archive_fixtures.hpp"
#include "documents/archives/archive_operation.hpp"
#include "documents/archives/archive_sources.hpp"
#include "file_access/file_access_context_fixture.hpp"

namespace morvane::documents::archive_operation_test {
namespace {

using nlohmann::json;
using namespace morvane::documents::testing;
using file_access::FileAccessTier;

class ArchiveOperationTest : public file_access::testing::FileAccessContextTest {
 protected:
  void SetUp() override {
    FileAccessContextTest::SetUp();
    // The grant covers root_ alone; the tests use other places under folder_ as locations without
    // a grant.
    grants_ = {{root_.string(), "folder", FileAccessTier::Write}};
  }

  std::expected<json, std::string> call(std::string_view tool, const json& arguments, bool enabled = true) {
    return run_archive_operation(context_, grants_, enabled, tool, arguments);
  }
  // An unexpected success becomes a text too, so it fails the comparison and shows the result in
  // the message.
  std::string error_of(std::string_view tool, const json& arguments) {
    auto result = call(tool, arguments);
    return result ? "no error: " + result->dump() : result.error();
  }
  // symlink_status does not follow links, so a dangling link left at the path still counts as
  // something there.
  bool nothing_at(const std::string& path) const { return !std::filesystem::exists(std::filesystem::symlink_status(path)); }

  std::vector<file_access::TemporaryFileAccessGrant> grants_;
};

TEST_F(ArchiveOperationTest, ListingPagesAndArgumentsAreCheckedAfterTheArchive) {
  std::vector<ZipItem> items;
  // 250 entries span several pages: without a limit a page holds 100, so the first ends with
  // nextOffset 100.
  for (int i = 0; i < 250; ++i) items.push_back(stored("e" + std::to_string(i) + ".txt", "x"));
  write_file(root_ / "big.zip", zip_of(items));
  const std::string big = at("big.zip");

  auto first = call(kArchiveListTool, {{"path", big}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["entries"].size(), 100u);
  EXPECT_EQ((*first)["totalEntries"], 250);
  EXPECT_EQ((*first)["nextOffset"], 100);
  EXPECT_EQ((*first)["entries"][0].dump(), R"({"kind":"file","path":"e0.txt","size":1})");
  auto last = call(kArchiveListTool, {{"path", big}, {"offset", 200}});
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ((*last)["entries"].size(), 50u);
  // 200 + 50 reaches the total of 250, so there is no next page and the offset is null.
  EXPECT_TRUE((*last)["nextOffset"].is_null());
  // 4096 is the highest offset accepted. Lying past the end of the archive, it gives an empty page
  // and no error.
  auto beyond = call(kArchiveListTool, {{"path", big}, {"offset", 4096}});
  ASSERT_TRUE(beyond.has_value()) << beyond.error();
  EXPECT_TRUE((*beyond)["entries"].empty());

  // A limit of 201 and an offset of -1 lie just outside their ranges. 1.0 is refused although its
  // value is whole, so the JSON number must be an integer, and an explicit null is not treated as
  // left out. Neither x.gz nor missing.7z exists, so the format is judged by the name before the
  // file is opened.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"path", big}, {"limit", 0}}, "limit must be between 1 and 200."},
      {{{"path", big}, {"limit", 201}}, "limit must be between 1 and 200."},
      {{{"path", big}, {"offset", -1}}, "offset must be between 0 and 4096."},
      {{{"path", big}, {"offset", 1.5}}, "offset must be between 0 and 4096."},
      {{{"path", big}, {"offset", 1.0}}, "offset must be between 0 and 4096."},
      {{{"path", big}, {"offset", nullptr}}, "offset must be between 0 and 4096."},
      {{{"path", "   "}}, "path is required."},
      {{{"path", 7}}, "path is required."},
      {{{"path", at("x.gz")}}, "Unsupported archive format. Use ZIP, TAR, or TAR.GZ; encrypted archives are not supported."},
      {{{"path", at("missing.7z")}}, "Unsupported archive format. Use ZIP, TAR, or TAR.GZ; encrypted archives are not supported."},
  };
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(error_of(kArchiveListTool, arguments), expected) << arguments;
  EXPECT_EQ(error_of("internal.archives.delete", {{"path", big}}), "Unknown archive operation.");
  // The same listing succeeded above, so the switch alone causes this refusal.
  EXPECT_EQ(call(kArchiveListTool, {{"path", big}}, false).error(),
            "Archives capability is disabled. Enable it in Connections.");
}

TEST_F(ArchiveOperationTest, FormatsAreChosenByTheEndOfTheName) {
  // The ending is matched in any letter case. A bare .gz is not taken for a TAR, as the last loop
  // shows.
  for (const char* name : {"a.TAR.GZ", "b.Tgz"}) EXPECT_EQ(archive_format_for_path(name), ArchiveFormat::TarGz) << name;
  EXPECT_EQ(archive_format_for_path("c.Tar"), ArchiveFormat::Tar);
  EXPECT_EQ(archive_format_for_path("d.ZIP"), ArchiveFormat::Zip);
  for (const char* name : {"e.gz", "f.7z", "archive"}) EXPECT_FALSE(archive_format_for_path(name).has_value()) << name;
}

TEST_F(ArchiveOperationTest, ExtractionCreatesEverythingOrLeavesNothing) {
  // The folders a and a/b have no entries of their own, so extraction must make them. The answer
  // counts what the archive lists: 3 entries and 4 + 0 + 3 = 7 bytes.
  write_file(root_ / "good.zip", zip_of({stored("a/b/c.txt", "deep"), stored("x/", ""), stored("top.txt", "top")}));
  auto done = call(kArchiveExtractTool, {{"path", at("good.zip")}, {"destinationPath", at("out")}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->dump(), R"({"entries":3,"expandedBytes":7,"path":")" + at("out") + R"("})");
  EXPECT_EQ(read_file(root_ / "out/a/b/c.txt"), "deep");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "out/x"));

  EXPECT_EQ(error_of(kArchiveExtractTool, {{"path", at("good.zip")}, {"destinationPath", at("out")}}),
            "Archive destination already exists. Choose a new path.");
  // The missing parent "none" is not created on the way; the caller has to make it first.
  EXPECT_EQ(error_of(kArchiveExtractTool, {{"path", at("good.zip")}, {"destinationPath", at("none/out")}}),
            "Archive destination parent must already exist.");

  // The third of five files cannot be written (over the file size limit):
  // what was made before it goes again, and the writer's error is the answer.
  const std::string big(2 * 1024 * 1024, 'b');
  // Written before the limit is lowered, because the archive stores the 2 MiB unpacked and would
  // itself break the 1 MiB limit.
  write_file(root_ / "five.zip", zip_of({stored("f/1.txt", "1"), stored("f/2.txt", "2"), stored("g/3.txt", big),
                                         stored("g/4.txt", "4"), stored("5.txt", "5")}));
  {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
    // fails with an error instead, and its text is the one expected below.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; with the hard limit kept, the process may raise it back
    // afterwards.
    struct rlimit small = saved;
    small.rlim_cur = 1024 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = call(kArchiveExtractTool, {{"path", at("five.zip")}, {"destinationPath", at("five")}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    // Asserted after limit and handler are restored, because a failing ASSERT leaves the test at
    // once and later tests would inherit the small limit.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "File too large");
  }
  EXPECT_TRUE(nothing_at(at("five")));

  const std::string outside = (folder_ / "elsewhere").string();
  // The folder is created first, so the refusal cannot be due to a missing parent.
  std::filesystem::create_directories(outside);
  auto refused = call(kArchiveExtractTool, {{"path", at("good.zip")}, {"destinationPath", outside + "/out"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(nothing_at(outside + "/out")) << refused.error();
}

TEST_F(ArchiveOperationTest, CreationCollectsFoldersDepthFirstInByteOrder) {
  make_file("docs/b.txt", "b");
  make_file("docs/A.txt", "A");
  make_file("docs/img/x.png", "png");
  auto made = call(kArchiveCreateTool, {{"destinationPath", at("docs.zip")}, {"sources", {at("docs")}}});
  ASSERT_TRUE(made.has_value()) << made.error();
  // The folder docs itself, two files, the folder img and the file in it make 5.
  EXPECT_EQ((*made)["entries"], 5);
  auto listed = call(kArchiveListTool, {{"path", at("docs.zip")}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> paths;
  for (const json& entry : (*listed)["entries"]) paths.push_back(entry["path"]);
  // Byte order puts "A.txt" (0x41) before "b.txt" (0x62) and "img" (0x69), and each folder comes
  // right before its contents.
  EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/A.txt", "docs/b.txt", "docs/img", "docs/img/x.png"}));

  // Two folders differing in case alone, which needs a file system that keeps such names apart.
  make_folder("Data");
  make_folder("data");
  // 33 sources are one too many, and this is reported although they are all the same path. "/" is
  // absolute but has no last component to name the entry by.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "sources must contain 1 to 32 absolute paths."},
      {json(std::vector<std::string>(33, at("docs"))), "sources must contain 1 to 32 absolute paths."},
      {json::array({5}), "Source must be an absolute path."},
      {json::array({"/"}), "Source requires a UTF-8 file or folder name."},
      {json::array({at("Data"), at("data")}), "Archive has duplicate or case-colliding paths."},
  };
  for (const auto& [sources, expected] : cases) {
    EXPECT_EQ(error_of(kArchiveCreateTool, {{"destinationPath", at("new.tar")}, {"sources", sources}}), expected)
        << sources;
    // Also keeps the cases independent: a file left here would make the next one fail on an
    // existing destination.
    EXPECT_TRUE(nothing_at(at("new.tar")));
  }
  EXPECT_EQ(error_of(kArchiveCreateTool, {{"destinationPath", at("docs.zip")}, {"sources", {at("docs")}}}),
            "Archive destination already exists. Choose a new path.");
}

TEST_F(ArchiveOperationTest, CreationHoldsTheByteAndEntryLimitsExactly) {
  // resize_file sets the length without writing the content, so files of many MiB are made
  // quickly.
  const auto sized = [&](const std::string& name, std::uintmax_t mib) {
    make_file(name, "");
    std::filesystem::resize_file(at(name), mib * 1024 * 1024);
    return at(name);
  };
  const std::string forty = sized("forty.bin", 40);
  const std::string thirty = sized("thirty.bin", 30);
  const std::string twenty_four = sized("twenty_four.bin", 24);
  // 40 + 30 = 70 MiB is over the limit of 64; 40 + 24 below meets it exactly and passes.
  EXPECT_EQ(error_of(kArchiveCreateTool, {{"destinationPath", at("over.tar")}, {"sources", {forty, thirty}}}),
            "Archive exceeds the byte limit.");
  auto exact = call(kArchiveCreateTool, {{"destinationPath", at("exact.tar")}, {"sources", {forty, twenty_four}}});
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ((*exact)["entries"], 2);

  make_folder("many");
  // 4095 files and the folder itself make 4096 entries, the most allowed; the file added
  // afterwards makes it 4097.
  for (int i = 0; i < 4095; ++i) write_file(root_ / "many" / ("m" + std::to_string(i)), "");
  auto full = call(kArchiveCreateTool, {{"destinationPath", at("many.zip")}, {"sources", {at("many")}}});
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ((*full)["entries"], 4096);
  write_file(root_ / "many" / "m4095", "");
  EXPECT_EQ(error_of(kArchiveCreateTool, {{"destinationPath", at("more.zip")}, {"sources", {at("many")}}}),
            "Archive exceeds the entry limit.");
}

TEST_F(ArchiveOperationTest, SourceLinksAndSourcesSwappedAfterTheirCheckAreNeverFollowed) {
  const std::string secret = (folder_ / "secret.txt").string();
  write_file(secret, "outside the grant");
  make_file("docs/plain.txt", "plain");
  // The link lies inside the granted folder but leads out of it, so checking the link's own
  // location would not be enough. The whole creation is refused, not just this entry.
  ASSERT_EQ(::symlink(secret.c_str(), at("docs/link.txt").c_str()), 0);
  EXPECT_EQ(error_of(kArchiveCreateTool, {{"destinationPath", at("l.zip")}, {"sources", {at("docs")}}}),
            "Reparse points and hardlink aliases are unavailable: '" + at("docs/link.txt") + "'");
  EXPECT_TRUE(nothing_at(at("l.zip")));

  // A FIFO would block the read forever: it is refused like a link.
  make_file("pipes/plain.txt", "plain");
  ASSERT_EQ(::mkfifo(at("pipes/queue").c_str(), 0600), 0);
  EXPECT_EQ(error_of(kArchiveCreateTool, {{"destinationPath", at("p.zip")}, {"sources", {at("pipes")}}}),
            "Archive links and special files are unsupported.");
  EXPECT_TRUE(nothing_at(at("p.zip")));

  // The file is swapped for a link to the secret right after it was pinned.
  const std::string victim = make_file("swap/file.txt", "granted");
  std::vector<ArchiveEntry> entries;
  std::uint64_t total = 0;
  // Called directly because the hook in the last argument is needed: it runs after the source is
  // pinned and before it is read, the moment in which a swap could go unnoticed.
  auto swapped = collect_source_entries(context_, grants_, victim, "file.txt", entries, total, [&] {
    std::filesystem::remove(victim);
    std::filesystem::create_symlink(secret, victim);
  });
  ASSERT_FALSE(swapped.has_value()) << "read through the swapped link: " << entries.back().data;
  // Refusing the source must also leave no partial entry in the caller's list.
  EXPECT_TRUE(entries.empty());

  // A folder swapped for a link to another folder is not listed through the link.
  const std::string folder = make_folder("swapdir");
  const std::string other = (folder_ / "otherdir").string();
  std::filesystem::create_directories(other);
  write_file(other + "/stolen.txt", "stolen");
  entries.clear();
  bool swapped_once = false;
  auto listed = collect_source_entries(context_, grants_, folder, "swapdir", entries, total, [&] {
    // std::exchange returns the old flag, so the swap happens on the first call and later calls of
    // the hook do nothing.
    if (std::exchange(swapped_once, true)) return;
    std::filesystem::remove(folder);
    std::filesystem::create_directory_symlink(other, folder);
  });
  ASSERT_FALSE(listed.has_value());
  // The list need not be empty here; what counts is that the file behind the link was not reached.
  for (const ArchiveEntry& entry : entries) EXPECT_NE(entry.path, "swapdir/stolen.txt");
}

}  // namespace
}  // namespace morvane::documents::archive_operation_test
