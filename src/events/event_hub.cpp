/*
 * Passes events from publishers to subscribers over broadcast channels kept in one shared block.
 * Copying a hub copies the pointer, so an event published through one copy reaches receivers made
 * from another. Runtime events get their id and time on the way out, while application events
 * leave with the contents the caller gave. A receiver has to exist before the publish whose event
 * it should see.
 */
#include "events/event_hub.hpp"

#include "utils/ids.hpp"
#include "utils/time.hpp"

namespace morvane::events {

// The first channel is kept for its place in the hub; nothing uses it.
struct EventHub::Channels {
  Channels(std::size_t first, std::size_t runtime, std::size_t application)
      : first(first), runtime(runtime), application(application) {}

  async::BroadcastSender<std::monostate> first;
  async::BroadcastSender<RuntimeEvent> runtime;
  async::BroadcastSender<AppEvent> application;
};

EventHub::EventHub(std::size_t first_capacity, std::size_t runtime_capacity, std::size_t application_capacity)
    : channels_(std::make_shared<Channels>(first_capacity, runtime_capacity, application_capacity)) {}

// The by-value parameter gives the hub its own event to stamp; an id or timestamp already set is
// overwritten.
void EventHub::publish_runtime_event(RuntimeEvent event) const {
  event.id = new_prefixed_id("rtevt");
  // Without a time text the event still goes out, with an empty timestamp.
  event.timestamp = utc_timestamp_now().value_or(std::string());
  channels_->runtime.publish(std::move(event));
}

void EventHub::publish_app_event(std::string name, std::string subject_id) const {
  channels_->application.publish(AppEventChanged{std::move(name), std::move(subject_id)});
}

void EventHub::publish_app_envelope(AppEventEnvelope envelope) const {
  channels_->application.publish(std::move(envelope));
}

AppEventSubscription EventHub::subscribe_app_events() const {
  return AppEventSubscription(channels_->application.subscribe());
}

async::BroadcastReceiver<RuntimeEvent> EventHub::subscribe_runtime_events() const {
  return channels_->runtime.subscribe();
}

std::size_t EventHub::runtime_capacity() const { return channels_->runtime.capacity(); }
std::size_t EventHub::application_capacity() const { return channels_->application.capacity(); }

EventHub new_event_hub(std::size_t first_capacity, std::size_t runtime_capacity, std::size_t application_capacity) {
  return EventHub(first_capacity, runtime_capacity, application_capacity);
}

}  // namespace morvane::events
