#pragma once

#include <string_view>

namespace morvane::documents {

// The helper script that drives LibreOffice over UNO, built into the program
// so that what runs is what was built.
std::string_view office_helper_script();

}  // namespace morvane::documents
