#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::model {

// The MIME type of a base64 data URL ("data:{type};base64,..."), letter case
// unchanged and possibly empty; none for any other text.
std::optional<std::string> data_url_mime(std::string_view data_url);

}  // namespace morvane::model
