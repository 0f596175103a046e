#include "model/service/history_tail_estimate.hpp"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "model/service/input_tokens.hpp"
#include "input_tokens_test_support.hpp"

namespace morvane::model {
namespace {

using nlohmann::json;
using test::endpoint_record;
using test::snapshot_with;

settings::SettingsSnapshot responses_endpoint() {
  return snapshot_with(endpoint_record("openai", "openai_responses", "gpt-test", R"({"countInputTokens":false})"));
}

ModelTurnRequest fixed_request(bool with_pinned) {
  ModelTurnRequest request;
  request.instructions = "Work through the plan.";
  request.tools.push_back(ModelToolDefinition{"file_read", "Reads a file.",
                                              json{{"type", "object"}, {"properties", json::object()}}, false});
  request.tool_choice = ModelToolChoice::Auto;
  if (with_pinned) request.messages.push_back(TextContent{ModelMessageRole::User, "Please go on.", {}});
  return request;
}

// Texts with what the writer escapes, multi-byte characters and lengths that
// land on every remainder of three.
std::string text_of(std::mt19937& random) {
  static const std::vector<std::string> pieces = {"a",  "read ", "\"quoted\"", "back\\slash", "line\n", "tab\t",
                                                  "é",  "€",     "\x01",       "</checkpoint>", "{\"k\":1}"};
  std::string text;
  for (std::size_t n = random() % 12; n > 0; --n) text += pieces[random() % pieces.size()];
  return text;
}

Content message_of(std::mt19937& random, int n) {
  const std::string id = "call-" + std::to_string(n);
  switch (random() % 5) {
    case 0:
      return TextContent{ModelMessageRole::User, text_of(random), {}};
    case 1:
      return TextContent{ModelMessageRole::Assistant, text_of(random), {}};
    case 2: {
      json items = json::array();
      for (std::size_t k = 1 + random() % 3; k > 0; --k) {
        items.push_back(json{{"type", "function_call"},
                             {"call_id", id + "-" + std::to_string(k)},
                             {"name", "file_read"},
                             {"arguments", json{{"path", text_of(random)}}.dump()}});
      }
      return NativeContent{ModelMessageRole::OpenAi, std::move(items), {}};
    }
    case 3:
      return ToolResultContent{ModelToolResult{id, "file_read", random() % 2 == 0, json(text_of(random)), {}}};
    default:
      return ToolResultContent{
          ModelToolResult{id, "file_read", false, json{{"lines", json::array({1, 2.5, nullptr, text_of(random)})}}, {}}};
  }
}

// Every tail of varied histories is estimated as the whole request would be.
TEST(HistoryTailEstimateTest, EveryTailMatchesTheWholeRequestsEstimate) {
  const auto settings = responses_endpoint();
  std::mt19937 random(38);
  for (int history = 0; history < 40; ++history) {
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
    EXPECT_EQ((*estimate)->tokens(), *empty);
    for (std::size_t i = messages.size(); i-- > 0;) {
      ASSERT_TRUE((*estimate)->add_front(messages[i]));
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
}  // namespace morvane::model
