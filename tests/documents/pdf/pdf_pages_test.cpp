/*
 * Checks what reading a window of PDF pages returns: the images, the text, the page metadata and
 * the offset for the next window. Tests build a small PDF in memory, write it to a folder of their
 * own and read it back through the fixture's read(), then compare the structured result with the
 * content items beside it. The last test calls the text cleaning directly and needs neither the
 * engine nor a file.
 */
#include "documents/pdf/pdf_pages.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "documents/pdf/detail/pdf_reading.hpp"
#include "platform/pdf_library.hpp"
#include "support/pdf_fixture.hpp"
#include "utils/base64.hpp"

namespace morvane::documents::pdf_pages_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using morvane::testing::make_pdf;
using morvane::testing::PdfPageSpec;
using morvane::testing::pdf_text;

class PdfPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The engine is built beside the program, not beside this test.
    platform::set_pdf_library_candidates({fs::path(MORVANE_BINARY_DIR) / "src" / platform::kPdfLibraryFileName});
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "morvane-pdf-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so the string has to be writable and is
    // copied to folder_ only afterwards. A folder per test lets file names repeat without a clash.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before its path is handed to the reader.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  json read(const std::string& path, PdfPageWindow window) {
    auto result = read_pdf_pages(path, nullptr, window);
    // ASSERT_TRUE would not compile in a function that returns a value. A failure is recorded here
    // and the caller goes on with a null JSON.
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json();
  }

  fs::path folder_;
};

// Takes the size from the encoded image itself, so that the pixel sizes in the metadata can be
// held against the real picture.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& base64) {
  return morvane::testing::png_dimensions(*base64_decode(base64));
}

TEST_F(PdfPagesTest, ThumbnailsAreSquareAndFullPagesKeepEachSideWithinTheLimit) {
  const std::string path = write("a.pdf", make_pdf({{.content = pdf_text("one")}, {.width = 200, .height = 100}}));
  // The second page is 200 by 100, yet its thumbnail must be 32 by 32 like the first. That page
  // has no text either, which gives the warning checked below.
  json thumbs = read(path, {.offset = 0, .limit = 20, .max_dimension = 32, .images = true, .kind = PdfImageKind::thumbnail});
  ASSERT_EQ(thumbs["content"].size(), 2u) << thumbs;
  for (std::size_t i = 0; i < 2; ++i) {
    const json& thumbnail = thumbs["structuredContent"]["pages"][i]["thumbnail"];
    EXPECT_EQ(thumbnail["widthPx"], 32);
    EXPECT_EQ(thumbnail["heightPx"], 32);
    EXPECT_EQ(png_size(thumbs["content"][i]["data"]), std::make_pair(32u, 32u));
    EXPECT_EQ(thumbs["content"][i]["annotations"], json({{"audience", {"assistant"}}, {"priority", 0.6}}));
  }
  EXPECT_EQ(thumbs["structuredContent"]["pages"][0]["thumbnail"]["contentRef"], "content:image:page-1:thumbnail");
  EXPECT_TRUE(thumbs["structuredContent"]["pages"][0]["fullPageImage"].is_null());
  EXPECT_EQ(thumbs["structuredContent"]["pages"][1]["warnings"],
            json::array({"no reliable plain text extracted for this page"}));

  json full = read(path, {.offset = 0, .limit = 1, .max_dimension = 768, .images = true, .kind = PdfImageKind::full_page});
  const json& image = full["structuredContent"]["pages"][0]["fullPageImage"];
  // The height is at the limit of 768 while the width stays at 612.
  EXPECT_EQ(image["widthPx"], 612);
  EXPECT_EQ(image["heightPx"], 768);
  EXPECT_EQ(png_size(full["content"][0]["data"]), std::make_pair(612u, 768u));
  EXPECT_EQ(full["content"][0]["annotations"]["priority"], 0.9);
  // One page was read from offset 0 of a document with two, so the next window starts at 1.
  EXPECT_EQ(full["structuredContent"]["nextOffsetPages"], 1);
}

