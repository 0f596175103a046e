/*
 * Keeps waiting coroutines in a map by id, filled and emptied under the owner's mutex and woken
 * after its release.
 */
#include "utils/async/detail/waiter_list.hpp"

#include <utility>

namespace morvane::async::detail {

WaiterList::Registration::~Registration() {
  std::lock_guard lock(*mutex_);
  // Once take has emptied the map, the id is missing and this does nothing.
  list_->waiting_.erase(id_);
}

WaiterList::Registration WaiterList::add(std::mutex& mutex, std::shared_ptr<Wakeup> wakeup) {
  const std::uint64_t id = next_id_++;
  waiting_.emplace(id, std::move(wakeup));
  return Registration(mutex, *this, id);
}

WaiterList::Taken WaiterList::take() noexcept { return std::exchange(waiting_, {}); }

void WaiterList::wake(Taken taken) {
  changed.notify_all();
  for (auto& [id, wakeup] : taken) wakeup->wake();
}

}  // namespace morvane::async::detail
