/*
 * Feeds archives made by command line tools, by Python and by in-memory fixture writers to
 * open_archive, and checks both the entries that come back and the wording of refusals. Bytes and
 * format go in together, and the result is either a list of entries or an error string. Archives
 * on disk are created under root_ by shell commands, so source files have to be written before the
 * archiver runs. The last test works at the exact limits, and also covers read_bounded, which
 * takes a file descriptor instead of bytes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "documents/archives/archive_fixtures.hpp"
#include "documents/archives/archive_reading.hpp"
#include "documents/archives/method_fixtures.hpp"
#include "file_access/file_access_fs_fixture.hpp"

namespace morvane::documents {
namespace {

using namespace morvane::documents::testing;

// Tests use open_file for archives on disk and refusal for archives held in memory. Since refusal
// gives "" on success, comparing it with "" asserts that the archive opened.
class ArchiveReadingTest : public file_access::testing::FileAccessFsTest {
 protected:
  std::expected<std::vector<ArchiveEntry>, std::string> open_file(const std::string& name, ArchiveFormat format) {
    return open_archive(read_file(root_ / name), format);
  }
  // The error of opening, or "" when the archive opened.
  std::string refusal(const std::string& bytes, ArchiveFormat format) {
    auto opened = open_archive(bytes, format);
    return opened ? std::string() : opened.error();
  }
};

TEST_F(ArchiveReadingTest, EveryZipMethodExpandsToTheSourceBytes) {
  // At 300,000 bytes the content runs well past the 32 KiB window of deflate and the 64 KiB window
  // of Deflate64, so a decoder has to carry its window forward correctly to reproduce it.
  const std::string content = sample_bytes(300'000);
  for (const auto& [method, path] : method_zips(root_, content)) {
    auto entries = open_archive(read_file(path), ArchiveFormat::Zip);
    ASSERT_TRUE(entries.has_value()) << method << ": " << entries.error();
    ASSERT_EQ(entries->size(), 1u) << method;
    EXPECT_EQ((*entries)[0].path, "data.bin") << method;
    EXPECT_EQ((*entries)[0].size, content.size()) << method;
    // Comparing inside EXPECT_TRUE keeps 300,000 bytes out of the failure message, which EXPECT_EQ
    // would print.
    EXPECT_TRUE((*entries)[0].data == content) << method;
  }
}

TEST_F(ArchiveReadingTest, TarFormatsOfOtherArchiversReadAndLinksAreRefused) {
  // The name is 124 bytes long, more than the 100-byte name field of a tar header. The GNU and pax
  // formats therefore have to carry it in an extra record, each in its own way.
  const std::string long_name = std::string(120, 'n') + ".txt";
  make_file("src/docs/" + long_name, "long");
  make_file("src/docs/short.txt", "short");
  const std::string in_src = "cd '" + at("src") + "' && ";
  ASSERT_EQ(run(in_src + "bsdtar --format gnutar -cf ../gnu.tar docs"), 0);
  ASSERT_EQ(run(in_src + "bsdtar --format pax -cf ../pax.tar docs"), 0);
  // Only the short file goes in here: ustar can split a path at a slash into prefix and name, but
  // a single 124-byte name fits no such split.
  ASSERT_EQ(run(in_src + "bsdtar --format ustar -czf ../ustar.tar.gz docs/short.txt"), 0);
  for (const char* name : {"gnu.tar", "pax.tar"}) {
    auto entries = open_file(name, ArchiveFormat::Tar);
    ASSERT_TRUE(entries.has_value()) << name << ": " << entries.error();
    std::vector<std::string> paths;
    // Folders become "path/" and files "path=data", so one comparison covers path, kind and
    // content. Sorting is needed because the archiver stores a folder's files in whatever order
    // the file system lists them.
    for (const auto& e : *entries) paths.push_back(e.path + (e.is_folder ? "/" : "=" + e.data));
    std::ranges::sort(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"docs/", "docs/" + long_name + "=long", "docs/short.txt=short"}))
        << name;
  }
  auto gz = open_file("ustar.tar.gz", ArchiveFormat::TarGz);
  ASSERT_TRUE(gz.has_value()) << gz.error();
  EXPECT_EQ(gz->at(0).data, "short");

  // The links must be created after gnu.tar and pax.tar were packed from the whole docs folder, or
  // those archives would contain them and be refused too.
  ASSERT_EQ(::symlink("short.txt", at("src/docs/link").c_str()), 0);
  ASSERT_EQ(::link(at("src/docs/short.txt").c_str(), at("src/docs/hard").c_str()), 0);
  ASSERT_EQ(run(in_src + "bsdtar -cf ../symlink.tar docs/link"), 0);
  // Both names have to be packed, in this order: tar stores the first name of a file with its data
  // and a later name of the same file as a hard link entry.
  ASSERT_EQ(run(in_src + "bsdtar -cf ../hardlink.tar docs/short.txt docs/hard"), 0);
  // GNU tar writes a global header for a pax option given as keyword=value.
  ASSERT_EQ(run(in_src + "tar --format=pax --pax-option=comment=global -cf ../global.tar docs/short.txt"), 0);
  for (const char* name : {"symlink.tar", "hardlink.tar", "global.tar"}) {
    auto entries = open_file(name, ArchiveFormat::Tar);
    ASSERT_FALSE(entries.has_value()) << name;
    EXPECT_EQ(entries.error(), "Archive links and special files are unsupported.") << name;
  }
}

TEST_F(ArchiveReadingTest, TwoGzipMembersReadAsOneTar) {
  // Byte 1500 falls inside the data of a.txt, which follows a 512-byte header and is 3000 bytes
  // long. Neither gzip member is a whole tar, so stopping after the first one would lose the rest
  // of a.txt and all of b.txt.
  const std::string tar = tar_of({{"a.txt", false, std::string(3000, 'a')}, {"b.txt", false, "bee"}});
  write_file(root_ / "first", tar.substr(0, 1500));
  write_file(root_ / "second", tar.substr(1500));
  ASSERT_EQ(run("cd '" + root_.string() + "' && gzip -c first > two.tar.gz && gzip -c second >> two.tar.gz"), 0);
  auto entries = open_file("two.tar.gz", ArchiveFormat::TarGz);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].data, std::string(3000, 'a'));
  EXPECT_EQ((*entries)[1].data, "bee");
}

TEST_F(ArchiveReadingTest, DamagedEncryptedAndSpecialZipEntriesAreRefused) {
  make_file("secret.txt", "secret");
  ASSERT_EQ(run("cd '" + root_.string() + "' && 7z a -bd -tzip -pPassword encrypted.zip secret.txt >/dev/null"), 0);
  auto encrypted = open_file("encrypted.zip", ArchiveFormat::Zip);
  ASSERT_FALSE(encrypted.has_value());
  // Only the start of the message is compared, so the detail after the colon may vary.
  EXPECT_TRUE(encrypted.error().starts_with("Cannot read ZIP entry (encrypted archives are unsupported): "))
      << encrypted.error();

  ZipItem bad_crc = stored("a.txt", "hello");
  // Flipping the lowest bit guarantees a checksum that differs from the one stored() set.
  bad_crc.crc ^= 1;
  ZipItem link = stored("link", "target");
  // Octal 0120000 is the Unix file type of a symbolic link, and 0777 its permissions.
  link.unix_mode = 0120777;
  // The trailing slash marks a folder, yet the entry carries five bytes of data.
  ZipItem fat_folder = stored("dir/", "12345");
  ZipItem short_entry = stored("short.txt", "abc");
  short_entry.size = 10;
  ZipItem long_entry = stored("long.txt", "abcdef");
  long_entry.data = "abcdefgh";  // more stored than declared
  // The literal is split because a hex escape takes in every hex digit that follows: "\x81ber"
  // would read "be" as part of the escape.
  ZipItem cp437 = stored(std::string("\x81") + "ber.txt", "x");
  const auto failure_of = [&](const ZipItem& item) { return refusal(zip_of({item}), ArchiveFormat::Zip); };
  EXPECT_TRUE(failure_of(bad_crc).starts_with("Invalid or unreadable archive data: ")) << failure_of(bad_crc);
  EXPECT_EQ(failure_of(link), "Archive links and special files are unsupported.");
  EXPECT_EQ(failure_of(fat_folder), "Archive exceeds the expanded byte limit or has invalid directory data.");
  EXPECT_EQ(failure_of(short_entry), "Archive entry size mismatch.");
  // With 6 bytes declared and 8 stored, the refusal is the byte limit one, while too little data
  // (3 of 10) gives the size mismatch above.
  EXPECT_EQ(failure_of(long_entry), "Archive exceeds the byte limit.");
  EXPECT_EQ(refusal("not a zip at all, just some text of enough length", ArchiveFormat::Zip),
            "Invalid ZIP archive: end of central directory not found");
  // ZIP64 sizes, offsets and counts; unzip agrees that the archive is sound.
  write_file(root_ / "zip64.zip", zip_of({stored("a/", ""), stored("a/b.txt", "bee")}, true));
  EXPECT_EQ(run("unzip -tq '" + at("zip64.zip") + "' >/dev/null"), 0);
  auto zip64 = open_file("zip64.zip", ArchiveFormat::Zip);
  ASSERT_TRUE(zip64.has_value()) << zip64.error();
  ASSERT_EQ(zip64->size(), 2u);
  EXPECT_EQ((*zip64)[1].path, "a/b.txt");
  EXPECT_EQ((*zip64)[1].data, "bee");

  auto named = open_archive(zip_of({cp437}), ArchiveFormat::Zip);
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ(named->at(0).path, "\u00FCber.txt") << "names without the UTF-8 flag are code page 437";
}

TEST_F(ArchiveReadingTest, EntryAndByteLimitsHoldExactly) {
  // The root entry plus 4095 files make 4096 entries, the most that pass. Adding f4095 makes 4097,
  // which is refused although only 4096 would be returned.
  std::vector<TarItem> items{{"./", true, ""}};
  for (int i = 0; i < 4095; ++i) items.push_back({"f" + std::to_string(i), false, ""});
  auto at_limit = open_archive(tar_of(items), ArchiveFormat::Tar);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->size(), 4095u) << "the root entry is skipped";
  items.push_back({"f4095", false, ""});
  EXPECT_EQ(refusal(tar_of(items), ArchiveFormat::Tar), "Archive exceeds the entry limit.")
      << "the skipped root entry counts";

  // Half is 32 MiB, so two entries reach 67,108,864 bytes, and the extra "x" below goes one byte
  // past the limit.
  const std::string half(33'554'432, 'x');
  EXPECT_EQ(refusal(tar_of({{"a", false, half}, {"b", false, half}}), ArchiveFormat::Tar), "")
      << "exactly 64 MiB of entries pass";
  EXPECT_EQ(refusal(tar_of({{"a", false, half}, {"b", false, half + "x"}}), ArchiveFormat::Tar),
            "Archive exceeds the expanded byte limit or has invalid directory data.");

  // Sets the length with ftruncate, so no large buffer has to be written, then reopens the file
  // for reading because the first descriptor is write-only.
  const auto sized_file = [&](const std::string& name, off_t size) {
    const int fd = ::open(at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return ::open(at(name).c_str(), O_RDONLY);
  };
  // The limit of 128 MiB is inclusive: a file of exactly that size is read whole, and one byte
  // more is an error instead of a shortened result.
  auto exact = read_bounded(sized_file("exact", 134'217'728), 134'217'728);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->size(), 134'217'728u);
  auto over = read_bounded(sized_file("over", 134'217'729), 134'217'728);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Archive exceeds the byte limit.");
}

}  // namespace
}  // namespace morvane::documents
