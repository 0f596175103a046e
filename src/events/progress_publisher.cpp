/*
 * Counts progress per key behind one map mutex, and gives each key a second mutex for callers to
 * hold across a whole report.
 */
#include "events/progress_publisher.hpp"

#include <limits>

namespace morvane::events {

ProgressPublisher::ProgressPublisher(EventHub hub)
    : hub_(std::move(hub)), sequences_(std::make_shared<Sequences>()) {}

ProgressPublisher::Stream& ProgressPublisher::stream_of(const std::string& key) const {
  // Map nodes stay where they are and are never removed, so the reference
  // outlives the map's lock.
  std::lock_guard lock(sequences_->mutex);
  return sequences_->streams[key];
}

std::uint64_t ProgressPublisher::next_stream_sequence(const std::string& key) const {
  std::lock_guard lock(sequences_->mutex);
  auto& number = sequences_->streams[key].number;
  if (number < std::numeric_limits<std::uint64_t>::max()) ++number;
  return number;
}

std::uint64_t ProgressPublisher::current_stream_sequence(const std::string& key) const {
  std::lock_guard lock(sequences_->mutex);
  auto it = sequences_->streams.find(key);
  return it == sequences_->streams.end() ? 0 : it->second.number;
}

// The map's lock is already released when this waits, so a long hold on one key leaves the others
// free and the holder can still call next_stream_sequence. The mutex is not recursive: a thread
// must not hold the same key twice.
std::unique_lock<std::mutex> ProgressPublisher::hold_stream(const std::string& key) const {
  return std::unique_lock(stream_of(key).held);
}

ProgressPublisher new_progress_publisher(EventHub hub) { return ProgressPublisher(std::move(hub)); }

}  // namespace morvane::events
