#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "documents/archives/archive_entry.hpp"

namespace morvane::documents {

// The whole content of an open file, which it closes either way. Reads at
// most limit + 1 bytes: more than `limit` is "Archive exceeds the byte limit.",
// exactly `limit` is accepted.
std::expected<std::string, std::string> read_bounded(int fd, std::uint64_t limit);

// Every entry of the archive, validated and expanded, in archive order; a
// single bad entry refuses the whole archive.
std::expected<std::vector<ArchiveEntry>, std::string> open_archive(std::string_view bytes, ArchiveFormat format);

}  // namespace morvane::documents
