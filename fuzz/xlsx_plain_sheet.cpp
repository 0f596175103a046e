// A worksheet part read by the plain scan and by the full reader: where the
// scan takes the part, the full reader reads it without error and yields the
// same cells in the same order.

#include <string>
#include <tuple>
#include <vector>

#include "documents/detail/office/xlsx_plain_sheet.hpp"
#include "documents/detail/office/xlsx_sheet_stream.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace morvane::documents;
using namespace morvane::documents::detail;

using Cells = std::vector<std::tuple<std::uint64_t, std::uint64_t, int, std::int64_t, double, bool, bool, std::string,
                                     std::string>>;

void add(Cells& cells, std::uint64_t row, std::uint64_t column, const WorkbookCell& c) {
  // NaN is compared by its text: two readings of one NaN are equal.
  const double number = c.number == c.number ? c.number : 0;
  cells.emplace_back(row, column, static_cast<int>(c.kind), c.integer, number, c.boolean, c.duration, c.text, c.formula);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> strings = {"Head", "a & b", ""};
  static const std::vector<DateFormat> styles = {{}, {true, false}, {true, true}};
  const morvane::fuzz::FuzzInput input(data, size);
  const std::string_view xml = input.rest();
  Cells plain, full;
  const bool taken = scan_plain_sheet_cells(xml, strings, styles, [&](auto row, auto column, const auto& cell) {
    add(plain, row, column, cell);
    return true;
  });
  if (!taken) {
    morvane::fuzz::show("declined");
    return 0;
  }
  const auto read =
      stream_sheet_cells(xml, strings, styles, [&](PlacedCell placed) { add(full, placed.row, placed.column, placed.cell); });
  if (!read) morvane::fuzz::property_violated("a part the plain scan took fails the full reader");
  if (plain != full) morvane::fuzz::property_violated("the plain scan and the full reader differ in cells");
  morvane::fuzz::show("taken: " + std::to_string(plain.size()) + " cells");
  return 0;
}
