/*
 * Feeds spreadsheet edit operations to the formula check and compares the refusals word for word.
 * A table pairs the arguments of a call with the expected error, where an empty text means the
 * call is accepted, and one loop runs them all.
 */
#include "documents/office/libreoffice/office_formula_safety.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "documents/office/spreadsheet_texts.hpp"

namespace morvane::documents::office_formula_safety_test {
namespace {

using nlohmann::json;

// The doubled braces make "operations" an array holding one object; with one pair fewer it would
// be the object itself.
json set_formula(const std::string& formula) {
  return {{"operations", {{{"type", "set_formula"}, {"cell", "A1"}, {"formula", formula}}}}};
}

TEST(OfficeFormulaSafety, FetchingFunctionsAndExternalTokensAreRefused) {
  struct Case {
    json arguments;
    std::string error;  // empty: accepted
  };
  // Function names are found whatever their case, after an _xlfn. prefix and with a space before
  // the bracket, and are reported in capitals. A set_value is checked too once its text starts
  // with "=", while "WEBSERVICE(x)" without it is accepted. An address inside a string is no call,
  // and arguments without operations pass.
  const std::vector<Case> cases = {
      {set_formula(R"(=WEBSERVICE("http://127.0.0.1:9/"))"), "unsafe_formula: function 'WEBSERVICE' can reach the network"},
      {set_formula(R"(=_xlfn.webservice("x"))"), "unsafe_formula: function 'WEBSERVICE' can reach the network"},
      {set_formula(R"(=FILTERXML(A1,"//a"))"), "unsafe_formula: function 'FILTERXML' can reach the network"},
      {set_formula("=[1]Sheet1!A1"), std::string(kUnsafeReference)},
      {set_formula("=cmd|'/c calc'!A0"), std::string(kUnsafeReference)},
      {{{"operations", {{{"type", "set_value"}, {"cell", "B2"}, {"value", R"(=DDE("a","b","c"))"}}}}},
       "unsafe_formula: function 'DDE' can reach the network"},
      {set_formula(R"(=INDIRECT("'file:///etc/sheets.xlsx'#$'Sheet1'.C2"))"),
       "unsafe_formula: function 'INDIRECT' can reach files outside the workbook"},
      {set_formula(R"(=indirect ("A"&B1))"), "unsafe_formula: function 'INDIRECT' can reach files outside the workbook"},
      {set_formula(R"(=HYPERLINK("file:///etc/passwd"))"),
       "unsafe_formula: function 'HYPERLINK' can reach files outside the workbook"},
      {set_formula(R"(=_xlfn.IMAGE("http://127.0.0.1/a.png"))"), "unsafe_formula: function 'IMAGE' can reach the network"},
      {set_formula("=MEDIAN(A1:A3)"), ""},
      {set_formula(R"(=ISNUMBER(A1)&"http://not-a-call")"), ""},
      {{{"operations", {{{"type", "set_value"}, {"cell", "B2"}, {"value", "WEBSERVICE(x)"}}}}}, ""},
      {json::array(), ""},
  };
  for (const auto& c : cases) {
    auto checked = check_excel_operation_formulas(c.arguments);
    if (c.error.empty()) {
      // The message is built only on failure, which matters because error() may not be read while
      // a value is held.
      EXPECT_TRUE(checked.has_value()) << c.arguments << ": " << checked.error();
    } else {
      // Stops the whole test, since the next line reads an error that must exist.
      ASSERT_FALSE(checked.has_value()) << c.arguments;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace morvane::documents::office_formula_safety_test
