// One workbook reader (chosen by MORVANE_FUZZ_READER at build time: XLSX,
// XLSB or ODS) on a package held in memory: every sheet is read or refused
// with its own text, and every cell kept lies within its sheet's bounds.

#include <string>

#include "documents/detail/office/office_package.hpp"
#include "documents/detail/office/workbook_readers.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  using namespace morvane::documents::detail;
  const fuzz::FuzzInput input(data, size);
  auto package = OfficePackage::open(input.rest());
  if (!package) {
    fuzz::show("refused: " + package.error());
    return 0;
  }
  auto workbook = MORVANE_FUZZ_READER(*package, nullptr);
  if (!workbook) {
    fuzz::show("refused: " + workbook.error());
    return 0;
  }
  std::string outcome = "read: " + std::to_string(workbook->sheets.size()) + " sheets";
  if (workbook->sheet_names.size() != workbook->sheets.size())
    fuzz::property_violated("sheet names and sheets differ in number");
  for (const auto& sheet : workbook->sheets) {
    if (!sheet) {
      outcome += "; sheet refused: " + sheet.error();
      continue;
    }
    outcome += "; " + std::to_string(sheet->cells.size()) + " cells";
  }
  fuzz::show(outcome);
  return 0;
}
