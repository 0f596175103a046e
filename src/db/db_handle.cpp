/*
 * Hands out shared references to the kernel in a mutex-guarded slot, until take_kernel empties it
 * for every copy of the handle.
 */
#include "db/db_handle.hpp"

#include <utility>

namespace morvane::db {

DbHandle::DbHandle() : slot_(std::make_shared<Slot>()) {}

DbHandle::DbHandle(std::shared_ptr<DatabaseKernel> kernel) : slot_(std::make_shared<Slot>()) {
  slot_->kernel = std::move(kernel);
}

std::expected<std::shared_ptr<DatabaseKernel>, std::string> DbHandle::kernel() const {
  std::shared_ptr<DatabaseKernel> kernel;
  {
    std::lock_guard lock(slot_->mutex);
    // The copied reference keeps the kernel alive for this caller even if another thread empties
    // the slot right after.
    kernel = slot_->kernel;
  }
  if (!kernel) return std::unexpected(std::string(kKernelNotStarted));
  return kernel;
}

std::shared_ptr<DatabaseKernel> DbHandle::take_kernel() const {
  std::lock_guard lock(slot_->mutex);
  return std::exchange(slot_->kernel, nullptr);
}

std::expected<std::shared_ptr<DatabaseKernel>, std::string> kernel_handle(const DbHandle& handle) {
  return handle.kernel();
}

}  // namespace morvane::db
