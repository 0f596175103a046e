#pragma once

// The drivers of blocking exchanges between two requests, each keeping the
// connections its transfers left open. A request takes the one that last
// served its origin, so a connection is reused whichever thread asks next.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "net/detail/multi_driver.hpp"

namespace morvane::net::detail {

// Idle drivers kept; the least recently used beyond this closes its connections.
inline constexpr std::size_t kIdleDrivers = 8;

// "scheme://authority" of a URL: the key under which a driver's connections are found.
std::string_view url_origin(std::string_view url);

class DriverPool {
 public:
  // The idle driver of this origin, else a new one.
  std::shared_ptr<MultiDriver> take(std::string_view origin);
  // Kept for the next request to the origin; a driver still running a transfer is dropped.
  void give_back(std::string origin, std::shared_ptr<MultiDriver> driver);

 private:
  std::mutex mutex_;
  // Most recently given back first.
  std::deque<std::pair<std::string, std::shared_ptr<MultiDriver>>> idle_;
};

}  // namespace morvane::net::detail
