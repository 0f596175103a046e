/*
 * Implements the reader-writer lock that guards the file access rules, with guards that release it
 * when destroyed. The mutex protects only the bookkeeping (a writer flag, a reader count and a
 * poisoned flag) and is not held while a guard lives. Releases and poisoning wake the waiters,
 * which then test their condition again.
 */
#include "file_access/file_policy_lock.hpp"

#include <system_error>
#include <utility>

namespace morvane::file_access {

// The source is left null, so its destructor releases nothing and the hold is given back once.
FilePolicyReadGuard::FilePolicyReadGuard(FilePolicyReadGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)) {}

FilePolicyReadGuard& FilePolicyReadGuard::operator=(FilePolicyReadGuard&& other) noexcept {
  // Without this test, a self-move would release the hold yet keep the pointer, and the destructor
  // would release it again.
  if (this != &other) {
    if (lock_) lock_->release_read();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

FilePolicyReadGuard::~FilePolicyReadGuard() {
  if (lock_) lock_->release_read();
}

FilePolicyWriteGuard::FilePolicyWriteGuard(FilePolicyWriteGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)) {}

FilePolicyWriteGuard& FilePolicyWriteGuard::operator=(FilePolicyWriteGuard&& other) noexcept {
  if (this != &other) {
    if (lock_) lock_->release_write();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

FilePolicyWriteGuard::~FilePolicyWriteGuard() {
  if (lock_) lock_->release_write();
}

std::expected<FilePolicyReadGuard, std::string> FilePolicyLock::read() {
  std::unique_lock lock(mutex_);
  try {
    while (!poisoned_ && writer_) changed_.wait(lock);
  } catch (const std::system_error&) {
    poisoned_ = true;
  }
  // Tested after the wait, since poisoning also ends it; a failed call leaves the reader count
  // untouched.
  if (poisoned_) return std::unexpected(std::string(kFilePolicyLockPoisoned));
  ++readers_;
  return FilePolicyReadGuard(this);
}

std::expected<FilePolicyWriteGuard, std::string> FilePolicyLock::write() {
  std::unique_lock lock(mutex_);
  try {
    while (!poisoned_ && (writer_ || readers_ > 0)) changed_.wait(lock);
  } catch (const std::system_error&) {
    poisoned_ = true;
  }
  if (poisoned_) return std::unexpected(std::string(kFilePolicyLockPoisoned));
  // Set only with no writer and no readers. With two readers, the first release wakes a waiting
  // writer, which sees a count of 1 and sleeps again.
  writer_ = true;
  return FilePolicyWriteGuard(this);
}

void FilePolicyLock::poison() {
  {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }
  changed_.notify_all();
}

void FilePolicyLock::release_read() noexcept {
  {
    std::lock_guard lock(mutex_);
    // Once poisoned, the counts no longer decide anything, so they are left as they are.
    if (poisoned_) return;
    --readers_;
  }
  changed_.notify_all();
}

void FilePolicyLock::release_write() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    writer_ = false;
  }
  changed_.notify_all();
}

FilePolicyLock& FilePolicyLock::process() {
  static FilePolicyLock lock;
  return lock;
}

std::expected<FilePolicyReadGuard, std::string> file_policy_read_lock() { return FilePolicyLock::process().read(); }

std::expected<FilePolicyWriteGuard, std::string> file_policy_write_lock() { return FilePolicyLock::process().write(); }

}  // namespace morvane::file_access
