#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>

namespace morvane::file_access {

inline constexpr const char* kFilePolicyLockPoisoned = "File policy lock poisoned.";

class FilePolicyLock;

// Proof that the holder has the lock in that mode; dropping it releases.
class FilePolicyReadGuard {
 public:
  FilePolicyReadGuard(FilePolicyReadGuard&& other) noexcept;
  FilePolicyReadGuard& operator=(FilePolicyReadGuard&& other) noexcept;
  FilePolicyReadGuard(const FilePolicyReadGuard&) = delete;
  FilePolicyReadGuard& operator=(const FilePolicyReadGuard&) = delete;
  ~FilePolicyReadGuard();

 private:
  friend class FilePolicyLock;
  explicit FilePolicyReadGuard(FilePolicyLock* lock) noexcept : lock_(lock) {}
  FilePolicyLock* lock_;
};

class FilePolicyWriteGuard {
 public:
  FilePolicyWriteGuard(FilePolicyWriteGuard&& other) noexcept;
  FilePolicyWriteGuard& operator=(FilePolicyWriteGuard&& other) noexcept;
  FilePolicyWriteGuard(const FilePolicyWriteGuard&) = delete;
  FilePolicyWriteGuard& operator=(const FilePolicyWriteGuard&) = delete;
  ~FilePolicyWriteGuard();

 private:
  friend class FilePolicyLock;
  explicit FilePolicyWriteGuard(FilePolicyLock* lock) noexcept : lock_(lock) {}
  FilePolicyLock* lock_;
};

// A reader-writer lock over the file access rules (stored grants, enterprise
// file policies, the file-access settings section). Readers never wait for
// readers, and a waiting writer does not hold back new readers. A thread
// holding a read guard must not ask for the write lock. Once poisoned, every
// acquisition fails for the rest of the process.
class FilePolicyLock {
 public:
  FilePolicyLock() = default;
  FilePolicyLock(const FilePolicyLock&) = delete;
  FilePolicyLock& operator=(const FilePolicyLock&) = delete;

  std::expected<FilePolicyReadGuard, std::string> read();
  std::expected<FilePolicyWriteGuard, std::string> write();

  // Marks the lock as left broken by a failed holder (the bookkeeping could
  // not complete). Public so that the failure path can be tested on an
  // instance of its own.
  void poison();

  // The one lock of the process.
  static FilePolicyLock& process();

 private:
  friend class FilePolicyReadGuard;
  friend class FilePolicyWriteGuard;
  void release_read() noexcept;
  void release_write() noexcept;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool writer_ = false;
  std::size_t readers_ = 0;
  bool poisoned_ = false;
};

// The process-wide lock; fails only with "File policy lock poisoned.".
std::expected<FilePolicyReadGuard, std::string> file_policy_read_lock();
std::expected<FilePolicyWriteGuard, std::string> file_policy_write_lock();

}  // namespace morvane::file_access
