#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "file_access/access_root.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

// One entry of a folder as its enumeration (plus one no-follow status
// query) reports it.
struct LocalEntryInfo {
  std::string name;
  std::string path;  // the folder joined with the name
  std::string kind;  // "folder", "file" or "other" (a link)
  std::optional<std::uint64_t> size;           // files only
  std::optional<std::int64_t> modified_unix;   // none before 1970
};

// The listed or found entry {"ok": true, "name", "path", "kind", "size",
// "modifiedUnix", "accessSource"}; a name that is not UTF-8 shows as "".
nlohmann::json local_entry_json(const LocalEntryInfo& entry, const std::string& access_source);

// One pulled entry: its information, or the system's error text.
using FolderEntry = std::expected<LocalEntryInfo, std::string>;

// Enumerates an open folder descriptor (taken over and closed), without "."
// and "..": calls `visit` per entry until it returns false.
void for_each_folder_entry(int folder_fd, const std::string& folder,
                           const std::function<bool(const FolderEntry&)>& visit);

// The source of the root that lets the run read the entry, once the entry
// itself passes authorization (pinning refuses links and hard-link
// aliases); none when it does not.
std::optional<std::string> visible_entry_source(const FileAccessContext& context,
                                                const std::vector<TemporaryFileAccessGrant>& temporary_grants,
                                                const std::vector<EffectiveAccessRoot>& roots,
                                                const LocalEntryInfo& entry);

}  // namespace morvane::file_access