TEST_F(PdfPagesTest, PageMetadataIsWhatAViewerShows) {
  // Two text blocks, a painted path, an unpainted clip, a shading, an image,
  // a form of two paths (one object) and an inline image.
  const std::string content = "BT /F1 12 Tf 72 720 Td (x) Tj ET BT /F1 12 Tf 72 700 Td (y) Tj ET "
                              "10 10 m 20 20 l S 0 0 5 5 re W n /Sh1 sh /Im1 Do /Fm1 Do "
                              "BI /W 1 /H 1 /CS /G /BPC 8 ID \x80 EI\n";
  const std::string path = write("m.pdf", make_pdf({
                                              {.content = content, .links = 2},
                                              {.width = 300, .height = 500, .crop_box = {{0, 0, 100, 200}}, .rotate = 90},
                                              {.width = 400, .height = 400, .rotate = 45},
                                          }));
  json pages = read(path, {.offset = 0, .limit = 20})["structuredContent"]["pages"];
  ASSERT_EQ(pages.size(), 3u);
  // The seven objects are two text blocks, the stroked path, the shading, the image, the form and
  // the inline image. The clip is not counted because it paints nothing, and the two paths in the
  // form do not add to the single path.
  EXPECT_EQ(pages[0]["metadata"]["objectStats"], json({{"objects", 7}, {"images", 2}, {"paths", 1}}));
  EXPECT_EQ(pages[0]["metadata"]["linkCount"], 2);
  EXPECT_EQ(pages[0]["text"], "x\ny");
  // The crop box of 100 by 200 decides, not the page's 300 by 500, and the quarter turn swaps its
  // sides to 200 by 100.
  EXPECT_EQ(pages[1]["metadata"]["widthPoints"], 200.0);
  EXPECT_EQ(pages[1]["metadata"]["heightPoints"], 100.0);
  EXPECT_EQ(pages[1]["metadata"]["rotation"], 90);
  EXPECT_EQ(pages[1]["metadata"]["orientation"], "landscape");
  // 45 is not a multiple of 90, so no rotation is reported. The page is 400 by 400, and a square
  // counts as portrait.
  EXPECT_TRUE(pages[2]["metadata"]["rotation"].is_null());
  EXPECT_EQ(pages[2]["metadata"]["orientation"], "portrait");
}

TEST_F(PdfPagesTest, AWindowPastTheEndHoldsNoPagesAndSaysSo) {
  const std::string path = write("b.pdf", make_pdf({{}, {}}));
  for (const bool images : {false, true}) {
    // Offset 5 in a document of two pages is a success with an empty list, and the offset comes
    // back as it was asked for. The one content item is worded by whether images were wanted.
    json result = read(path, {.offset = 5, .limit = 20, .max_dimension = 256, .images = images});
    EXPECT_TRUE(result["structuredContent"]["pages"].empty());
    EXPECT_TRUE(result["structuredContent"]["nextOffsetPages"].is_null());
    EXPECT_EQ(result["structuredContent"]["offsetPages"], 5);
    EXPECT_EQ(result["content"],
              json::array({{{"type", "text"},
                            {"text", images ? kNoTextOrImages : kNoReliableText}}}));
  }
  EXPECT_EQ(read(path, {.offset = 0, .limit = 1})["structuredContent"]["nextOffsetPages"], 1);
}

TEST(PdfPageTextTest, LinesLoseTrailingWhiteSpaceAndCarriageReturns) {
  // The carriage return becomes a line break of its own, so "\r\n" leaves an empty line between a
  // and b. The no-break space and the tab after b go as trailing white space.
  EXPECT_EQ(detail::clean_page_text("a \r\nb\u00a0\t\nc"), "a\n\nb\nc");
  // The explicit length of 4 keeps the two zero bytes in the input; without it the string would
  // end at "ab" and nothing would be tested.
  EXPECT_EQ(detail::clean_page_text(std::string("ab\0\0", 4)), "ab");
  EXPECT_EQ(detail::clean_page_text("\xff\xfe"), "");
}

}  // namespace
}  // namespace morvane::documents::pdf_pages_test
