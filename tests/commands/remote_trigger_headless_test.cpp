/*
 * Sends deliveries to a running program and checks which remote triggers they fire, what is
 * recorded and which are refused. Each test saves triggers and binds them to published processes,
 * then calls the delivery command with a process name, a digest of the key and usually a delivery
 * id. Every trigger shares one key, so a single delivery can match several. The stored tables are
 * counted as well as the answers, to show that repeats and refusals add no events.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/headless_program.hpp"
#include "app/process_program.hpp"
#include "utils/sha256.hpp"

namespace morvane::commands::remote_trigger_headless_test {
namespace {

using app::testing::read_beside;
using app::testing::TempFolder;
using app::testing::processes::board;
using app::testing::processes::edge;
using app::testing::processes::error_text;
using app::testing::processes::ProcessProgram;
using nlohmann::json;

// The token and key are saved with the trigger, while a delivery sends only the key's SHA-256
// digest in hex.
const std::string kToken(40, 't');
const std::string kKey = "remote-trigger-key-of-at-least-32-characters";
const std::string kDigest = sha256_hex(kKey);
const std::string kNoMatch = "No enabled remote trigger matched the supplied process/key.";

// The smallest graph that can run: start leads straight to stop, so a fired run completes without
// any further input.
json start_to_stop() { return board({}, {edge("e1", "terminal-start", "terminal-stop")}); }

// Deliveries against remote triggers whose credentials live in a private
// gnome-keyring.
class RemoteTriggerKeyring : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so without the keyring session
  // nothing is started.
  void SetUp() override {
    if (!std::getenv("MORVANE_KEYRING_SESSION")) GTEST_SKIP() << "needs the private keyring session";
  }
  const std::vector<std::pair<std::string, std::string>> keyring = {{"MORVANE_TEST_CREDENTIAL_STORE", ""}};

  // Saves a remote trigger and returns its id. The process argument is the name a delivery has to
  // give; it is separate from the id or title of a published process.
  std::string remote(ProcessProgram& program, const std::string& name, const std::string& process = "invoices") {
    return program.value(
        "save_trigger",
        {{"input",
          {{"name", name}, {"kind", "remote"}, {"config", {{"process", process}, {"apiToken", kToken}, {"key", kKey}}}}}})["id"];
  }
  // Returns the binding's id. With enabled set to false the binding exists but doesn't fire.
  std::string bind(ProcessProgram& program, const std::string& trigger, const std::string& process, bool enabled = true) {
    return program.value("bind_trigger_to_process",
                         {{"input",
                           {{"triggerId", trigger}, {"processId", process}, {"concurrencyPolicy", "concurrent"},
                            {"enabled", enabled}}}})["id"];
  }
  // Returns the whole answer, for deliveries that are expected to be refused.
  json deliver(ProcessProgram& program, const json& input) { return program.ask("handle_remote_trigger", {{"input", input}}); }
  // A null payload leaves the key out of the input altogether instead of sending null.
  json delivery(const std::string& id, const json& payload = nullptr) {
    json input = {{"process", "invoices"}, {"key", kDigest}, {"deliveryId", id}};
    if (!payload.is_null()) input["payload"] = payload;
    return input;
  }
  std::string count(const std::string& table) { return read_beside(home, fmt::format("SELECT COUNT(*) FROM {}", table)); }
  static std::vector<std::string> ids(const json& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["id"]);
    return out;
  }

  TempFolder home;
};

// The delivery id makes a delivery repeatable: the first use fires and records events, and later
// uses return those events. Deliveries without an id have no such memory.
TEST_F(RemoteTriggerKeyring, ADeliveryFiresItsBindingsOncePerDeliveryId) {
  ProcessProgram program(home, keyring);
  const std::string process = program.publish(start_to_stop(), "Invoices");
  const std::string r = remote(program, "R");
  const std::string binding = bind(program, r, process);

  const json first = program.value("handle_remote_trigger", {{"input", delivery("d1", {{"n", 1}})}});
  ASSERT_EQ(first.size(), 1u) << first;
  const json& event = first[0];
  EXPECT_EQ(event["triggerId"], r);
  EXPECT_EQ(event["bindingId"], binding);
  EXPECT_EQ(event["sourceKind"], "remote");
  EXPECT_EQ(event["sourceEventName"], "remote.trigger");
  // The recorded payload wraps the delivered one together with the process name, so n sits one
  // level deeper than it was sent.
  EXPECT_EQ(event["payload"], json({{"payload", {{"n", 1}}}, {"process", "invoices"}}));
  EXPECT_EQ(event["originTriggerEventId"], "d1");
  EXPECT_TRUE(event["originProcessRunId"].is_null());
  ASSERT_TRUE(event["processRunId"].is_string()) << event;
  EXPECT_EQ(program.wait_end(event["processRunId"])["status"], "completed");

  // A repeat answers with the first events as they stand now, even with the
  // trigger disabled meanwhile, and starts nothing.
  program.value("set_trigger_enabled", {{"input", {{"id", r}, {"enabled", false}}}});
  // The repeat carries n = 2 but the answer still holds n = 1, which proves that the stored event
  // is returned and the new payload dropped. Finding the old delivery has to come before matching
  // triggers, since this one is disabled.
  const json again = program.value("handle_remote_trigger", {{"input", delivery("d1", {{"n", 2}})}});
  EXPECT_EQ(ids(again), ids(first));
  EXPECT_EQ(again[0]["payload"], event["payload"]);
  EXPECT_EQ(count("trigger_events"), "1");
  EXPECT_EQ(count("process_runs"), "1");
  program.value("set_trigger_enabled", {{"input", {{"id", r}, {"enabled", true}}}});

  // Without a delivery id every delivery fires; no payload is recorded as
  // null. The positional form reads process, key, deliveryId, payload.
  const json bare = {{"process", "invoices"}, {"key", kDigest}};
  EXPECT_EQ(program.value("handle_remote_trigger", {{"input", bare}})[0]["payload"],
            json({{"payload", nullptr}, {"process", "invoices"}}));
  EXPECT_TRUE(program.value("handle_remote_trigger", {{"input", bare}})[0]["originTriggerEventId"].is_null());
  // The four values are not all pairs, so the JSON library builds an array here, which the command
  // reads by position.
  const json positional = program.value("handle_remote_trigger", {{"input", {"invoices", kDigest, "d2", {{"a", true}}}}});
  ASSERT_EQ(positional.size(), 1u);
  EXPECT_EQ(positional[0]["originTriggerEventId"], "d2");
  EXPECT_EQ(positional[0]["payload"], json({{"payload", {{"a", true}}}, {"process", "invoices"}}));
  // One event for d1, two for the deliveries without an id and one for d2; the repeat of d1 added
  // none.
  EXPECT_EQ(count("trigger_events"), "4");
  program.stop();
}

TEST_F(RemoteTriggerKeyring, OnlyTheLowerCaseDigestOfAnEnabledTriggerMatchesAndLongIdsAreRefused) {
  ProcessProgram program(home, keyring);
  const std::string process = program.publish(start_to_stop(), "Invoices");
  const std::string r = remote(program, "R");
  bind(program, r, process);

  std::string upper = kDigest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 64 characters of two bytes each make 128 bytes, exactly the longest id accepted.
  const std::string two_byte_64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    const char* what;
    json input;
    std::string error;
  };
  // The length limit counts bytes: 65 two-byte characters are 130 bytes and are refused, though
  // far below 128 characters. "Invoices" is the published title, and the trigger's own name
  // differs in case, so it doesn't match. An empty error means that only the refusal is checked.
  const std::vector<Case> refused = {
      {"the key itself", {{"process", "invoices"}, {"key", kKey}, {"deliveryId", "r1"}}, kNoMatch},
      {"the digest in upper case", {{"process", "invoices"}, {"key", upper}, {"deliveryId", "r2"}}, kNoMatch},
      {"another process", {{"process", "Invoices"}, {"key", kDigest}, {"deliveryId", "r3"}}, kNoMatch},
      {"129 bytes", delivery(std::string(129, 'x')), "Remote trigger delivery ID is too long."},
      {"65 two-byte characters", delivery(two_byte_64 + "\xC3\xA9"), "Remote trigger delivery ID is too long."},
      {"no key", {{"process", "invoices"}}, ""},
  };
  for (const auto& c : refused) {
    const json answer = deliver(program, c.input);
    ASSERT_NE(answer["ok"], true) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(answer), c.error) << c.what;
    }
  }
  // None of the six refused deliveries left an event behind.
  EXPECT_EQ(count("trigger_events"), "0");

  // The accepted edge cases. An empty id is kept as an empty string, which differs from the null
  // recorded when no id is sent.
  for (const std::string& id : {std::string(128, 'x'), two_byte_64, std::string()}) {
    const json events = program.value("handle_remote_trigger", {{"input", delivery(id)}});
    ASSERT_EQ(events.size(), 1u) << id;
    EXPECT_EQ(events[0]["originTriggerEventId"], id);
  }
  program.value("set_trigger_enabled", {{"input", {{"id", r}, {"enabled", false}}}});
  // A new delivery id finds no match once the trigger is disabled, whereas a repeat of a known id
  // would still be answered.
  EXPECT_EQ(error_text(deliver(program, delivery("after-disable"))), kNoMatch);
  EXPECT_EQ(count("trigger_events"), "3");
  program.stop();
}

TEST_F(RemoteTriggerKeyring, MatchingTriggersFireInListOrderAndOneWithoutBindingsCanFireAgain) {
  ProcessProgram program(home, keyring);
  const std::string a = program.publish(start_to_stop(), "A");
  const std::string b = program.publish(start_to_stop(), "B");
  // beta is saved before Alpha, yet Alpha's events are expected first, so the order is not that of
  // saving.
  const std::string second = remote(program, "beta");
  const std::string first = remote(program, "Alpha");
  for (const auto& t : {first, second}) {
    bind(program, t, a);
    bind(program, t, b);
  }
  // A trigger named by the delivery whose key is gone from the keyring,
  // and one of another process whose token is gone, fail nothing.
  const std::string lost = remote(program, "Lost");
  const std::string other = remote(program, "Other", "payroll");
  // Looks up the reference stored for this owner and label, then removes the secret from the
  // keyring itself. The database row stays, so the program still believes that the secret exists.
  auto clear = [&](const std::string& owner, const std::string& label) {
    const std::string ref = read_beside(
        home, fmt::format("SELECT id FROM secret_refs WHERE owner_type = 'remote_trigger' AND owner_id = '{}' AND "
                          "label = '{}'",
                          owner, label));
    ASSERT_EQ(std::system(fmt::format("secret-tool clear service quillet account '{}'", ref).c_str()), 0);
  };
  clear(lost, "trigger_key");
  clear(other, "api_token");
  // Lost is bound, so it would add a fifth event if it still matched without its key.
  bind(program, lost, a);

  const json events = program.value("handle_remote_trigger", {{"input", delivery("d4")}});
  // Two triggers with two bindings each make four events, the first two belonging to Alpha and the
  // last two to beta.
  ASSERT_EQ(events.size(), 4u) << events;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i]["triggerId"], i < 2 ? first : second) << i;
    EXPECT_EQ(events[i]["originTriggerEventId"], "d4");
  }
  // The repeat must return all four events in the same order, not just those of the first trigger.
  EXPECT_EQ(ids(program.value("handle_remote_trigger", {{"input", delivery("d4")}})), ids(events));
  EXPECT_EQ(count("trigger_events"), "4");

  const std::string idle = program.publish(start_to_stop(), "Idle");
  const std::string lone = remote(program, "Lone", "lonely");
  const std::string off = bind(program, lone, idle, false);
  const json lonely = {{"process", "lonely"}, {"key", kDigest}, {"deliveryId", "d5"}};
  // The trigger matches but its only binding is disabled, so the answer is an empty list and not
  // the no-match error.
  EXPECT_EQ(program.value("handle_remote_trigger", {{"input", lonely}}), json::array());
  // Passing the binding's id changes the existing binding instead of adding another, which is why
  // one event is expected below.
  program.value("bind_trigger_to_process",
                {{"input",
                  {{"id", off}, {"triggerId", lone}, {"processId", idle}, {"concurrencyPolicy", "queue"}, {"enabled", true}}}});
  // The delivery id d5 fires now, because its first use produced no events that a repeat could
  // return.
  const json fired = program.value("handle_remote_trigger", {{"input", lonely}});
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0]["triggerId"], lone);
  program.stop();
}

}  // namespace
}  // namespace morvane::commands::remote_trigger_headless_test
