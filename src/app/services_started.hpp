#pragma once

#include <memory>
#include <optional>

#include "utils/async/asio.hpp"
#include "utils/async/semaphore.hpp"

namespace morvane::app {

// The start mark of the background services and the lock held for the whole
// start: an asynchronous mutex over one boolean, false at construction.
// Copies share both.
class ServicesStarted {
 public:
  // The mark, reachable only while the lock is held.
  class Guard {
   public:
    bool started() const noexcept;
    void mark_started() noexcept;

   private:
    friend class ServicesStarted;
    struct State;
    Guard(std::shared_ptr<State> state, async::SemaphorePermit permit);
    std::shared_ptr<State> state_;
    async::SemaphorePermit permit_;
  };

  ServicesStarted();

  boost::asio::awaitable<Guard> lock() const;
  std::optional<Guard> try_lock() const;

 private:
  std::shared_ptr<Guard::State> state_;
};

}  // namespace morvane::app
