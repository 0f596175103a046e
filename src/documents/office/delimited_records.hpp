#pragma once

// Records of delimited text: quotes with doubled quotes inside, records
// ending at CR, LF or both, blank lines skipped, rows of any width.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace morvane::documents {

// One record more than the previews accept, so that they can tell.
inline constexpr std::size_t kDelimitedRecordLimit = 100'001;

struct DelimitedRecords {
  std::vector<std::vector<std::string>> rows;
};

std::expected<DelimitedRecords, std::string> split_delimited(std::string_view text, char delimiter,
                                                             std::size_t max_records);
// The delimiter argument's first byte, a tab for tsv, or the best scored of
// ',', ';', tab and '|' (ties to the later).
char choose_delimiter(std::string_view text, std::string_view format, const nlohmann::json& arguments);
// The delimiter as a one-character text (a byte above 0x7F as that code point).
std::string delimiter_text(char delimiter);

}  // namespace morvane::documents
