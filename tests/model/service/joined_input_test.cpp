/*
 * Checks that a request put together from separately written messages equals the request built in
 * one go. Each message is turned into a piece, the pieces are joined into a request prepared
 * without them, and text, estimate, shape line and recorded offsets are compared with the whole
 * build. The second test covers input for which no piece or joinable request may be offered.
 */
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "model/codecs/openai_input_items.hpp"
#include "model/detail/clients/openai_responses_client.hpp"
#include "model/service/provider_request.hpp"
#include "history_messages.hpp"
#include "input_tokens_test_support.hpp"

namespace morvane::model::joined_input_test {
namespace {

using nlohmann::json;
using test::endpoint_record;
using test::fixed_request;
using test::message_of;
using test::responses_endpoint;
using test::snapshot_with;

// A history joined from its messages' kept pieces is the request written
// whole: the same text, estimate and shape line, its items where they stand.
TEST(JoinedInputTest, AJoinedHistoryIsTheWholeRequest) {
  const auto settings = responses_endpoint();
  // The fixed seed repeats the same histories on each run. All 40 draw from one generator, so a
  // failing history is reached again only by running those before it.
  std::mt19937 random(38);
  for (int history = 0; history < 40; ++history) {
    const ModelTurnRequest fixed = fixed_request(history % 2 == 0);
    std::vector<OpenAiInputPiece> pieces;
    ModelTurnRequest whole = fixed;
    // The count is drawn once and lies between 0 and 29, so a history that adds no messages is
    // possible too.
    for (int n = 0, count = static_cast<int>(random() % 30); n < count; ++n) {
      whole.messages.push_back(message_of(random, n));
      auto piece = openai_input_piece(whole.messages.back());
      ASSERT_TRUE(piece);
      pieces.push_back(std::move(*piece));
    }
    // The pointers are taken only after the last push_back, because growth of the vector would
    // move the pieces and leave earlier pointers dangling.
    std::vector<const OpenAiInputPiece*> joined_pieces;
    for (const auto& piece : pieces) joined_pieces.push_back(&piece);
    auto joinable = prepare_joinable_provider_request(settings, fixed);
    ASSERT_TRUE(joinable) << joinable.error();
    // The outer result carries errors; the inner value is empty when the request cannot be joined.
    ASSERT_TRUE(*joinable);
    const PreparedProviderRequest joined = join_input_items(std::move(**joinable), joined_pieces);
    auto expected = prepare_provider_request(settings, whole, std::nullopt);
    ASSERT_TRUE(expected) << expected.error();

    EXPECT_EQ(joined.body_text, expected->body_text) << "history " << history;
    EXPECT_EQ(joined.estimate, expected->estimate);
    ASSERT_TRUE(joined.joined);
    EXPECT_EQ(openai_request_shape_summary(joined.body, *joined.joined->shape),
              openai_request_shape_summary(expected->body));
    const auto& input = expected->body.at("input");
    ASSERT_EQ(joined.joined->item_ends->size(), input.size());
    // The value range covers the list with its brackets, so it parses by itself. The item ends
    // count from value_begin and point just past each item: in [{"a":1},{"b":2}] they would be 8,
    // the comma, and 16, the closing bracket.
    const std::string_view list(joined.body_text.data() + joined.joined->value_begin,
                                joined.joined->value_end - joined.joined->value_begin);
    EXPECT_EQ(json::parse(list), input);
    for (std::size_t i = 0; i < input.size(); ++i)
      EXPECT_TRUE(list[(*joined.joined->item_ends)[i]] == ',' || list[(*joined.joined->item_ends)[i]] == ']');
    std::string rest(joined.body_text.view());
    // The member range must take in the name, the list and a neighbouring comma if there is one,
    // or the rest would no longer parse.
    rest.erase(joined.joined->member_begin, joined.joined->member_end - joined.joined->member_begin);
    json without = expected->body;
    without.erase("input");
    EXPECT_EQ(json::parse(rest), without);
  }
}

// What cannot be written message by message is left to the whole build.
TEST(JoinedInputTest, MessagesThatReachAcrossOrCarryMediaHaveNoPiece) {
  const Content search = NativeContent{
      ModelMessageRole::OpenAi,
      json::array({json{{"type", "tool_search_call"}, {"execution", "client"}, {"call_id", "s1"}}}),
      {}};
  EXPECT_FALSE(openai_input_piece(search));
  // A real image: one that cannot be read is sent as a text naming it.
  const Content image = TextContent{
      ModelMessageRole::User,
      "see",
      {ModelInputMedia{"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAACUAAAATAQMAAAAtc1bwAAAAA1BMVEX/AAAZ4gk3AAAADElEQVQI12Ng"
                       "oDcAAAByAAHrnKPmAAAAAElFTkSuQmCC"}}};
  EXPECT_FALSE(openai_input_piece(image));

  ModelTurnRequest with_image = fixed_request(false);
  with_image.messages.push_back(image);
  // A message without a piece is no error here: preparation succeeds but yields an empty inner
  // value, and so does the Anthropic endpoint below.
  auto joinable = prepare_joinable_provider_request(responses_endpoint(), with_image);
  ASSERT_TRUE(joinable) << joinable.error();
  EXPECT_FALSE(*joinable);
  auto anthropic = prepare_joinable_provider_request(
      snapshot_with(endpoint_record("anthropic", "anthropic_messages", "claude-test")), fixed_request(true));
  ASSERT_TRUE(anthropic) << anthropic.error();
  EXPECT_FALSE(*anthropic);
}

}  // namespace
}  // namespace morvane::model::joined_input_test
