#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// A file-name-safe label: the first 80 characters with everything outside
// [A-Za-z0-9._-] replaced by "_", then "-" and the first 8 bytes of the
// SHA-256 of the whole text in hex.
std::string content_name_with_digest(std::string_view text);

// "process-version-v2-m{number}-{sha256 hex}" of the version tag, a zero byte
// and the content.
std::string process_version_hash(std::string_view content, std::uint64_t number);

}  // namespace morvane
