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

// The entries of an open archive file, which it closes either way, checked
// by the same rules as open_archive from what describes them: a ZIP's
// central directory (read from the end of the file, no entry expanded), the
// TAR headers (bodies skipped). The entries carry no data; a damaged body
// is found when the archive is opened whole.
std::expected<std::vector<ArchiveEntry>, std::string> list_archive_file(int fd, ArchiveFormat format);

}  // namespace morvane::documents
