/*
 * Enumerates an open folder, describes its entries and decides whether a run may see one.
 * for_each_folder_entry hands each description to a visitor. visible_entry_source checks such an
 * entry against authorization and roots and gives the source text that local_entry_json takes.
 * Entry status is read relative to the open descriptor, not by full path.
 */
#include "file_access/detail/local_files/local_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "file_access/detail/access_decision.hpp"
#include "file_access/local_path_authorization.hpp"
#include "utils/system_error_text.hpp"
#include "utils/utf8.hpp"

namespace morvane::file_access {
namespace {

LocalEntryInfo describe(int folder_fd, const std::string& folder, const std::string& name) {
  // The root folder needs its own case, since "/" joined the usual way would give "//etc". The
  // kind stays "other" for a link or when the status query fails.
  LocalEntryInfo info{name, folder == "/" ? "/" + name : folder + "/" + name, "other", std::nullopt, std::nullopt};
  struct stat status {};
  if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return info;
  if (S_ISDIR(status.st_mode)) {
    info.kind = "folder";
  } else if (!S_ISLNK(status.st_mode)) {
    // What is neither folder nor link counts as a file, devices and pipes included.
    info.kind = "file";
    info.size = static_cast<std::uint64_t>(status.st_size);
  }
  if (status.st_mtim.tv_sec >= 0) info.modified_unix = status.st_mtim.tv_sec;
  return info;
}

}  // namespace

nlohmann::json local_entry_json(const LocalEntryInfo& entry, const std::string& access_source) {
  // By default nlohmann::json throws when it dumps invalid UTF-8, so such a name becomes empty
  // while the path is decoded with losses.
  const bool utf8_name = validate_utf8(entry.name).has_value();
  return nlohmann::json{
      {"ok", true},
      {"name", utf8_name ? entry.name : std::string()},
      {"path", decode_utf8_lossy(entry.path)},
      {"kind", entry.kind},
      {"size", entry.size ? nlohmann::json(*entry.size) : nlohmann::json()},
      {"modifiedUnix", entry.modified_unix ? nlohmann::json(*entry.modified_unix) : nlohmann::json()},
      {"accessSource", access_source},
  };
}

void for_each_folder_entry(int folder_fd, const std::string& folder,
                           const std::function<bool(const FolderEntry&)>& visit) {
  // On success the stream owns the descriptor and closedir closes it; on failure it must still be
  // closed here.
  DIR* stream = ::fdopendir(folder_fd);
  if (stream == nullptr) {
    ::close(folder_fd);
    return;
  }
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      // An error ends the enumeration after it is reported once.
      if (errno != 0) visit(std::unexpected(system_error_text(errno)));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(describe(::dirfd(stream), folder, name))) break;
  }
  ::closedir(stream);
}

std::optional<std::string> visible_entry_source(const FileAccessContext& context,
                                                const std::vector<TemporaryFileAccessGrant>& temporary_grants,
                                                const std::vector<EffectiveAccessRoot>& roots,
                                                const LocalEntryInfo& entry) {
  const bool is_folder = entry.kind == "folder";
  auto authorized =
      authorize_local_paths(context, {LocalPathRequest{entry.path, FileAccessTier::Read, is_folder}}, temporary_grants);
  // A refusal hides the entry; its error text is not passed on.
  if (!authorized) return std::nullopt;
  auto grant = effective_grant_for_path(entry.path, is_folder, roots);
  if (!grant) return std::nullopt;
  return grant->source;
}

}  // namespace morvane::file_access
