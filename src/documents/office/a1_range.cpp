/*
 * Converts between spreadsheet references, with letters and one-based rows, and zero-based
 * indexes, and counts the cells of a range. parse_a1_range reads both corners with parse_a1_cell
 * and refuses an end that lies before its start; checked_cell_count needs that order, since it
 * subtracts unsigned values.
 */
#include "documents/office/a1_range.hpp"

#include "documents/office/office_texts.hpp"
#include "utils/text.hpp"

namespace morvane::documents {

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_a1_cell(std::string_view text) {
  const std::string upper = [&] {
    std::string out(trim_unicode_whitespace(text));
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }();
  const std::size_t digit = upper.find_first_of("0123456789");
  if (digit == std::string::npos) return std::unexpected(std::string(kMissingRow));
  // At least one letter must come before the digits. That makes the column 1 or more, so taking 1
  // off at the end cannot wrap.
  if (digit == 0) return std::unexpected(std::string(kInvalidColumn));
  std::uint64_t column = 0;
  for (std::size_t i = 0; i < digit; ++i) {
    const char c = upper[i];
    if (c < 'A' || c > 'Z') return std::unexpected(std::string(kInvalidColumn));
    // Base 26 with A as 1: for "AB12" the column goes 1, then 1 * 26 + 2 = 28, and is returned as
    // 27 with row 11.
    if (__builtin_mul_overflow(column, 26u, &column) ||
        __builtin_add_overflow(column, static_cast<std::uint64_t>(c - 'A' + 1), &column)) {
      return std::unexpected(std::string(kColumnOverflow));
    }
  }
  std::uint64_t row = 0;
  for (std::size_t i = digit; i < upper.size(); ++i) {
    const char c = upper[i];
    if (c < '0' || c > '9' || __builtin_mul_overflow(row, 10u, &row) ||
        __builtin_add_overflow(row, static_cast<std::uint64_t>(c - '0'), &row)) {
      return std::unexpected(std::string(kInvalidRow));
    }
  }
  if (row == 0) return std::unexpected(std::string(kOneBased));
  return std::pair{row - 1, column - 1};
}

std::expected<A1Range, std::string> parse_a1_range(std::string_view text) {
  const std::size_t colon = text.find(':');
  auto start = parse_a1_cell(text.substr(0, colon));
  if (!start) return std::unexpected(std::move(start.error()));
  // Without a colon the end stays a copy of the start, so "B2" is a range of one cell.
  auto end = start;
  std::string_view rest;
  if (colon != std::string_view::npos) {
    rest = text.substr(colon + 1);
    end = parse_a1_cell(rest.substr(0, rest.find(':')));
    if (!end) return std::unexpected(std::move(end.error()));
  }
  // A second colon, as in "A1:B2:C3", is still in rest and gets the same refusal as a descending
  // range.
  if (rest.find(':') != std::string_view::npos || end->first < start->first || end->second < start->second) {
    return std::unexpected(std::string(kNotAscending));
  }
  return A1Range{start->first, start->second, end->first, end->second};
}

std::string column_letters(std::uint64_t column) {
  std::string letters;
  // Bijective base 26 over 1-based numbers; done in 128 bits so that the
  // largest index does not wrap.
  unsigned __int128 number = static_cast<unsigned __int128>(column) + 1;
  while (number > 0) {
    // There is no zero digit, so 1 to 26 is shifted to 0 to 25 first. Column 27 starts as 28: 27 %
    // 26 gives B, 27 / 26 leaves 1, which gives A, hence "AB".
    --number;
    letters.insert(letters.begin(), static_cast<char>('A' + static_cast<int>(number % 26)));
    number /= 26;
  }
  return letters;
}

std::string format_a1_range(std::uint64_t first_row, std::uint64_t first_column, std::uint64_t last_row,
                            std::uint64_t last_column) {
  const auto row_text = [](std::uint64_t row) { return std::to_string(row + 1); };
  return column_letters(first_column) + row_text(first_row) + ":" + column_letters(last_column) + row_text(last_row);
}

std::expected<std::uint64_t, std::string> checked_cell_count(const A1Range& range) {
  const unsigned __int128 rows = static_cast<unsigned __int128>(range.end_row - range.start_row) + 1;
  const unsigned __int128 columns = static_cast<unsigned __int128>(range.end_column - range.start_column) + 1;
  // Each side is tested alone first, because two sides of 2^64 would multiply to 2^128 and wrap to
  // 0 even in 128 bits.
  if (rows > kMaxReturnedCells || columns > kMaxReturnedCells || rows * columns > kMaxReturnedCells) {
    return std::unexpected(std::string(kCellLimit));
  }
  return static_cast<std::uint64_t>(rows * columns);
}

}  // namespace morvane::documents
