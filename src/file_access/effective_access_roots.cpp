/*
 * Builds the list of roots that access decisions work from and tells whether a root's path can be
 * used right now. Stored grants and policy rows come from one database read and become roots next
 * to the built-in folders and the node's entries; the run's temporary grants are appended last.
 * The usability check tries a single kernel lookup first and falls back to an existence test plus
 * pinning. A stored root that cannot be used stays in the list with its flag off, whereas a
 * temporary grant whose path cannot be resolved fails the whole load.
 */
#include "file_access/effective_access_roots.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <system_error>

#include "db/db_facade.hpp"
#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "file_access/file_access_grant_storage.hpp"
#include "file_access/pinned_paths.hpp"
#include "file_access/policy_path.hpp"
#include "utils/time.hpp"

namespace morvane::file_access {
namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw on a file system error, so a missing or unreachable path
// simply counts as no file.
bool is_existing_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

bool is_existing_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

// `unavailable` must be a format string with one placeholder, filled with the normalized path. A
// normalization error is passed on unchanged, before the disk is touched.
std::expected<std::string, std::string> resolve_existing(std::string_view path, bool (*exists)(const std::string&),
                                                         const char* unavailable) {
  auto normalized = normalize_policy_path(path);
  if (!normalized) return normalized;
  if (!exists(*normalized)) return std::unexpected(fmt::format(fmt::runtime(unavailable), *normalized));
  return normalized;
}

// The answer pinning the path would give, in one resolution by the kernel
// rather than a descriptor per component: the settings list asks this of
// every entry on every call. Refusing every link on the way stands for
// opening each component without following one; ancestors are folders, so
// only the path itself can be a hard-link alias; and when the real name of
// the path itself is the one given, so are those of its ancestors. None
// where the kernel cannot resolve that way (then the caller pins).
std::optional<bool> resolves_as_pinnable(const std::string& path, bool folder) {
  open_how how{};
  // O_PATH only locates the object: no read permission on it is needed, and a FIFO or device is
  // not actually opened.
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) {
    // These results leave the question open; ENOSYS, for instance, means the kernel has no
    // openat2. Other errors, such as ENOENT for a missing path or ELOOP for a link, are a definite
    // no.
    if (errno == ENOSYS || errno == EPERM || errno == EAGAIN) return std::nullopt;
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } held{static_cast<int>(fd)};
  struct stat status {};
  if (::fstat(held.fd, &status) != 0) return false;
  // A regular file with a second hard link has a link count of 2 and is refused. Folders skip that
  // test because their count can exceed 1 through their subfolders alone.
  if (folder ? !S_ISDIR(status.st_mode) : (!S_ISREG(status.st_mode) || status.st_nlink != 1)) return false;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", held.fd);
  char real[4096 + 1];
  // readlink writes no terminating NUL, so the comparison must take its length from the return
  // value. If /proc cannot be read, the question goes back to the caller.
  const ssize_t length = ::readlink(link, real, sizeof real);
  if (length < 0) return std::nullopt;
  return std::string_view(real, static_cast<std::size_t>(length)) == path;
}

// Marked usable without a look at the disk, and given the delete tier over everything beneath. The
// caller adds the exception for the files root.
EffectiveAccessRoot built_in_root(const fs::path& folder) {
  const std::string path = strip_verbatim_prefix(folder);
  return EffectiveAccessRoot{
      .key = normalize_path_key(path),
      .path = path,
      .kind = "folder",
      .source = "built_in",
      .recursive = true,
      .usable = true,
      .tier = FileAccessTier::Delete,
  };
}

}  // namespace

bool is_access_root_usable(std::string_view path, std::string_view kind) {
  // Checked before any look at the disk: a stored path cut at a NUL would
  // name another file.
  auto text = normalize_policy_path(path);
  if (!text) return false;
  // Any other kind skips both this shortcut and the existence tests below, leaving pinning alone
  // to decide.
  if (kind == "file" || kind == "folder") {
    if (auto usable = resolves_as_pinnable(*text, kind == "folder")) return *usable;
  }
  if (kind == "file" && !is_existing_file(*text)) return false;
  if (kind == "folder" && !is_existing_folder(*text)) return false;
  // The pins close as the result goes out of scope.
  return pin_existing_path({PinRequest{*text, FileAccessTier::Read}}).has_value();
}

std::expected<std::string, std::string> resolve_existing_file(std::string_view path) {
  return resolve_existing(path, &is_existing_file, kFileUnavailable);
}

std::expected<std::string, std::string> resolve_existing_folder(std::string_view path) {
  return resolve_existing(path, &is_existing_folder, kFolderUnavailable);
}

// Path and kind must both match, as given: the same path asked for as "file" and then as "folder"
// is examined twice. An answer is not refreshed while the object lives, so a new listing needs a
// new object.
bool RootUsability::operator()(std::string_view path, std::string_view kind) {
  for (const Seen& seen : seen_) {
    if (seen.path == path && seen.kind == kind) return seen.usable;
  }
  const bool usable = is_access_root_usable(path, kind);
  seen_.push_back(Seen{std::string(path), std::string(kind), usable});
  return usable;
}

