#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace morvane::db {

class DatabaseKernel;

inline constexpr const char* kKernelNotStarted = "Database storage kernel has not been started.";

// The one handle through which services reach the database: a shared slot
// holding the running kernel. Copies share the slot; the shutdown empties it
// for every copy at once. The lock is held only to copy the kernel reference.
class DbHandle {
 public:
  DbHandle();
  explicit DbHandle(std::shared_ptr<DatabaseKernel> kernel);

  // The running kernel, or "Database storage kernel has not been started.".
  std::expected<std::shared_ptr<DatabaseKernel>, std::string> kernel() const;

  // Empties the slot and returns what was in it (null when already empty).
  std::shared_ptr<DatabaseKernel> take_kernel() const;

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<DatabaseKernel> kernel;
  };
  std::shared_ptr<Slot> slot_;
};

std::expected<std::shared_ptr<DatabaseKernel>, std::string> kernel_handle(const DbHandle& handle);

}  // namespace morvane::db
