/*
 * Builds small office packages in memory, so that tests can state a document by its body or its
 * cells alone. The functions for the single formats wrap the caller's text in the fewest parts a
 * reader needs and pass them to package_of, which zips them. For XLSB the sheet is binary, so
 * BinaryRecords, le32 and wide first put its records together byte by byte.
 */
#pragma once

// Office files built by the tests: packages from their parts, an XLSB from
// its records.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "documents/detail/archives/zip_writer.hpp"

namespace morvane::documents::testing {

// Parts keep the order given. Entries carry the current time, so two packages of equal parts may
// differ in their bytes.
inline std::string package_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  detail::ZipWriter writer;
  for (const auto& [name, data] : parts) writer.add_file(name, data, std::chrono::system_clock::now());
  return writer.finish();
}

// The body goes in unescaped, so the caller has to pass well-formed XML.
inline std::string docx_of(const std::string& body_xml) {
  return package_of({{"[Content_Types].xml", "<Types/>"},
                     {"word/document.xml",
                      R"(<?xml version="1.0"?><w:document xmlns:w="w"><w:body>)" + body_xml + "</w:body></w:document>"}});
}

// One sheet "Data" whose cells are given as <c> elements of their rows.
inline std::string xlsx_of(const std::string& sheet_data, const std::string& shared = "",
                           const std::string& styles = "") {
  // The sheet is found in two steps: the workbook names rId1, and the relationships part maps rId1
  // to a path relative to xl/.
  std::vector<std::pair<std::string, std::string>> parts = {
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>"}};
  // An empty argument leaves the part out altogether.
  if (!shared.empty()) parts.emplace_back("xl/sharedStrings.xml", "<sst>" + shared + "</sst>");
  if (!styles.empty()) parts.emplace_back("xl/styles.xml", "<styleSheet>" + styles + "</styleSheet>");
  return package_of(parts);
}

// The mimetype part goes first, as OpenDocument packages have it.
inline std::string ods_of(const std::string& table_xml) {
  return package_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                     {"content.xml",
                      R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body>)"
                      R"(<office:spreadsheet><table:table table:name="Data">)" +
                          table_xml + "</table:table></office:spreadsheet></office:body></office:document-content>"}});
}

// Writes records one after another, each as type, data size and data. add returns the object
// itself so that calls can be chained.
class BinaryRecords {
 public:
  BinaryRecords& add(std::uint32_t type, const std::string& data) {
    varint(type);
    varint(static_cast<std::uint32_t>(data.size()));
    out_ += data;
    return *this;
  }
  const std::string& bytes() const { return out_; }

 private:
  // Seven bits go into a byte, lowest first, and the high bit says that more follow: 156 becomes
  // 9C 01. Zero still writes one byte.
  void varint(std::uint32_t value) {
    do {
      char byte = static_cast<char>(value & 0x7F);
      value >>= 7;
      if (value != 0) byte = static_cast<char>(byte | 0x80);
      out_ += byte;
    } while (value != 0);
  }
  std::string out_;
};

inline std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A character count, then two bytes for each character: "Data" takes 4 + 8 bytes. Text beyond
// ASCII would be split into wrong characters.
inline std::string wide(const std::string& ascii) {
  std::string s = le32(static_cast<std::uint32_t>(ascii.size()));
  for (char c : ascii) {
    s += c;
    s += '\0';
  }
  return s;
}

inline std::string xlsb_of(const std::string& sheet_records) {
  // bytes() refers into a temporary object, so the result has to be copied into a string here.
  const std::string workbook =
      BinaryRecords().add(156, le32(0) + le32(1) + wide("rId1") + wide("Data")).bytes();
  return package_of({{"xl/workbook.bin", workbook},
                     {"xl/_rels/workbook.bin.rels",
                      R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.bin"/></Relationships>)"},
                     {"xl/worksheets/sheet1.bin", sheet_records}});
}

}  // namespace morvane::documents::testing
