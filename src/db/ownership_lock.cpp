/*
 * Opens or creates the lock file next to the database and takes a non-blocking write lock on it,
 * with an OwnershipLock owning the descriptor from the start. The lock belongs to the open file
 * description, so closing the descriptor ends it. A failed lock attempt closes it through the same
 * destructor.
 */
#include "db/ownership_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "utils/system_error_text.hpp"

namespace morvane::db {

OwnershipLock& OwnershipLock::operator=(OwnershipLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Empties the source, so its destructor cannot close the descriptor now owned here.
    other.fd_ = -1;
  }
  return *this;
}

OwnershipLock::~OwnershipLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OwnershipLock, DbError> take_ownership_lock(const std::filesystem::path& database_path) {
  constexpr std::string_view kStartup = "startup";
  std::filesystem::path lock_path = database_path;
  // Appends to the full name: data.db gives data.db.lock, not data.lock.
  lock_path += ".lock";
  OwnershipLock lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.held()) {
    const int error = errno;
    return std::unexpected(db_error(DbErrorKind::Internal, "database.lock", kStartup,
                                    fmt::format("failed to open database ownership lock '{}': {}", lock_path.string(),
                                                system_error_text(error))));
  }
  // Zeroing also clears l_pid, which must be 0 for F_OFD_SETLK or the call fails with EINVAL.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // the whole file, however long it grows
  if (::fcntl(lock.fd(), F_OFD_SETLK, &whole) != 0) {
    // Copied first, since the formatting below may overwrite errno.
    const int error = errno;
    const char* reason = (error == EAGAIN || error == EACCES)
                             ? "lock acquisition failed because the operation would block"
                             : "lock acquisition failed due to I/O error";
    return std::unexpected(db_error(DbErrorKind::Busy, "database.lock", kStartup,
                                    fmt::format("another Morvane process owns database '{}': {}",
                                                database_path.string(), reason)));
  }
  return lock;
}

}  // namespace morvane::db
