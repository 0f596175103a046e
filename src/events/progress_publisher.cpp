#include "events/progress_publisher.hpp"

#include <limits>

namespace morvane::events {

ProgressPublisher::ProgressPublisher(EventHub hub)
    : hub_(std::move(hub)), sequences_(std::make_shared<Sequences>()) {}

std::uint64_t ProgressPublisher::next_stream_sequence(const std::string& key) const {
  std::lock_guard lock(sequences_->mutex);
  auto& number = sequences_->numbers[key];
  if (number < std::numeric_limits<std::uint64_t>::max()) ++number;
  return number;
}

std::uint64_t ProgressPublisher::current_stream_sequence(const std::string& key) const {
  std::lock_guard lock(sequences_->mutex);
  auto it = sequences_->numbers.find(key);
  return it == sequences_->numbers.end() ? 0 : it->second;
}

ProgressPublisher new_progress_publisher(EventHub hub) { return ProgressPublisher(std::move(hub)); }

}  // namespace morvane::events
