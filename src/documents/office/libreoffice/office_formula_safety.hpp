#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace morvane::documents {

// Refuses an Excel operation list that sets a formula (through "set_formula"
// or an "=" text through "set_value") that could fetch from the network.
std::expected<void, std::string> check_excel_operation_formulas(const nlohmann::json& arguments);

}  // namespace morvane::documents
