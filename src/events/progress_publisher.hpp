#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "events/event_hub.hpp"

namespace morvane::events {

// A hub clone paired with per-key progress sequence numbers (keys are the
// conversation or process run ids whose progress is reported). Copies share
// the numbers; entries are never removed.
class ProgressPublisher {
 public:
  explicit ProgressPublisher(EventHub hub);

  const EventHub& hub() const noexcept { return hub_; }

  // The key's next number: 1 for the first call, then one more each call,
  // staying at the largest value once reached.
  std::uint64_t next_stream_sequence(const std::string& key) const;
  // The last number handed out for the key, 0 when none was; changes nothing.
  std::uint64_t current_stream_sequence(const std::string& key) const;

  // Held while a report of the key reads its state, takes its number and is
  // sent, and while a snapshot reads its state with the current number: a
  // larger number then never carries an older state, which the page would
  // keep over the newer one it ignores.
  [[nodiscard]] std::unique_lock<std::mutex> hold_stream(const std::string& key) const;

 private:
  struct Stream {
    std::uint64_t number = 0;
    std::mutex held;
  };
  struct Sequences {
    std::mutex mutex;
    std::map<std::string, Stream, std::less<>> streams;
  };
  Stream& stream_of(const std::string& key) const;

  EventHub hub_;
  std::shared_ptr<Sequences> sequences_;
};

ProgressPublisher new_progress_publisher(EventHub hub);

}  // namespace morvane::events
