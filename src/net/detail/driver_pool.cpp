/*
 * Lends idle drivers by URL origin: take removes one from the list, so two requests do not share
 * it, and give_back puts it at the front.
 */
#include "net/detail/driver_pool.hpp"

#include <algorithm>

namespace morvane::net::detail {

std::string_view url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, authority_end);
}

std::shared_ptr<MultiDriver> DriverPool::take(std::string_view origin) {
  {
    std::lock_guard lock(mutex_);
    auto found = std::ranges::find_if(idle_, [&](const auto& entry) { return entry.first == origin; });
    if (found != idle_.end()) {
      auto driver = std::move(found->second);
      idle_.erase(found);
      return driver;
    }
  }
  return std::make_shared<MultiDriver>(true);
}

void DriverPool::give_back(std::string origin, std::shared_ptr<MultiDriver> driver) {
  if (!driver->empty() || MultiDriver::stopped_for_exit()) return;
  std::shared_ptr<MultiDriver> evicted;
  {
    std::lock_guard lock(mutex_);
    idle_.emplace_front(std::move(origin), std::move(driver));
    // A call adds one driver, so evicting one is enough: the ninth pushes out the one at the back.
    if (idle_.size() > kIdleDrivers) {
      evicted = std::move(idle_.back().second);
      idle_.pop_back();
    }
  }
  // Closing its connections happens outside the lock.
}

}  // namespace morvane::net::detail
