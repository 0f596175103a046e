#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "events/app_event.hpp"
#include "events/runtime_event.hpp"
#include "utils/async/asio.hpp"
#include "utils/async/broadcast_channel.hpp"

namespace morvane::events {

// The result of waiting on a subscription: an event, the number of events
// lost because the subscriber fell behind, or the end of the hub.
using AppEventNext = async::BroadcastResult<AppEvent>;

// A receiver on the application channel; owns its read position.
class AppEventSubscription {
 public:
  explicit AppEventSubscription(async::BroadcastReceiver<AppEvent> receiver) : receiver_(std::move(receiver)) {}

  // After a lag report the next call returns the oldest event still held;
  // once every hub clone is gone and the rest is read, Closed.
  boost::asio::awaitable<AppEventNext> next_app_event() { return receiver_.recv(); }
  // Blocking form for plain threads; nothing when the deadline passed first.
  std::optional<AppEventNext> next_app_event_until(std::chrono::steady_clock::time_point deadline) {
    return receiver_.recv_until(deadline);
  }
  // Both forms also give nothing once `cancel` fires.
  boost::asio::awaitable<std::optional<AppEventNext>> next_app_event(async::CancellationToken cancel) {
    return receiver_.recv(std::move(cancel));
  }
  std::optional<AppEventNext> next_app_event_until(std::chrono::steady_clock::time_point deadline,
                                                   const async::CancellationToken& cancel) {
    return receiver_.recv_until(deadline, cancel);
  }

 private:
  async::BroadcastReceiver<AppEvent> receiver_;
};

inline boost::asio::awaitable<AppEventNext> next_app_event(AppEventSubscription& subscription) {
  return subscription.next_app_event();
}

// In-process publish/subscribe point between the services. Copies share the
// channels. Publishing never blocks and never fails; a message without
// subscribers is dropped.
class EventHub {
 public:
  // A capacity of 0 is raised to 1. The first channel carries nothing.
  EventHub(std::size_t first_capacity, std::size_t runtime_capacity, std::size_t application_capacity);

  // Sets the event's id ("rtevt") and timestamp, then publishes it.
  void publish_runtime_event(RuntimeEvent event) const;
  void publish_app_event(std::string name, std::string subject_id) const;
  void publish_app_envelope(AppEventEnvelope envelope) const;

  // Positioned after the last event published so far.
  AppEventSubscription subscribe_app_events() const;

  // Nothing in the application reads runtime events; diagnostics and tests may.
  async::BroadcastReceiver<RuntimeEvent> subscribe_runtime_events() const;

  std::size_t runtime_capacity() const;
  std::size_t application_capacity() const;

 private:
  struct Channels;
  std::shared_ptr<Channels> channels_;
};

// The hub every construction in the application uses: 256, 512 and 128.
EventHub new_event_hub(std::size_t first_capacity = 256, std::size_t runtime_capacity = 512,
                       std::size_t application_capacity = 128);

}  // namespace morvane::events
