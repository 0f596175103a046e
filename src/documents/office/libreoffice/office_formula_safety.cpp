/*
 * Walks an Excel operation list and refuses it at the first formula that calls a function from one
 * of two deny lists. check_excel_operation_formulas picks the text out of each operation, and
 * check_formula has scan_formula_functions list the functions it calls and compares each name with
 * both tables. The list itself is never changed; the result is either empty or the refusal text.
 */
#include "documents/office/libreoffice/office_formula_safety.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents/office/libreoffice/office_automation_texts.hpp"
#include "documents/office/spreadsheet_request.hpp"

namespace morvane::documents {

namespace {

// Functions that fetch from a URL or another program.
constexpr std::array<std::string_view, 6> kFetchingFunctions = {"WEBSERVICE", "FILTERXML", "DDE",
                                                                "RTD",        "IMAGE",     "STOCKHISTORY"};
// Functions that take a reference or address as text, which may name
// another file ('file:///...'#$Sheet.A1), or that open or call one.
constexpr std::array<std::string_view, 4> kFileFunctions = {"INDIRECT", "HYPERLINK", "CALL", "REGISTER.ID"};

// Makes "_XLFN.WEBSERVICE" compare equal to "WEBSERVICE". The match is case-sensitive, so names
// have to arrive in upper case.
std::string_view without_future_prefix(std::string_view name) {
  for (std::string_view prefix : {"_XLFN.", "_XLWS.", "COM.MICROSOFT."}) {
    if (name.starts_with(prefix)) return name.substr(prefix.size());
  }
  return name;
}

// The scanner also gets work, which lives until the return, so a name that views into it stays
// valid while it is compared.
std::expected<void, std::string> check_formula(std::string_view formula) {
  std::string work;
  auto functions = scan_formula_functions(formula, work);
  // A formula the scanner cannot read is refused, not let through.
  if (!functions) return std::unexpected(std::move(functions.error()));
  for (const auto name : *functions) {
    const auto bare = without_future_prefix(name);
    for (const auto fetching : kFetchingFunctions) {
      if (bare == fetching) return std::unexpected(fmt::format(fmt::runtime(kUnsafeNetworkFormula), fetching));
    }
    for (const auto reaching : kFileFunctions) {
      if (bare == reaching) return std::unexpected(fmt::format(fmt::runtime(kUnsafeFileFormula), reaching));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_excel_operation_formulas(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return {};
  const auto operations = arguments.find("operations");
  if (operations == arguments.end() || !operations->is_array()) return {};
  for (const auto& entry : *operations) {
    if (!entry.is_object()) continue;
    const auto type = entry.find("type");
    if (type == entry.end() || !type->is_string()) continue;
    const nlohmann::json* formula = nullptr;
    if (*type == "set_formula") {
      if (auto found = entry.find("formula"); found != entry.end()) formula = &*found;
    } else if (*type == "set_value") {
      if (auto found = entry.find("value"); found != entry.end()) formula = &*found;
    }
    // get_ref throws on any other JSON type, so the string test has to come first.
    if (formula == nullptr || !formula->is_string()) continue;
    const auto& text = formula->get_ref<const std::string&>();
    if (!text.starts_with("=")) continue;
    if (auto checked = check_formula(text); !checked) return checked;
  }
  return {};
}

}  // namespace morvane::documents
