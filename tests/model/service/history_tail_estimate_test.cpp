/*
 * An estimator that grows a request backwards, one older message at a time, is held against the
 * estimate of the same request built whole. measure takes the request without history, add_front
 * puts a message before those already added, and tokens() gives the running total. Where this
 * method does not apply, measure succeeds with an empty result or add_front returns false, and the
 * caller has to estimate the whole request.
 */
#include "model/service/history_tail_estimate.hpp"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "model/service/input_tokens.hpp"
#include "history_messages.hpp"
#include "input_tokens_test_support.hpp"

namespace morvane::model::history_tail_estimate_test {
namespace {

using nlohmann::json;
using test::endpoint_record;
using test::fixed_request;
using test::message_of;
using test::responses_endpoint;
using test::snapshot_with;

// Every tail of varied histories is estimated as the whole request would be.
TEST(HistoryTailEstimateTest, EveryTailMatchesTheWholeRequestsEstimate) {
  const auto settings = responses_endpoint();
  // The fixed seed makes a failing history number point to the same messages on the next run.
  std::mt19937 random(38);
  for (int history = 0; history < 40; ++history) {
    // Even histories follow a pinned message and odd ones do not, so the first added message is
    // tried both with and without a neighbour before it.
    const bool pinned = history % 2 == 0;
    const ModelTurnRequest fixed = fixed_request(pinned);
    auto estimate = HistoryTailEstimate::measure(settings, fixed);
    ASSERT_TRUE(estimate) << estimate.error();
    ASSERT_TRUE(*estimate);
    std::vector<Content> messages;
    for (int n = 0, count = 1 + static_cast<int>(random() % 30); n < count; ++n) messages.push_back(message_of(random, n));
    ModelTurnRequest whole = fixed;
    const auto empty = estimate_turn_input_tokens(settings, whole);
    ASSERT_TRUE(empty) << empty.error();
    // Before anything is added, the total must already match the request without history.
    EXPECT_EQ((*estimate)->tokens(), *empty);
    // The index is compared before it is decremented, so this unsigned loop visits the last
    // message down to message 0 and ends without wrapping.
    for (std::size_t i = messages.size(); i-- > 0;) {
      ASSERT_TRUE((*estimate)->add_front(messages[i]));
      // Cutting back to the fixed messages drops the previous tail; the longer one is then
      // appended oldest first, the order that add_front reaches from the other end.
      whole.messages.resize(fixed.messages.size());
      whole.messages.insert(whole.messages.end(), messages.begin() + static_cast<std::ptrdiff_t>(i), messages.end());
      const auto expected = estimate_turn_input_tokens(settings, whole);
      ASSERT_TRUE(expected) << expected.error();
      EXPECT_EQ((*estimate)->tokens(), *expected) << "history " << history << " from message " << i;
    }
  }
}

// Where the body is not written message by message, the caller is told to
// estimate each request whole.
TEST(HistoryTailEstimateTest, BodiesNotWrittenMessageByMessageAreLeftToTheWholeEstimate) {
  const auto anthropic = snapshot_with(endpoint_record("anthropic", "anthropic_messages", "claude-test"));
  auto other = HistoryTailEstimate::measure(anthropic, fixed_request(true));
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(*other);

  auto estimate = HistoryTailEstimate::measure(responses_endpoint(), fixed_request(false));
  ASSERT_TRUE(estimate && *estimate);
  // Both refusals below must leave this total unchanged, so a refused message is not half counted.
  const std::uint64_t before = (*estimate)->tokens();
  // A client tool search changes how the results after it are written.
  const Content search = NativeContent{
      ModelMessageRole::OpenAi,
      json::array({json{{"type", "tool_search_call"}, {"execution", "client"}, {"call_id", "s1"}}}),
      {}};
  EXPECT_FALSE((*estimate)->add_front(search));
  // Media are estimated apart from the body's length.
  const Content image = TextContent{ModelMessageRole::User, "see", {ModelInputMedia{"data:image/png;base64,iVBORw0KGgo="}}};
  EXPECT_FALSE((*estimate)->add_front(image));
  EXPECT_EQ((*estimate)->tokens(), before);
}

}  // namespace
}  // namespace morvane::model::history_tail_estimate_test
