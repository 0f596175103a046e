/*
 * Turns delimited text into rows and answers the spreadsheet tools from them. The bytes are
 * decoded first, the delimiter is chosen from the decoded text, and only then is the text split; a
 * failure in decoding or splitting ends the call with its message. The tool id then picks between
 * a cell search, a summary of the sheet's shape and the values of an A1 range. The text is
 * presented as a single sheet named Sheet1, whose row numbers count records, so skipped blank
 * lines have no number.
 */
#include <fmt/format.h>

#include "documents/office/a1_range.hpp"
#include "documents/office/basic_readers.hpp"
#include "documents/office/delimited_records.hpp"
#include "documents/office/office_texts.hpp"
#include "documents/office/text_search.hpp"
#include "documents/office/workbook.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

// One pass over the bytes: field gathers the current value and record the finished fields of the
// current row. With ',' the line a,"x,""y" gives two fields, a and x,"y. A delimiter at the end of
// a line leaves an empty last field, so a, is two fields as well.
std::expected<DelimitedRecords, std::string> split_delimited(std::string_view text, char delimiter,
                                                             std::size_t max_records) {
  DelimitedRecords records;
  std::vector<std::string> record;
  std::string field;
  // Tells a blank line from a record whose fields are empty: a line holding only "" sets it and so
  // still gives one record.
  bool in_record = false;
  std::size_t i = 0;
  const auto end_field = [&] {
    record.push_back(std::move(field));
    // A moved-from string has an unspecified value, and the quote test below relies on field being
    // empty at the start of a value.
    field.clear();
  };
  const auto end_record = [&] {
    end_field();
    records.rows.push_back(std::move(record));
    record.clear();
    in_record = false;
  };
  while (i < text.size() && records.rows.size() < max_records) {
    const char c = text[i];
    if (!in_record && (c == '\r' || c == '\n')) {
      ++i;  // a line end where a record would begin: blank lines give none
      continue;
    }
    in_record = true;
    // A quote opens quoting only while the field is empty, so a"b keeps its quote as text. What
    // follows the closing quote is appended to the same field, and a quote left open runs to the
    // end of the text, line ends included.
    if (c == '"' && field.empty()) {
      // A quoted field: up to the lone closing quote; doubled quotes are one.
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      continue;
    }
    if (c == delimiter) {
      end_field();
      ++i;
    } else if (c == '\r' || c == '\n') {
      end_record();
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else {
      field += c;
      ++i;
    }
  }
  // Keeps a last record that has no line end. After a final line end in_record is false, so no
  // empty record is added.
  if (in_record && records.rows.size() < max_records) end_record();
  // Splitting works on bytes, so a delimiter above 0x7F can cut a character in two: splitting at
  // 0xC3 leaves the lone byte 0xA9 of an é. The number in the message counts records from 1.
  for (std::size_t r = 0; r < records.rows.size(); ++r) {
    for (const std::string& value : records.rows[r]) {
      if (!validate_utf8(value)) {
        return std::unexpected(fmt::format("CSV record {} splits a multi-byte character", r + 1));
      }
    }
  }
  return records;
}

// A non-empty delimiter argument wins even for tsv; an empty one or one that is not a string falls
// through to the format and then to the scores.
char choose_delimiter(std::string_view text, std::string_view format, const nlohmann::json& arguments) {
  if (arguments.is_object() && arguments.contains("delimiter") && arguments["delimiter"].is_string()) {
    const std::string& given = arguments["delimiter"].get_ref<const std::string&>();
    if (!given.empty()) return given.front();
  }
  if (format == "tsv") return '\t';
  char best = ',';
  std::size_t best_score = 0;
  for (const char candidate : {',', ';', '\t', '|'}) {
    const std::size_t score = score_delimiter_candidate(text, candidate);
    // Scores of 3, 3, 1 and 0 pick ';', and four equal scores end at '|'.
    if (score >= best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

std::string delimiter_text(char delimiter) {
  std::string text;
  // Without the cast a byte above 0x7F could be negative where char is signed and would not name a
  // code point.
  append_utf8(text, static_cast<unsigned char>(delimiter));
  return text;
}

ReaderResult read_delimited_text(const OfficeSource& source, const DetectedOfficeFile& file, std::string_view tool_id,
                                 const nlohmann::json& arguments) {
  std::optional<std::string> label;
  if (arguments.is_object() && arguments.contains("encoding") && arguments["encoding"].is_string()) {
    label = arguments["encoding"].get<std::string>();
  }
  auto decoded = decode_text_encoding(source.bytes, label);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const auto& [text, encoding] = *decoded;
  const char delimiter = choose_delimiter(text, file.format, arguments);
  auto records = split_delimited(text, delimiter, kDelimitedRecordLimit);
  if (!records) return std::unexpected(std::move(records.error()));
  const auto& rows = records->rows;
  std::size_t width = 0;
  bool irregular = false;
  for (const auto& row : rows) {
    // Widths are compared with the first record, while width keeps the widest; records of 2, 3 and
    // 2 fields give width 3 and irregular true.
    if (!rows.empty() && row.size() != rows.front().size()) irregular = true;
    width = std::max(width, row.size());
  }
  nlohmann::json output;
  std::vector<ReaderWarning> warnings;
  if (tool_id == "internal.spreadsheet_basic.search") {
    // The query is lowered once and each cell as it is compared. Without a query the search text
    // is empty, which is found in any cell, so the first cells up to max_results are returned.
    const std::string query = arguments.is_object() && arguments.contains("query") && arguments["query"].is_string()
                                  ? unicode_lower(arguments["query"].get<std::string>())
                                  : std::string();
    const std::uint64_t max_results = bounded_count(arguments, "maxResults", 200, 50);
    nlohmann::json results = nlohmann::json::array();
    for (std::size_t r = 0; r < rows.size() && results.size() < max_results; ++r) {
      for (std::size_t c = 0; c < rows[r].size() && results.size() < max_results; ++c) {
        if (unicode_lower(rows[r][c]).find(query) == std::string::npos) continue;
        results.push_back({{"sheet", "Sheet1"}, {"row", r + 1}, {"column", c + 1}, {"raw", rows[r][c]}});
      }
    }
    output = {{"results", std::move(results)}};
  } else if (tool_id == "internal.spreadsheet_basic.inspect") {
    output = {{"sheetCount", 1},
              {"sheets", nlohmann::json::array({{{"name", "Sheet1"}, {"height", rows.size()}, {"width", width}}})},
              {"delimiter", delimiter_text(delimiter)},
              {"encoding", encoding},
              {"irregularRowWidths", irregular}};
    if (irregular) warnings.push_back({std::string(kIrregularRowsCode), std::string(kIrregularRowsMessage)});
  } else {
    const bool has_range = arguments.is_object() && arguments.contains("range") && arguments["range"].is_string();
    auto range = parse_a1_range(has_range ? arguments["range"].get<std::string>() : "A1");
    if (!range) return std::unexpected(std::move(range.error()));
    // The size of the range is checked before the loops, which build a value for each requested
    // cell whether or not the text has one.
    if (auto count = checked_cell_count(*range); !count) return std::unexpected(std::move(count.error()));
    nlohmann::json out_rows = nlohmann::json::array();
    // Range bounds are zero-based and inclusive here, unlike the row and column numbers of search,
    // which start at 1. Cells past the last record or past the end of a short one become null, so
    // the answer keeps the requested shape.
    for (std::uint64_t r = range->start_row; r <= range->end_row; ++r) {
      nlohmann::json cells = nlohmann::json::array();
      for (std::uint64_t c = range->start_column; c <= range->end_column; ++c) {
        if (r < rows.size() && c < rows[r].size()) {
          cells.push_back(cell_to_typed_value(rows[r][c]));
        } else {
          cells.push_back(nullptr);
        }
      }
      out_rows.push_back(std::move(cells));
    }
    output = {
        {"sheet", "Sheet1"},
        {"range", arguments.is_object() && arguments.contains("range") ? arguments["range"] : nlohmann::json(nullptr)},
        {"rows", std::move(out_rows)},
        {"delimiter", delimiter_text(delimiter)},
        {"encoding", encoding}};
  }
  return reader_result_metadata(file, std::move(output), true, std::move(warnings));
}

}  // namespace morvane::documents
