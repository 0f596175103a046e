#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/file_access_grant_record.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::file_access {

inline constexpr const char* kBuiltinFilesGrantId = "internal-files";

// The settings entry of the internal files folder (the scratch folder has none).
FileAccessGrantRecord builtin_files_grant_record(const FileAccessContext& context);

// What the settings list reads from storage: the stored grants, the
// enterprise policies as entries (`now` decides "expired") and as roots.
struct FileAccessSettingsRows {
  std::vector<FileAccessGrantRecord> grants;
  std::vector<FileAccessGrantRecord> policies;
  std::vector<EnterprisePolicyRootRow> policy_roots;
};

// Runs inside the caller's transaction; the first failing read ends it.
std::expected<FileAccessSettingsRows, std::string> read_file_access_settings_rows(db::Transaction& tx,
                                                                                 std::int64_t now);

// The settings list from rows already read, each path examined on disk
// once. The caller holds the file policy read lock.
std::vector<FileAccessGrantRecord> file_access_settings_from_rows(const FileAccessContext& context,
                                                                  FileAccessSettingsRows rows, std::int64_t now);

// The settings list: the built-in entry, the stored grants, the enterprise
// policies, each with its availability and effective tier as of now. Holds
// the file policy read lock throughout.
std::expected<std::vector<FileAccessGrantRecord>, std::string> load_file_access_settings(
    const FileAccessContext& context);

// The same at a given Unix second, for the expiry of enterprise policies.
std::expected<std::vector<FileAccessGrantRecord>, std::string> load_file_access_settings(
    const FileAccessContext& context, std::int64_t now);

}  // namespace morvane::file_access
