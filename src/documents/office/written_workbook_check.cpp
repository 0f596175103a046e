#include <cmath>

#include <fmt/format.h>

#include "documents/office/spreadsheet_texts.hpp"
#include "documents/office/spreadsheet_writer.hpp"
#include "documents/office/workbook.hpp"

namespace morvane::documents {

namespace {

using Kind = WorkbookCell::Kind;

std::string_view without_leading_equals(std::string_view formula) {
  while (formula.starts_with('=')) formula.remove_prefix(1);
  return formula;
}

// Whether a requested cell survived; `cell` is none outside the used cells.
std::expected<bool, std::string> cell_matches(const nlohmann::json& wanted, const WorkbookCell* cell) {
  const Kind kind = cell != nullptr ? cell->kind : Kind::empty;
  if (wanted.is_null()) return kind == Kind::empty;
  if (wanted.is_boolean()) return kind == Kind::boolean && cell->boolean == wanted.get<bool>();
  if (wanted.is_number()) {
    const double e = wanted.get<double>();
    double x = 0;
    if (kind == Kind::integer) {
      x = static_cast<double>(cell->integer);
    } else if (kind == Kind::floating) {
      x = cell->number;
    } else {
      return false;
    }
    return std::abs(x - e) <= std::max(std::abs(e), 1.0) * 1e-9;
  }
  if (wanted.is_string()) {
    const auto& text = wanted.get_ref<const std::string&>();
    if (text.empty()) return kind == Kind::empty || (kind == Kind::string && cell->text.empty());
    return kind == Kind::string && cell->text == text;
  }
  auto tagged = read_tagged_cell(wanted);
  if (!tagged) return std::unexpected(fmt::format(fmt::runtime(kValidationFailed), tagged.error()));
  if (tagged->kind == "formula")
    return cell != nullptr && !cell->formula.empty() &&
           without_leading_equals(cell->formula) == without_leading_equals(tagged->value);
  return kind == Kind::floating || kind == Kind::date_time || kind == Kind::iso_date_time;
}

}  // namespace

std::expected<void, std::string> validate_written_workbook(std::string_view bytes, const std::vector<SheetSpec>& sheets) {
  const auto failed = [](std::string_view why) {
    return std::unexpected(fmt::format(fmt::runtime(kValidationFailed), why));
  };
  auto workbook = open_workbook_bytes(bytes);
  if (!workbook) return failed(workbook.error());
  if (workbook->sheet_names.size() != sheets.size()) return std::unexpected(std::string(kSheetNamesChanged));
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    if (workbook->sheet_names[s] != sheets[s].name) return std::unexpected(std::string(kSheetNamesChanged));
  }
  for (const SheetSpec& spec : sheets) {
    auto grid = workbook->sheet(spec.name);
    if (!grid) return failed(grid.error());
    const SheetGrid& sheet = **grid;
    // Every header is non-blank, so the used cells begin at A1.
    for (std::size_t k = 0; k < spec.columns.size(); ++k) {
      const WorkbookCell* cell = sheet.empty ? nullptr : sheet.at(0, k);
      if (cell == nullptr || cell->kind != Kind::string || cell->text != spec.columns[k].header)
        return std::unexpected(fmt::format(fmt::runtime(kHeaderChanged), spec.name, k + 1));
    }
    for (std::size_t r = 0; r < spec.rows.size(); ++r) {
      for (std::size_t c = 0; c < spec.rows[r].size(); ++c) {
        auto matches = cell_matches(spec.rows[r][c], sheet.at(r + 1, c));
        if (!matches) return std::unexpected(std::move(matches.error()));
        if (!*matches) return std::unexpected(fmt::format(fmt::runtime(kCellChanged), spec.name, r + 2, c + 1));
      }
    }
  }
  return {};
}

}  // namespace morvane::documents
