#pragma once

#include <expected>
#include <filesystem>

#include "db/db_error.hpp"

namespace morvane::db {

// The exclusive open-file lock on "{database}.lock" that keeps a second
// instance (another process, or another open in this one) away from the
// database. Held while the lock file stays open; the file itself is never
// deleted, and its existence alone locks nothing.
class OwnershipLock {
 public:
  OwnershipLock() noexcept = default;
  explicit OwnershipLock(int fd) noexcept : fd_(fd) {}
  OwnershipLock(OwnershipLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnershipLock& operator=(OwnershipLock&& other) noexcept;
  OwnershipLock(const OwnershipLock&) = delete;
  OwnershipLock& operator=(const OwnershipLock&) = delete;
  ~OwnershipLock();

  bool held() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Takes the lock without waiting. Errors carry the op key "database.lock"
// and the correlation id "startup"; a lock held elsewhere is kind Busy with
// "another Morvane process owns database '{}': ...".
std::expected<OwnershipLock, DbError> take_ownership_lock(const std::filesystem::path& database_path);

}  // namespace morvane::db
