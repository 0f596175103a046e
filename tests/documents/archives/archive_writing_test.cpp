/*
 * Writes one fixed set of entries as ZIP, tar and gzipped tar, then checks the results from two
 * sides. Reading them back through open_archive shows that nothing is lost, and the system tools
 * show that other programs accept them. Those tools work on the files that written() leaves under
 * root_, so it has to run for a format before any command names its file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/archives/archive_fixtures.hpp"
#include "documents/archives/archive_reading.hpp"
#include "documents/archives/archive_writing.hpp"
#include "documents/detail/archives/compression.hpp"
#include "file_access/file_access_fs_fixture.hpp"

namespace morvane::documents {
namespace {

using namespace morvane::documents::testing;

class ArchiveWritingTest : public file_access::testing::FileAccessFsTest {
 protected:
  // At 159 bytes this path exceeds the 100-byte name field of a tar header.
  const std::string long_path = "docs/" + std::string(150, 'l') + ".txt";
  // Folders come before their contents and have no trailing slash. The sizes are given by hand and
  // must match the data, as 17 does for "bravo bravo bravo".
  const std::vector<ArchiveEntry> entries{
      {"docs", {}, 0, true},
      {"docs/A.txt", "alpha", 5, false},
      {"docs/b.txt", "bravo bravo bravo", 17, false},
      {"docs/img", {}, 0, true},
      {"docs/img/x.png", std::string(2000, '\x89'), 2000, false},
      {long_path, "long", 4, false},
  };

  std::string written(ArchiveFormat format, const std::string& name) {
    auto bytes = write_archive(entries, format);
    EXPECT_TRUE(bytes.has_value());
    // A failed write leaves an empty file and returns "", so the test goes on and fails at its
    // later checks as well.
    write_file(root_ / name, bytes.value_or(""));
    return bytes.value_or("");
  }
};

TEST_F(ArchiveWritingTest, WrittenArchivesReadBackAndPassTheSystemTools) {
  for (const auto& [format, name] : std::vector<std::pair<ArchiveFormat, std::string>>{
           {ArchiveFormat::Zip, "out.zip"}, {ArchiveFormat::Tar, "out.tar"}, {ArchiveFormat::TarGz, "out.tar.gz"}}) {
    auto read = open_archive(written(format, name), format);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error();
    ASSERT_EQ(read->size(), entries.size()) << name;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ((*read)[i].path, entries[i].path) << name;
      EXPECT_TRUE((*read)[i].data == entries[i].data) << name << " " << entries[i].path;
      EXPECT_EQ((*read)[i].is_folder, entries[i].is_folder) << name;
    }
  }
  const std::string in_root = "cd '" + root_.string() + "' && ";
  EXPECT_EQ(run(in_root + "unzip -tq out.zip >/dev/null"), 0);
  EXPECT_EQ(run(in_root + "gzip -t out.tar.gz"), 0);
  const std::string unzip = command_output(in_root + "unzip -Z out.zip");
  // Folders are stored, while files are deflated, even the 5 bytes of "alpha".
  EXPECT_NE(unzip.find("drwxr-xr-x  3.0 unx        0 b- stor"), std::string::npos) << unzip;
  EXPECT_NE(unzip.find("-rw-r--r--  3.0 unx        5 b- defN"), std::string::npos) << unzip;
  // Inside the ZIP a folder name ends in a slash, though the entry path has none and reads back
  // without it.
  EXPECT_NE(unzip.find(" docs/img/\n"), std::string::npos) << unzip;

  // GNU tar and bsdtar both list the GNU entries with modes 755/644, time 0 and the long name.
  for (const char* tool : {"tar", "bsdtar"}) {
    const std::string listing = command_output(in_root + tool + " -tvf out.tar.gz");
    EXPECT_NE(listing.find("drwxr-xr-x"), std::string::npos) << tool << listing;
    EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << tool << listing;
    EXPECT_NE(listing.find("1970"), std::string::npos) << tool << listing;
    EXPECT_NE(listing.find(long_path), std::string::npos) << tool << listing;
  }
  const std::string names = command_output(in_root + "tar -tf out.tar");
  // Folder names carry no trailing "/", as the entry paths do not.
  EXPECT_EQ(names, "docs\ndocs/A.txt\ndocs/b.txt\ndocs/img\ndocs/img/x.png\n" + long_path + "\n");
}

TEST_F(ArchiveWritingTest, TarGzIsTheTarInOneMemberWithAFixedHeader) {
  const std::string tar = written(ArchiveFormat::Tar, "same.tar");
  const std::string gz = written(ArchiveFormat::TarGz, "same.tar.gz");
  // The header holds the gzip signature, method 8 for deflate, no flags, a zero time and 0xFF for
  // an unknown system. The explicit length is needed because the literal contains zero bytes.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10));
  // The bound leaves one byte to spare, so output longer than the tar cannot pass as equal.
  auto unpacked = detail::gunzip(gz, tar.size() + 1);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
  EXPECT_TRUE(*unpacked == tar);
  EXPECT_EQ(tar.size() % 512, 0u);
  // A tar ends with two zero blocks of 512 bytes.
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
}

}  // namespace
}  // namespace morvane::documents
