/*
 * Assembles complete PDF files in memory as strings, and reads the size back from a PNG header. A
 * page description is turned into numbered PDF objects, which are then written out one after
 * another while their byte offsets are noted for the cross-reference table. Object numbers follow
 * from the order in which objects are appended, so references are worked out by arithmetic and
 * that order must not change.
 */
#pragma once

// Small PDF files written by the tests themselves: pages of any size, crop
// box and rotation, with text, paths, images, forms and links as asked.

#include <array>
#include <cstdint>
#include <utility>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::testing {

struct PdfPageSpec {
  double width = 612;
  double height = 792;
  // Written to /CropBox in this order, so PDF's corner form applies: left, bottom, right, top.
  std::optional<std::array<double, 4>> crop_box;
  int rotate = 0;
  std::string content;  // the page's content stream; /F1, /Im1 and /Fm1 are in its resources
  // How many link annotations to add; all share the same 10 by 10 rectangle at the origin.
  int links = 0;
};

// One line of Helvetica text at the top of the page.
inline std::string pdf_text(std::string_view text) {
  // The text goes into a PDF literal string as it is, so parentheses in it must balance and a
  // backslash starts an escape.
  return "BT /F1 12 Tf 72 720 Td (" + std::string(text) + ") Tj ET\n";
}

// Objects 1 to 5 are the catalog, page tree, font, image and form. Page i is then object 6 + 2i
// and its content 7 + 2i, with the optional title last. Two pages and a title give pages 6 and 8,
// contents 7 and 9, and title 10.
inline std::string make_pdf(const std::vector<PdfPageSpec>& pages, std::string_view title = {}) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  const auto number = [](double value) {
    char buffer[64];
    // %g writes 612 rather than 612.000000 and keeps six significant digits.
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return std::string(buffer);
  };
  const auto stream = [](std::string_view dictionary, std::string_view data) {
    // /Length counts the data alone, not the newline put before endstream.
    return "<< " + std::string(dictionary) + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
           std::string(data) + "\nendstream";
  };
  const std::size_t first_page = 6;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.push_back(stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8",
                           std::string(1, '\x80')));
  // A form of two painted paths, which count as one object of the page.
  objects.push_back(stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100]", "0 0 10 10 re f 20 20 10 10 re S"));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& page = pages[i];
    std::string dictionary = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(page.width) + " " +
                             number(page.height) + "] /Contents " + std::to_string(first_page + 2 * i + 1) +
                             " 0 R /Resources << /Font << /F1 3 0 R >> /XObject << /Im1 4 0 R /Fm1 5 0 R >> >>";
    if (page.crop_box) {
      const auto& box = *page.crop_box;
      dictionary += " /CropBox [" + number(box[0]) + " " + number(box[1]) + " " + number(box[2]) + " " +
                    number(box[3]) + "]";
    }
    if (page.rotate != 0) dictionary += " /Rotate " + std::to_string(page.rotate);
    if (page.links > 0) {
      dictionary += " /Annots [";
      for (int link = 0; link < page.links; ++link) {
        dictionary += " << /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Border [0 0 0] >>";
      }
      dictionary += " ]";
    }
    objects.push_back(dictionary + " >>");
    objects.push_back(stream("", page.content));
  }
  std::string trailer_info;
  if (!title.empty()) {
    objects.push_back("<< /Title (" + std::string(title) + ") >>");
    // Taken after the push, so the size is the title object's own number.
    trailer_info = " /Info " + std::to_string(objects.size()) + " 0 R";
  }
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Noted before the object is appended, so it is the offset of its "n 0 obj" line from the
    // start of the file.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The count is one higher than the number of objects because entry 0, the head of the free list,
  // comes first.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char entry[32];
    // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a space,
    // the letter, then a space and newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer_info +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The width and height a PNG file's header declares.
inline std::pair<std::uint32_t, std::uint32_t> png_dimensions(std::string_view png) {
  const auto be32 = [&](std::size_t at) {
    // Each char passes through uint8_t first; a negative char widened directly would set all the
    // higher bits. Bytes 00 00 02 64 give 612.
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // Width is at bytes 16 to 19 and height at 20 to 23, so shorter input yields 0 by 0 instead of
  // reading past the end.
  return png.size() < 24 ? std::make_pair(0u, 0u) : std::make_pair(be32(16), be32(20));
}

// `count` letter-size pages, page n saying "Page n".
inline std::string make_numbered_pdf(std::size_t count) {
  std::vector<PdfPageSpec> pages(count);
  for (std::size_t i = 0; i < count; ++i) pages[i].content = pdf_text("Page " + std::to_string(i + 1));
  return make_pdf(pages);
}

}  // namespace morvane::testing
