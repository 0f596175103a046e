#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane {

// Writes every byte to an open descriptor, retrying interrupted writes;
// errors are the system's texts.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace morvane
