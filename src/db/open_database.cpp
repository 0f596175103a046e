#include "db/open_database.hpp"

#include "db/connection.hpp"
#include "db/kernel.hpp"
#include "db/ownership_lock.hpp"
#include "db/schema/migrate.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace morvane::db {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Missing folders are created owner-only; existing ones are left as they are.
std::expected<void, std::string> create_folder_with_parents(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path current = folder; !current.empty(); current = current.parent_path()) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(errno_text(ENOTDIR));
      }
      break;
    }
    if (errno != ENOENT) {
      return std::unexpected(errno_text(errno));
    }
    missing.push_back(current);
    if (current == current.parent_path()) {
      break;
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(errno_text(errno));
    }
  }
  return {};
}

// SQLite would create a missing file readable by others; create it first.
void create_private_database_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace

std::expected<DbHandle, std::string> open_database(std::filesystem::path path) {
  if (path.has_parent_path()) {
    if (auto created = create_folder_with_parents(path.parent_path()); !created) {
      return std::unexpected(created.error());
    }
  }
  create_private_database_file(path);
  // The lock comes before the schema: a second instance must not create or
  // migrate tables in a file that another one owns.
  auto lock = take_ownership_lock(path);
  if (!lock) {
    return std::unexpected(to_text(lock.error()));
  }
  // The checked connection goes on as the kernel's writer: one open less,
  // and no last connection closes in between (that would checkpoint and
  // delete the WAL files the kernel then makes again).
  auto schema = schema::open_migrated(path);
  if (!schema) {
    return std::unexpected(schema.error());
  }
  auto kernel = open_kernel(path, std::move(*lock), std::move(*schema));
  if (!kernel) {
    return std::unexpected(to_text(kernel.error()));
  }
  return DbHandle(std::move(*kernel));
}

}  // namespace morvane::db
