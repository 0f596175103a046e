#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "documents/archives/archive_entry.hpp"
#include "documents/archives/archive_writing.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::documents {

// Appends the entries of one source (a file, or a folder with everything
// below it, depth first, members in byte order of their names) under
// `entry_path`, adding the bytes read to `total`. Every path is authorized
// for reading and read or listed through its pin, so a source swapped for a
// link after its check is refused, never followed. A file's length is
// checked against what remains of the byte limit before it is read. With a
// `writer` every entry goes into it at once and the listed entries keep no
// data; without, each file's data is kept in its entry. Tests pass
// `after_pinning` to change the disk right after each authorization.
std::expected<void, std::string> collect_source_entries(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const std::string& path, const std::string& entry_path, std::vector<ArchiveEntry>& entries, std::uint64_t& total,
    const std::function<void()>& after_pinning = nullptr, ArchiveFileWriter* writer = nullptr);

}  // namespace morvane::documents
