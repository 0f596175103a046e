#pragma once

#include <expected>
#include <string>
#include <vector>

#include "documents/archives/archive_entry.hpp"

namespace morvane::documents {

// The bytes of a complete archive holding the entries in list order: ZIP
// folders stored as "path/" with mode 040755, files deflated with 0100644,
// each dated now; TAR in GNU form with modes 755/644 and time 0; TAR.GZ that
// TAR in one gzip member.
std::expected<std::string, std::string> write_archive(const std::vector<ArchiveEntry>& entries, ArchiveFormat format);

}  // namespace morvane::documents
