// Delimited text (CSV, TSV) as the document readers take it: the encoding,
// the delimiter (given on a first line starting with "@", else chosen from
// the first lines), the records. Records written back with every field
// quoted read as the same records.

#include <string>

#include <nlohmann/json.hpp>

#include "documents/office/basic_readers.hpp"
#include "documents/office/delimited_records.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace morvane;

std::string quoted_records(const documents::DelimitedRecords& records, char delimiter) {
  std::string out;
  for (const auto& row : records.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += delimiter;
      out += '"';
      for (char c : row[i]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      out += '"';
    }
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  nlohmann::json arguments = nlohmann::json::object();
  if (input.rest().starts_with('@')) arguments["delimiter"] = std::string(input.line().substr(1));
  auto decoded = documents::decode_text_encoding(input.rest(), std::nullopt);
  if (!decoded) fuzz::property_violated("decoding without a label failed");
  const std::string& text = decoded->first;
  const char delimiter = documents::choose_delimiter(text, "csv", arguments);
  auto records = documents::split_delimited(text, delimiter, documents::kDelimitedRecordLimit);
  if (!records) {
    fuzz::show("refused: " + records.error());
    return 0;
  }
  fuzz::show("read: " + std::to_string(records->rows.size()) + " records split by '" +
             documents::delimiter_text(delimiter) + "'");
  // Quoting cannot set apart a delimiter that is itself the quote or a line
  // end, which the delimiter argument may still name.
  if (delimiter == '"' || delimiter == '\r' || delimiter == '\n') return 0;
  auto again = documents::split_delimited(quoted_records(*records, delimiter), delimiter,
                                          documents::kDelimitedRecordLimit);
  if (!again || again->rows != records->rows) fuzz::property_violated("quoted records do not read back the same");
  return 0;
}
