/*
 * Checks the two channels of the event hub: runtime events, which get their id and time on
 * publishing, and application events, which hold either a short change notice or a full envelope.
 * An event reaches only subscriptions that already exist, a subscriber that falls behind is told
 * how many events it lost, and a subscription closes once the last copy of the hub is gone. Two
 * helpers read with a deadline, so a missing event ends in a failed check and not in a hang.
 */
#include "events/event_hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "utils/async/runtime.hpp"

namespace morvane::events {
namespace {

using namespace std::chrono_literals;

// Turns a timeout into Closed, so that a comparison with an expected event simply fails. A test
// that must tell a real close from a timeout has to call next_app_event_until itself.
AppEventNext next_within(AppEventSubscription& subscription, std::chrono::milliseconds limit = 5s) {
  auto next = subscription.next_app_event_until(std::chrono::steady_clock::now() + limit);
  if (!next) return async::Closed{};
  return std::move(*next);
}

// Only a timeout counts as nothing pending. A Closed or Lagged answer makes this false, so a true
// result also shows that the channel is still open.
bool nothing_pending(AppEventSubscription& subscription) {
  return !subscription.next_app_event_until(std::chrono::steady_clock::now() + 5ms).has_value();
}

AppEventEnvelope sample_envelope(std::string id) {
  return AppEventEnvelope{std::move(id), "process.completed", "2026-01-02T03:04:05Z", "process", std::nullopt,
                          nlohmann::json{{"status", "completed"}}, "trigger-event-1", "run-1"};
}

TEST(EventHub, RuntimeEventsAreStampedWithIdAndTime) {
  auto hub = new_event_hub();
  EXPECT_EQ(hub.runtime_capacity(), 512u);
  EXPECT_EQ(hub.application_capacity(), 128u);
  hub.publish_runtime_event(RuntimeEvent{.code = "dropped"});

  auto receiver = hub.subscribe_runtime_events();
  RuntimeEvent event;
  // This id must be replaced on publishing, which the check for the rtevt- prefix shows.
  event.id = "caller-set";
  event.code = "service.shutdown";
  event.category = "health";
  event.attributes = {{"completed", 1}};
  hub.publish_runtime_event(event);

  auto got = receiver.try_recv();
  ASSERT_TRUE(std::holds_alternative<RuntimeEvent>(got)) << "the earlier event had no subscriber and was dropped";
  const auto& stamped = std::get<RuntimeEvent>(got);
  EXPECT_TRUE(stamped.id.starts_with("rtevt-")) << stamped.id;
  EXPECT_TRUE(stamped.timestamp.ends_with("Z")) << stamped.timestamp;
  // Together with the final Z this checks the shape of a UTC time such as 2026-01-02T03:04:05Z
  // without depending on the clock.
  EXPECT_EQ(stamped.timestamp.substr(4, 1), "-");
  EXPECT_EQ(stamped.code, "service.shutdown");
  EXPECT_EQ(stamped.attributes, (nlohmann::json{{"completed", 1}}));
  EXPECT_TRUE(std::holds_alternative<async::Empty>(receiver.try_recv()));
}

TEST(EventHub, ApplicationEventsReachOnlySubscriptionsMadeBeforeThem) {
  auto hub = new_event_hub();
  hub.publish_app_event("delegation.changed", "before");
  auto subscription = hub.subscribe_app_events();
  // A copy shares the channels of the hub it was made from, so both events below reach the one
  // subscription in the order they were published.
  auto clone = hub;
  clone.publish_app_event("trigger.dispatch", "event-1");
  hub.publish_app_envelope(sample_envelope("appevt-1"));

  EXPECT_EQ(next_within(subscription), (AppEventNext{AppEvent{AppEventChanged{"trigger.dispatch", "event-1"}}}));
  EXPECT_EQ(next_within(subscription), (AppEventNext{AppEvent{sample_envelope("appevt-1")}}));
  EXPECT_TRUE(nothing_pending(subscription));

  auto other_hub = new_event_hub();
  other_hub.publish_app_event("trigger.scheduler", "t");
  EXPECT_TRUE(nothing_pending(subscription)) << "hubs built separately share nothing";
}

TEST(EventHub, ASubscriberThatFellBehindIsToldHowManyItLost) {
  struct Case {
    int published;
    std::optional<std::uint64_t> lagged;
    std::string first_after;
  };
  // The application channel keeps 128 events. 128 just fit; with 129 the oldest is lost and
  // reading goes on at s1; with 300 there are 300 - 128 = 172 lost and s172 is the first one left.
  for (const auto& c : {Case{128, std::nullopt, "s0"}, Case{129, 1, "s1"}, Case{300, 172, "s172"}}) {
    auto hub = new_event_hub();
    auto subscription = hub.subscribe_app_events();
    for (int i = 0; i < c.published; ++i) hub.publish_app_event("trigger.dispatch", "s" + std::to_string(i));
    // The loss is reported once, ahead of the oldest event still kept.
    if (c.lagged) EXPECT_EQ(next_within(subscription), (AppEventNext{async::Lagged{*c.lagged}})) << c.published;
    EXPECT_EQ(next_within(subscription), (AppEventNext{AppEvent{AppEventChanged{"trigger.dispatch", c.first_after}}}))
        << c.published;
  }
}

TEST(EventHub, SubscriptionsCloseWhenEveryHubCloneIsGone) {
  // The optionals let the test destroy each copy of the hub at a chosen moment.
  std::optional<EventHub> hub(new_event_hub());
  auto subscription = hub->subscribe_app_events();
  std::optional<EventHub> clone = *hub;
  hub->publish_app_event("delegation.changed", "p1");
  hub.reset();
  // An event published before the reset is still delivered afterwards.
  EXPECT_TRUE(std::holds_alternative<AppEvent>(next_within(subscription)));
  EXPECT_TRUE(nothing_pending(subscription)) << "a clone keeps the hub open";
  clone.reset();
  // Not read through next_within, whose answer on a timeout is Closed as well.
  auto closed = subscription.next_app_event_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<async::Closed>(*closed));
}

TEST(EventHub, AwaitingSubscribersWakeOnPublish) {
  async::Runtime runtime({.io_threads = 2, .blocking_threads = 2});
  auto hub = new_event_hub();
  auto subscription = hub.subscribe_app_events();
  auto waiting = runtime.submit_blocking([&] { return runtime.block_on(next_app_event(subscription)); });
  // Gives the subscriber time to start waiting. If it is slower than that the result is the same,
  // since the subscription exists already and keeps the event.
  std::this_thread::sleep_for(20ms);
  hub.publish_app_event("trigger.scheduler", "trigger-1");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto got = waiting.get();
  // The result is wrapped twice, and both layers must hold before **got may be read.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AppEventNext{AppEvent{AppEventChanged{"trigger.scheduler", "trigger-1"}}}));
}

TEST(EventHub, ZeroCapacitiesAreRaisedToOne) {
  auto hub = new_event_hub(0, 0, 0);
  EXPECT_EQ(hub.runtime_capacity(), 1u);
  EXPECT_EQ(hub.application_capacity(), 1u);
}

TEST(AppEventEnvelope, JsonFormHasEveryKeyWithNullForAbsentTexts) {
  const auto json = app_event_envelope_to_json(sample_envelope("appevt-9"));
  // Whole objects are compared, so an extra key would fail as well as a missing one.
  EXPECT_EQ(json, nlohmann::json::parse(R"({"id":"appevt-9","name":"process.completed",
      "occurredAt":"2026-01-02T03:04:05Z","source":"process","subjectId":null,
      "payload":{"status":"completed"},"originTriggerEventId":"trigger-event-1","originProcessRunId":"run-1"})"));
  EXPECT_EQ(app_event_name(AppEvent{sample_envelope("x")}), "process.completed");
  EXPECT_EQ(app_event_name(AppEvent{AppEventChanged{"delegation.changed", "p"}}), "delegation.changed");
}

}  // namespace
}  // namespace morvane::events
