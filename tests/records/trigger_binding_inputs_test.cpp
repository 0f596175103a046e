/*
 * Checks how the inputs for saving a trigger binding are read from parsed JSON values, both as
 * objects and as arrays. The cases cover required keys, defaults, the difference between a
 * left-out key and null, and the exact error texts. The two input types differ on the concurrency
 * policy: one requires it, the other falls back to "queue".
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "records/process/process_inputs.hpp"
#include "utils/json/codec.hpp"

namespace morvane::records {
namespace {

// Gives the error text, or "read" when the value was accepted, so an unexpected success shows up
// as a plain text mismatch.
template <class T>
std::string failure(const char* text) {
  auto read = json::from_json_value<T>(nlohmann::json::parse(text));
  return read ? std::string("read") : read.error();
}

// An empty object reports `triggerId`, the first required key. `enabled` is true when left out,
// but null is refused, while null for the version or start values means no value. `trigger_id` is
// an unknown key and does not clash with `triggerId`.
TEST(TriggerBindingSaveInputReader, RequiredKeysInTableOrderAndDefaults) {
  EXPECT_EQ(failure<TriggerBindingSaveInput>(R"({"triggerId":"t","processId":"p"})"),
            "missing field `concurrencyPolicy`");
  EXPECT_EQ(failure<TriggerBindingSaveInput>(R"({})"), "missing field `triggerId`");
  EXPECT_EQ(failure<TriggerBindingSaveInput>(R"({"triggerId":"t","processId":"p","concurrencyPolicy":"skip",)"
                                             R"("enabled":null})"),
            "invalid type: null, expected a boolean");

  auto read = json::from_json_value<TriggerBindingSaveInput>(nlohmann::json::parse(
      R"({"triggerId":"t","processId":"p","concurrencyPolicy":"QUEUE","processVersion":null,"startInputValues":null,)"
      R"("trigger_id":"x"})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->id, std::nullopt);
  EXPECT_EQ(read->process_version, std::nullopt);
  EXPECT_EQ(read->start_input_values, std::nullopt);
  // Any text reads; saving checks the policy.
  EXPECT_EQ(read->concurrency_policy, "QUEUE");
  EXPECT_TRUE(read->enabled);
}

// The number in the error is the zero-based place of the first required element that is missing,
// not the array's length. Four elements report 5: place 4, the start values, may be absent, but
// place 5, the policy, may not. Two elements report 2, the process id.
TEST(TriggerBindingSaveInputReader, ArraysGiveTheFieldsInOrder) {
  EXPECT_EQ(failure<TriggerBindingSaveInput>(R"(["b","t","p","v"])"),
            "invalid length 5, expected struct TriggerBindingSaveInput with 7 elements");
  EXPECT_EQ(failure<TriggerBindingSaveInput>(R"(["b","t"])"),
            "invalid length 2, expected struct TriggerBindingSaveInput with 7 elements");
  auto read = json::from_json_value<TriggerBindingSaveInput>(nlohmann::json::parse(R"(["b","t","p",null,[1,"a"],"skip"])"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->start_input_values, nlohmann::json::parse(R"([1,"a"])"));
  EXPECT_TRUE(read->enabled);
}

// The policy may be left out here, yet null is still refused.
TEST(BindingArgsReader, PolicyFallsBackToQueueAndProcessIsRequired) {
  auto read = json::from_json_value<BindingArgs>(nlohmann::json::parse(R"({"processId":"p","startInputValues":{}})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->concurrency_policy, "queue");
  EXPECT_TRUE(read->enabled);
  EXPECT_EQ(read->id, std::nullopt);
  EXPECT_EQ(read->process_version, std::nullopt);
  EXPECT_EQ(failure<BindingArgs>(R"({})"), "missing field `processId`");
  EXPECT_EQ(failure<BindingArgs>(R"({"processId":"p","concurrencyPolicy":null})"),
            "invalid type: null, expected a string");
  // In an array the third element must be present, even as null, before the policy can fall back
  // to its default. Too many elements give their real count, 6.
  EXPECT_EQ(failure<BindingArgs>(R"([null,"p"])"), "invalid length 2, expected struct BindingArgs with 5 elements");
  EXPECT_EQ(failure<BindingArgs>(R"([null,"p",null,"skip",true,1])"), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(json::from_json_value<BindingArgs>(nlohmann::json::parse(R"([null,"p",null])"))->concurrency_policy, "queue");
}

// The readers take parsed values: a key the call's text gave twice comes
// with its last value, as the parse kept it.
TEST(BindingArgsReader, ARepeatedKeyOfTheCallTextKeepsItsLastValue) {
  auto read = json::from_json_value<BindingArgs>(
      nlohmann::json::parse(R"({"processId":"p","enabled":true,"enabled":false})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  // The first value and the default are both true, so false can come only from the second key.
  EXPECT_FALSE(read->enabled);
}

}  // namespace
}  // namespace morvane::records
