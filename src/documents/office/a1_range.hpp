#pragma once

// A1 cell and range texts of spreadsheets, zero-based inside.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace morvane::documents {

struct A1Range {
  std::uint64_t start_row = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_row = 0;
  std::uint64_t end_column = 0;
  friend bool operator==(const A1Range&, const A1Range&) = default;
};

// (row, column) of one reference such as "B2"; blanks around it are allowed.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_a1_cell(std::string_view text);
// "B2" or "B2:C3", ascending.
std::expected<A1Range, std::string> parse_a1_range(std::string_view text);

// Bijective base 26: 0 is "A", 25 "Z", 26 "AA", 702 "AAA".
std::string column_letters(std::uint64_t column);
// "A1:B2", both corners also for a single cell.
std::string format_a1_range(std::uint64_t first_row, std::uint64_t first_column, std::uint64_t last_row,
                            std::uint64_t last_column);

// The range's cell count, or the cell-limit text when it is above 50,000 or
// the count overflows.
std::expected<std::uint64_t, std::string> checked_cell_count(const A1Range& range);

}  // namespace morvane::documents