std::vector<EffectiveAccessRoot> effective_access_roots_from(const FileAccessContext& context,
                                                            const std::vector<FileAccessGrantRecord>& grants,
                                                            const std::vector<EnterprisePolicyRootRow>& policies,
                                                            std::int64_t now, RootUsability& usable) {
  std::vector<EffectiveAccessRoot> roots;
  // The 2 stands for the files and scratch roots pushed first.
  roots.reserve(2 + grants.size() + policies.size() + context.node_entries.size());
  EffectiveAccessRoot files = built_in_root(context.files_root);
  files.read_only_key = normalize_path_key(strip_verbatim_prefix(context.files_root / kEnterpriseFolder));
  roots.push_back(std::move(files));
  roots.push_back(built_in_root(context.scratch_root));

  for (const FileAccessGrantRecord& grant : grants) {
    // The key comes from the stored path, while the disk check and the shown path use the display
    // path.
    roots.push_back(EffectiveAccessRoot{
        .key = normalize_path_key(grant.path),
        .path = grant.display_path,
        .kind = grant.kind,
        .source = "permanent",
        .recursive = grant.recursive,
        .usable = usable(grant.display_path, grant.kind),
        .tier = grant.tier,
    });
  }

  for (const EnterprisePolicyRootRow& policy : policies) {
    // Trust ends at the stated second: with trusted_until 1000, a `now` of 999 passes and 1000
    // does not. A policy without a connection row has no status, which never equals "active". An
    // untrusted policy is not looked up on disk, because && stops first.
    const bool trusted = policy.trusted_until > now && policy.connection_status == "active";
    roots.push_back(EffectiveAccessRoot{
        .key = normalize_path_key(policy.path),
        .path = policy.path,
        .kind = policy.kind,
        .source = "enterprise",
        .recursive = policy.recursive,
        .usable = trusted && usable(policy.path, policy.kind),
        .tier = policy.tier,
    });
  }

  // Node entries carry no recursive flag here, so it follows from the kind. Full access maps to
  // the delete tier and every other mode to read; the write tier is not produced.
  for (const ProcessFileAccessEntry& entry : context.node_entries) {
    roots.push_back(EffectiveAccessRoot{
        .key = normalize_path_key(entry.path),
        .path = entry.path,
        .kind = entry.kind,
        .source = "node",
        .recursive = entry.kind == "folder",
        .usable = usable(entry.path, entry.kind),
        .tier = entry.access == ProcessFileAccessMode::Full ? FileAccessTier::Delete : FileAccessTier::Read,
    });
  }
  return roots;
}

std::expected<std::vector<EffectiveAccessRoot>, std::string> load_effective_access_roots(
    const FileAccessContext& context, const std::vector<TemporaryFileAccessGrant>& temporary_grants, std::int64_t now) {
  struct Rows {
    std::vector<FileAccessGrantRecord> grants;
    std::vector<EnterprisePolicyRootRow> policies;
  };
  // Both lists are read in the same transaction, and a failure of either fails the load instead of
  // leaving out its roots.
  auto rows = db::db_read(context.db, kOpGrantList, "all", [](db::Transaction& tx) -> std::expected<Rows, std::string> {
    auto grants = read_file_access_grants(tx);
    if (!grants) return std::unexpected(std::move(grants.error()));
    auto policies = read_enterprise_policy_roots(tx);
    if (!policies) return std::unexpected(std::move(policies.error()));
    return Rows{std::move(*grants), std::move(*policies)};
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  RootUsability usable;
  auto roots = effective_access_roots_from(context, rows->grants, rows->policies, now, usable);

  for (const TemporaryFileAccessGrant& grant : temporary_grants) {
    // A grant without a tier, or of an unknown kind, is skipped silently; only an unresolvable
    // path is an error.
    if (!grant.tier) continue;
    if (grant.kind != "file" && grant.kind != "folder") continue;
    auto resolved = grant.kind == "file" ? resolve_existing_file(grant.path) : resolve_existing_folder(grant.path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Usable without a further check, since the path was just found to exist; it is not pinned
    // here. A folder grant with a created path is not recursive and carries that path's key
    // instead; in all other cases created_key is empty.
    roots.push_back(EffectiveAccessRoot{
        .key = normalize_path_key(*resolved),
        .path = strip_verbatim_prefix(*resolved),
        .kind = grant.kind,
        .source = "temporary",
        .recursive = grant.kind == "folder" && !grant.created_path,
        .usable = true,
        .tier = *grant.tier,
        .created_key = grant.kind == "folder" && grant.created_path ? normalize_path_key(*grant.created_path) : "",
    });
  }
  return roots;
}

std::expected<std::vector<EffectiveAccessRoot>, std::string> load_effective_access_roots(
    const FileAccessContext& context, const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  return load_effective_access_roots(context, temporary_grants, unix_seconds_now());
}

}  // namespace morvane::file_access
