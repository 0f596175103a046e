#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/access_root.hpp"
#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/file_access_grant_record.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

inline constexpr const char* kFileUnavailable = "File '{}' is unavailable.";
inline constexpr const char* kFolderUnavailable = "Folder '{}' is unavailable.";
// The enterprise sync's folder under the files root (staging and installed
// revisions): the files root grants only read there.
inline constexpr const char* kEnterpriseFolder = "enterprise";

// Whether the path exists with that kind ("file" or "folder"; links are
// followed for this test) and can be pinned now. Never fails.
bool is_access_root_usable(std::string_view path, std::string_view kind);

// `is_access_root_usable` remembered for one listing, so that a path named
// twice (a grant and its root) is examined on disk once.
class RootUsability {
 public:
  bool operator()(std::string_view path, std::string_view kind);

 private:
  struct Seen {
    std::string path;
    std::string kind;
    bool usable = false;
  };
  std::vector<Seen> seen_;
};

// The normalized path of an existing file or folder, or the refusal.
std::expected<std::string, std::string> resolve_existing_file(std::string_view path);
std::expected<std::string, std::string> resolve_existing_folder(std::string_view path);

// Every root, freshly read and examined, in the order the decision relies
// on: built-in, permanent, enterprise, node, temporary. The files root's
// read-only key is its enterprise folder. `now` is the current
// Unix second (an enterprise root trusted until then or earlier is unusable).
std::expected<std::vector<EffectiveAccessRoot>, std::string> load_effective_access_roots(
    const FileAccessContext& context, const std::vector<TemporaryFileAccessGrant>& temporary_grants, std::int64_t now);

// The built-in, permanent, enterprise and node roots from rows already read
// (the stored grants and the policy rows), in that order.
std::vector<EffectiveAccessRoot> effective_access_roots_from(const FileAccessContext& context,
                                                            const std::vector<FileAccessGrantRecord>& grants,
                                                            const std::vector<EnterprisePolicyRootRow>& policies,
                                                            std::int64_t now, RootUsability& usable);

// The same at the system clock's current second.
std::expected<std::vector<EffectiveAccessRoot>, std::string> load_effective_access_roots(
    const FileAccessContext& context, const std::vector<TemporaryFileAccessGrant>& temporary_grants);

}  // namespace morvane::file_access
