/*
 * Checks that an image sent as base64 is either written to a new file that its owner alone can
 * read, or refused with a fixed text and no file left behind. The upload tests pass their own root
 * folder to write_varrel_upload_temp, then look at the disk as well as at the returned path or
 * error. Accepted and refused inputs are table rows run through one loop. The last test calls the
 * file name rule directly, without a folder.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/varrel_upload.hpp"
#include "utils/base64.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;

// The samples are a format's leading bytes plus filler, not real pictures, so an upload is
// accepted on its signature without being decoded as an image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kGif = "GIF89a....";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";
// The explicit length of 16 keeps the three zero bytes; read as a plain C string the value would
// end after five bytes.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);

// Gives each test an empty root folder of its own and removes it afterwards with whatever was
// uploaded.
class VarrelUploadTest : public ::testing::Test {
 protected:
  VarrelUploadTest() {
    // The process id keeps test programs running side by side apart; the counter does the same for
    // the fixtures within one program.
    root_ = fs::temp_directory_path() / fmt::format("varrel-test-{}-{}", ::getpid(), counter_++);
    fs::create_directories(root_);
  }
  ~VarrelUploadTest() override { fs::remove_all(root_); }

  // A missing folder counts as zero files, so a refusal passes whether or not it created the
  // upload folder.
  std::size_t files_written() const {
    const auto folder = root_ / kVarrelUploadFolder;
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  static inline int counter_ = 0;
  fs::path root_;
};

TEST_F(VarrelUploadTest, RefusalsAnswerTheirTextsAndWriteNothing) {
  struct Case {
    std::string mime;
    std::string data;
    std::string error;
  };
  const std::string big_base64(kVarrelMaxBase64Chars + 1, 'A');
  // Decodes to 21 bytes more than kVarrelMaxBytes, the length of kPng. The row using it cuts the
  // text to at most kVarrelMaxBase64Chars characters, at a multiple of four so that no base64
  // group is split.
  const std::string over_limit = base64_encode(kPng + std::string(kVarrelMaxBytes, 'x'));
  const Case cases[] = {
      {"text/plain", base64_encode(kPng), std::string(kVarrelImagesOnly)},
      {"image/svg+xml", base64_encode(kPng), std::string(kVarrelImagesOnly)},
      {"", base64_encode(kPng), std::string(kVarrelImagesOnly)},
      {"image/png", big_base64, std::string(kVarrelTooLarge)},
      {"image/png", over_limit.substr(0, kVarrelMaxBase64Chars - (kVarrelMaxBase64Chars % 4)), std::string(kVarrelTooLarge)},
      {"image/png", "", std::string(kVarrelEmpty)},
      {"image/png", "data:image/png;base64,", std::string(kVarrelEmpty)},
      {"image/png", base64_encode(kGif), std::string(kVarrelMismatch)},
      {"image/gif", base64_encode("GIF88a...."), std::string(kVarrelMismatch)},
      {"image/jpeg", base64_encode(kPng), std::string(kVarrelMismatch)},
      {"image/webp", base64_encode("RIFF\x10\0\0\0WAVE"), std::string(kVarrelMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime + " / " + c.data.substr(0, 30));
    auto result = write_varrel_upload_temp("a.png", c.mime, c.data, root_);
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), c.error);
  }
  auto undecodable = write_varrel_upload_temp("a.png", "image/png", "abc*", root_);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().starts_with("Could not decode Varrel image: ")) << undecodable.error();
  // The reason after the prefix is not fixed here; the test only asks that there is one.
  EXPECT_GT(undecodable.error().size(), std::string_view("Could not decode Varrel image: ").size());
  // One count covers all refusals above, since they share root_.
  EXPECT_EQ(files_written(), 0u);
}

TEST_F(VarrelUploadTest, WritesEachAcceptedImageToAPrivateNewFile) {
  struct Case {
    std::string file_name;
    std::string mime;
    std::string data;
    std::string bytes;
    std::string name_suffix;
  };
  // Besides the names, the rows vary the envelope: a MIME type with spaces and capitals, a data
  // URL prefix, and white space around the base64 must all lead to the same bytes on disk. The
  // "..." row expects .jpg, which can only come from the MIME type.
  const Case cases[] = {
      {"photo.png", "image/png", base64_encode(kPng), kPng, "-photo.png"},
      {"anim.gif", " IMAGE/GIF ", base64_encode(kGif), kGif, "-anim.gif"},
      {"../../etc/pass wd.jpg", "image/jpeg", "data:image/jpeg;base64," + base64_encode(kJpeg), kJpeg, "-pass_wd.jpg"},
      {"...hidden.webp", "image/webp", "  " + base64_encode(kWebp) + "\n", kWebp, "-hidden.webp"},
      {"", "image/png", base64_encode(kPng), kPng, "-varrel-image"},
      {"...", "image/jpeg", base64_encode(kJpeg), kJpeg, "-varrel-image.jpg"},
      {"C:\\Users\\me\\shot.png", "image/png", base64_encode(kPng), kPng, "-shot.png"},
  };
  // Three hexadecimal groups stand between the fixed prefix and the cleaned name.
  const std::string id_pattern = "^varrel-upload-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+-.+$";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    auto path = write_varrel_upload_temp(c.file_name, c.mime, c.data, root_);
    ASSERT_TRUE(path.has_value()) << path.error();
    const fs::path written(*path);
    EXPECT_EQ(written.parent_path(), root_ / kVarrelUploadFolder);
    const std::string name = written.filename().string();
    EXPECT_TRUE(name.ends_with(c.name_suffix)) << name;
    EXPECT_TRUE(morvane::testing::whole_match(name, id_pattern)) << name;
    std::ifstream in(written, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), c.bytes);
    struct stat info {};
    ASSERT_EQ(::stat(written.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  struct stat folder {};
  ASSERT_EQ(::stat((root_ / kVarrelUploadFolder).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // As many files as rows: no upload replaced an earlier one, and no helper file stayed behind.
  EXPECT_EQ(files_written(), std::size(cases));
}

TEST_F(VarrelUploadTest, RefusesAnUploadFolderThatIsASymlinkOrAFile) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", root_ / kVarrelUploadFolder);
  auto through_link = write_varrel_upload_temp("a.png", "image/png", base64_encode(kPng), root_);
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  // Removes the link itself, not the folder it points to, so that a plain file can take its name.
  fs::remove(root_ / kVarrelUploadFolder);
  std::ofstream(root_ / kVarrelUploadFolder) << "not a folder";
  EXPECT_FALSE(write_varrel_upload_temp("a.png", "image/png", base64_encode(kPng), root_));
}

TEST(SafeUploadNameTest, ReplacesWhatIsNotPortableAndTrimsDots) {
  const std::pair<std::string, std::string> cases[] = {
      {"photo (1).jpg", "photo__1_.jpg"},
      {"a b.png", "a_b.png"},
      {"caf\xC3\xA9.png", "caf_.png"},  // one "_" for one character
      {"pic.png...", "pic.png"},
      {".env", "env"},
      {"a:b;c$(rm).png", "b_c__rm_.png"},  // "a:" is a drive
      {std::string("x\0y.png", 7), "x_y.png"},
      {"a_b-c.D", "a_b-c.D"},
      // The last component of a Windows path.
      {"..\\..\\picture.png", "picture.png"},
      {"dir/x.gif", "x.gif"},
      {"dir/./", "dir"},
      {"C:shot.png", "shot.png"},
      {"\\\\server\\share\\x.png", "x.png"},
      // No component, or not text: the bare default name.
      {"", "varrel-image"},
      {"C:", "varrel-image"},
      {"C:\\", "varrel-image"},
      {"\\\\server\\share", "varrel-image"},
      {"a/..", "varrel-image"},
      {"\xFF.png", "varrel-image"},
      // Only dots left: the default name with the type's extension.
      {"...", "varrel-image.png"},
      {"..", "varrel-image"},
  };
  // The "png" extension shows up only in the row "...", where nothing of the given name is left.
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(safe_upload_name(input, "png"), expected) << input;
  }
  // 504 characters go in and 120 come out, still ending in .png: the cut takes from the stem,
  // leaving 116 characters before the extension.
  const std::string longest = safe_upload_name(std::string(500, 'a') + ".png", "png");
  EXPECT_EQ(longest.size(), 120u);
  EXPECT_TRUE(longest.ends_with("a.png"));
}

}  // namespace
}  // namespace morvane::shell
