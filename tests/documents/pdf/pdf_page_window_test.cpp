// A document opened for a window of pages answers exactly as one opened for
// every use, whatever shape its page tree has, plain or in need of mending.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "documents/pdf/detail/pdf_document.hpp"
#include "documents/pdf/detail/pdf_reading.hpp"
#include "documents/pdf/pdf_backend.hpp"
#include "platform/pdf_library.hpp"

namespace morvane::documents {
namespace {

namespace fs = std::filesystem;

// Objects by number, written at generation 0 with a table of where each is.
std::string pdf_of(const std::map<int, std::string>& objects, std::string_view before_header = {}) {
  std::string out = std::string(before_header) + "%PDF-1.7\n";
  // Offsets in the table count from the %PDF header, not from the start of the bytes. With
  // "junk\n" in front, object 1 starts at byte 14 but is listed at 9.
  const std::size_t base = before_header.size();
  std::map<int, std::size_t> offsets;
  for (const auto& [number, body] : objects) {
    offsets[number] = out.size() - base;
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  // /Size is one more than the highest object number, so the map must not be empty. With the font
  // at 99 the table has 100 entries, most of them free.
  const int size = objects.rbegin()->first + 1;
  const std::size_t xref = out.size() - base;
  out += "xref\n0 " + std::to_string(size) + "\n";
  for (int number = 0; number < size; ++number) {
    // An entry is exactly 20 bytes: 10 digits, a space, 5 digits, a space, the letter, a space and
    // a newline. Readers find an entry by multiplying, and the damaged table case below does the
    // same.
    char entry[32];
    const auto found = offsets.find(number);
    if (found == offsets.end()) {
      std::snprintf(entry, sizeof entry, "0000000000 %05d f \n", number == 0 ? 65535 : 0);
    } else {
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", found->second);
    }
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

// The extra text takes the place of the default /Type, so a caller that adds keys has to repeat
// /Type /Page, and one that passes an empty text gets a page without a type.
std::string page(int parent, int contents, std::string_view extra = " /Type /Page") {
  return "<<" + std::string(extra) + " /Parent " + std::to_string(parent) + " 0 R /MediaBox [0 0 300 200] /Contents " +
         std::to_string(contents) + " 0 R /Resources << /Font << /F1 99 0 R >> >> >>";
}

std::string text_stream(std::string_view text) {
  // /Length counts the data alone, without the newline written before endstream.
  const std::string data = "BT /F1 12 Tf 20 100 Td (" + std::string(text) + ") Tj ET";
  return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Catalog 1, root node 2, a font 99; page n (from 0) is object 10 + 2n with
// its content after it, saying "Page <letter>".
std::map<int, std::string> base(const std::string& kids, int pages, int parent = 2) {
  std::map<int, std::string> objects = {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>"},
      {99, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
  };
  // Page 1 is object 12 with its content in 13 and says "Page B". The letter follows the object
  // number and not the place in the tree, so the texts reveal the order in which the tree was
  // walked.
  for (int n = 0; n < pages; ++n) {
    objects[10 + 2 * n] = page(parent, 11 + 2 * n);
    objects[11 + 2 * n] = text_stream(std::string("Page ") + static_cast<char>('A' + n));
  }
  return objects;
}

struct TreeCase {
  const char* name;
  std::string bytes;
  // Every page's text in page order (empty where the text engine sees no such
  // page); none when the document cannot be opened.
  std::vector<std::string> texts;
};

std::vector<TreeCase> tree_cases() {
  std::vector<TreeCase> cases;
  {
    // The walk goes 10, then node 3 with 14 and node 4 with 16 and 18, then 12, which reads A, C,
    // D, E, B. The three nested pages are written again because their parent is no longer object
    // 2. Page D inherits the 180 degree rotation from node 4, and page E overrides it with 90.
    auto objects = base("10 0 R 3 0 R 12 0 R", 5);
    objects[3] = "<< /Type /Pages /Parent 2 0 R /Kids [14 0 R 4 0 R] /Count 3 >>";
    objects[4] = "<< /Type /Pages /Parent 3 0 R /Rotate 180 /Kids [16 0 R 18 0 R] /Count 2 >>";
    objects[14] = page(3, 15);
    objects[16] = page(4, 17);
    objects[18] = page(4, 19, " /Type /Page /Rotate 90 /Annots [<< /Subtype /Link /Rect [0 0 1 1] >>]");
    cases.push_back({"nested nodes", pdf_of(objects), {"Page A", "Page C", "Page D", "Page E", "Page B"}});
  }
  {
    auto objects = base("10 0 R 12 0 R", 2);
    // The title holds text that looks like a key, the end of a dictionary and the end of an
    // object, and its escaped parenthesis does not close the string. A scan that ignored string
    // bounds would take these for structure.
    objects[12] = page(2, 13, " /Type /Page /Title (a /Kids [10 0 R] >> \\) endobj) /Note <2F4B696473>");
    cases.push_back({"keys inside strings", pdf_of(objects), {"Page A", "Page B"}});
  }
  {
    auto objects = base("10 0 R 12 0 R", 2);
    objects[12] = page(2, 13, "");
    cases.push_back({"a page without its type", pdf_of(objects), {"Page A", "Page B"}});
  }
  // /Count says 2 while the list has three entries. Three pages are expected, the repeated one
  // without text.
  cases.push_back({"a page listed twice", pdf_of(base("10 0 R 12 0 R 10 0 R", 2)), {"Page A", "Page B", ""}});
  {
    // The second page has no object number of its own: its dictionary stands directly in /Kids,
    // and object 12 is gone. It still counts as a page.
    auto objects = base("10 0 R " + page(2, 13), 2);
    objects.erase(12);
    cases.push_back({"a page written inside the list", pdf_of(objects), {"Page A", ""}});
  }
  {
    auto objects = base("3 0 R 12 0 R", 2);
    // In a PDF name #69 stands for the letter i, so this key is /Kids although a plain search for
    // that word misses it.
    objects[3] = "<< /Type /Pages /Parent 2 0 R /K#69ds [10 0 R] /Count 1 >>";
    objects[10] = page(3, 11);
    cases.push_back({"an escaped name", pdf_of(objects), {"Page A", "Page B"}});
  }
  {
    // Object 2 is gone and the catalog points at page 10, so the node that lists both pages can be
    // reached from there only through the page's /Parent. Two pages are still counted.
    auto objects = base("10 0 R 12 0 R", 2, 3);
    objects[1] = "<< /Type /Catalog /Pages 10 0 R >>";
    objects[3] = "<< /Type /Pages /Kids [10 0 R 12 0 R] /Count 2 >>";
    objects.erase(2);
    cases.push_back({"a catalog naming a page as the tree", pdf_of(objects), {"Page A", ""}});
  }
  {
    auto objects = base("10 0 R 12 0 R", 2);
    // The comment ends at the newline, so /Parent and what follows it belong to the page.
    objects[12] = "<< /Type /Page % a note\n /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 13 0 R "
                  "/Resources << /Font << /F1 99 0 R >> >> >>";
    cases.push_back({"a comment in a page", pdf_of(objects), {"Page A", "Page B"}});
  }
  {
    auto objects = base("10 0 R 3 0 R", 1);
    // Node 3 lists the root as its child. The empty list of texts says that opening must fail.
    objects[3] = "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>";
    cases.push_back({"a loop", pdf_of(objects), {}});
  }
  {
    auto objects = base("3 0 R", 2, 3);
    // Without /Type, only its /Kids and /Count show that object 3 is a node and not a page.
    objects[3] = "<< /Parent 2 0 R /Kids [10 0 R 12 0 R] /Count 2 >>";
    cases.push_back({"a node without its type", pdf_of(objects), {"Page A", "Page B"}});
  }
  cases.push_back({"bytes before the header", pdf_of(base("10 0 R 12 0 R", 2), "junk\n"), {"Page A", "Page B"}});
  {
    std::string bytes = pdf_of(base("10 0 R 12 0 R", 2));
    // The table places page B where its content stream starts.
    const std::size_t table = bytes.find("xref\n");
    // This is the start of object 13, the content of page B, while the entry replaced below
    // belongs to object 12.
    const std::size_t stream = bytes.find("13 0 obj");
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", stream);
    // Skips the "xref" line and the line with the entry count, which leaves the start of entry 0.
    // Entry 12 then begins 12 * 20 = 240 bytes on, and a replacement of the same 20 bytes leaves
    // the others in place.
    const std::size_t first_entry = bytes.find('\n', bytes.find('\n', table) + 1) + 1;
    bytes.replace(first_entry + 12 * 20, 20, entry);
    cases.push_back({"a damaged table", bytes, {"Page A", "Page B"}});
  }
  return cases;
}

class PdfPageWindowTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the library's location is known by the time
  // load_pdf_backend is called.
  static void SetUpTestSuite() {
    platform::set_pdf_library_candidates({fs::path(MORVANE_BINARY_DIR) / "src" / platform::kPdfLibraryFileName});
  }
};

// Flattens a page's facts, or its error, into one string, so that a failed page compares like any
// other and a mismatch prints both sides in full.
std::string describe(const std::expected<MorvanePdfPageInfo, std::string>& info) {
  if (!info) return "error: " + info.error();
  return std::to_string(info->width_points) + "x" + std::to_string(info->height_points) + " r" +
         std::to_string(info->rotation) + " o" + std::to_string(info->objects) + " i" + std::to_string(info->images) +
         " p" + std::to_string(info->paths) + " l" + std::to_string(info->links);
}

// The document opened whole is first held against the texts written in the table, and then serves
// as the reference for the windows.
TEST_F(PdfPageWindowTest, EveryWindowAnswersAsTheWholeDocumentDoes) {
  auto backend = load_pdf_backend();
  ASSERT_TRUE(backend) << backend.error();
  for (const auto& tree : tree_cases()) {
    SCOPED_TRACE(tree.name);
    auto whole = detail::PdfDocument::open(*backend, tree.bytes);
    if (tree.texts.empty()) {
      ASSERT_FALSE(whole);
    } else {
      ASSERT_TRUE(whole) << whole.error();
      ASSERT_EQ(whole->page_count(), tree.texts.size());
      for (std::uint32_t index = 0; index < tree.texts.size(); ++index) {
        EXPECT_EQ(detail::pdf_page_text(*whole, index), tree.texts[index]) << index;
      }
    }
    const std::uint64_t pages = tree.texts.size();
    // Starts run to one past the page count, so some windows hold no page at all. For a tree that
    // cannot be opened the count is 0 and the starts 0 and 1 are still tried, which must fail with
    // the same error.
    for (std::uint64_t first = 0; first <= pages + 1; ++first) {
      // A count of 20 reaches beyond the end of all these trees, the largest of which has five
      // pages.
      for (const std::uint64_t count : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{20}}) {
        SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(count));
        auto window = detail::PdfDocument::open(*backend, tree.bytes, {first, count});
        ASSERT_EQ(static_cast<bool>(window), static_cast<bool>(whole));
        if (!whole) {
          EXPECT_EQ(window.error(), whole.error());
          continue;
        }
        ASSERT_EQ(window->page_count(), whole->page_count());
        // Inside the window first, then the pages outside it.
        for (std::uint32_t index = static_cast<std::uint32_t>(first); index < pages + 1; ++index) {
          EXPECT_EQ(describe(window->page_info(index)), describe(whole->page_info(index))) << index;
          EXPECT_EQ(window->raw_page_text(index), whole->raw_page_text(index)) << index;
        }
        // Pages before the window are asked for last, once the pages from its start onward have
        // been read.
        for (std::uint32_t index = 0; index < first && index < pages; ++index) {
          EXPECT_EQ(describe(window->page_info(index)), describe(whole->page_info(index))) << index;
        }
      }
    }
  }
}

// Damage of every kind to the tree's objects, one byte at a time: whatever
// the document then answers, a window of it answers the same.
TEST_F(PdfPageWindowTest, ADamagedTreeStillAnswersAsTheWholeDocumentDoes) {
  auto backend = load_pdf_backend();
  ASSERT_TRUE(backend) << backend.error();
  const std::string plain = tree_cases().front().bytes;
  // Damage stays in front of the table, so the table and the trailer remain whole, while the
  // header, the tree, the contents and the font can be hit.
  const std::size_t table = plain.find("xref\n");
  const std::string_view replacements = "/<>[]()%#\\ \n0123456789RKidsTypePage";
  // A fixed seed gives the same damage in each run. The generator's raw output is set by the C++
  // standard, unlike that of the distributions, so taking remainders keeps the rounds equal across
  // standard libraries too.
  std::mt19937 random(83);
  for (int round = 0; round < 1000; ++round) {
    std::string bytes = plain;
    // Rounds 0, 1 and 2 make one, two and three changes, and then it starts over. A byte may be
    // hit twice or replaced by itself, so a round can change less than that.
    for (int change = 0; change < 1 + round % 3; ++change) {
      bytes[random() % table] = replacements[random() % replacements.size()];
    }
    SCOPED_TRACE(bytes.substr(0, table));
    auto whole = detail::PdfDocument::open(*backend, bytes);
    // Starts run from 0 to 5. The undamaged tree has five pages, so 5 begins past its end.
    const std::uint64_t first = random() % 6;
    auto window = detail::PdfDocument::open(*backend, bytes, {first, 2});
    ASSERT_EQ(static_cast<bool>(window), static_cast<bool>(whole));
    if (!whole) {
      EXPECT_EQ(window.error(), whole.error());
      continue;
    }
    ASSERT_EQ(window->page_count(), whole->page_count());
    // Runs on to the last page, so the pages behind the two in the window are compared as well.
    for (std::uint32_t index = static_cast<std::uint32_t>(first); index < whole->page_count(); ++index) {
      ASSERT_EQ(describe(window->page_info(index)), describe(whole->page_info(index))) << index;
      ASSERT_EQ(window->raw_page_text(index), whole->raw_page_text(index)) << index;
    }
  }
}

}  // namespace
}  // namespace morvane::documents
