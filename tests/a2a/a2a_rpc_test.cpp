/*
 * Calls the JSON-RPC client of the A2A module against a scripted peer and compares what comes back
 * with an exact result or error text. A test first queues replies on the fake under a method name,
 * then makes the call, then looks at the returned value or at the request the fake recorded.
 * Together the tests cover the envelope checks, the size limit on a reply, the headers and body
 * that go out, and cancellation while a reply is outstanding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "a2a/a2a.hpp"
#include "a2a_agent.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::a2a::a2a_rpc_test {
namespace {

using morvane::testing::A2aFake;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

TEST(A2aRpc, RepliesAreCheckedAsJsonRpcEnvelopes) {
  A2aFake fake;
  const auto agent = testing::agent_for(fake);
  auto raw = [](std::string body) { return ScriptedResponse::json(200, std::move(body)); };
  struct Case {
    ScriptedResponse reply;
    std::string expected;  // "=" followed by the result's JSON, else the error text
  };
  // An error member wins over a result beside it, and a null result is still a success, unlike a
  // missing one. The code is printed when it is an integer: 1.5 and the string "-32602" both
  // become "unknown". A message that is not a string gives way to the default sentence.
  const std::vector<Case> cases = {
      {raw(R"({"jsonrpc":"2.0","id":"x","result":null})"), "=null"},
      {raw(R"({"jsonrpc":"2.0","id":1,"result":{"a":1},"error":{"code":-32602,"message":"bad"}})"),
       "A2A GetTask JSON-RPC error -32602: bad"},
      {raw(R"({"jsonrpc":"2.0","error":"boom"})"), "A2A GetTask JSON-RPC error unknown: Remote agent returned an error"},
      {raw(R"({"jsonrpc":"2.0","error":{"code":1.5,"message":7}})"),
       "A2A GetTask JSON-RPC error unknown: Remote agent returned an error"},
      {raw(R"({"jsonrpc":"2.0","error":{"code":"-32602","message":"m"}})"), "A2A GetTask JSON-RPC error unknown: m"},
      {raw(R"({"jsonrpc":2,"result":1})"), "A2A GetTask response is not a JSON-RPC 2.0 envelope"},
      {raw(R"({"jsonrpc":"2.0 ","result":1})"), "A2A GetTask response is not a JSON-RPC 2.0 envelope"},
      {raw(R"([{"jsonrpc":"2.0","result":1}])"), "A2A GetTask response is not a JSON-RPC 2.0 envelope"},
      {raw(R"({"jsonrpc":"2.0"})"), "A2A GetTask response did not include result"},
      {ScriptedResponse::json(403, "{}"), "A2A GetTask authentication failed with HTTP 403"},
      {ScriptedResponse::json(404, "{}"), "A2A GetTask returned HTTP 404"},
      {ScriptedResponse::json(502, "{}"), "A2A GetTask returned HTTP 502"},
  };
  // The replies are queued up front and used up one per call, so both loops must walk the cases in
  // the same order.
  for (const auto& c : cases) fake.reply("GetTask", c.reply);
  for (const auto& c : cases) {
    auto result = a2a_rpc(agent_runtime(), agent, "GetTask", {{"id", "t1"}}, async::CancellationToken());
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->dump(), c.expected.substr(1));
    } else {
      ASSERT_FALSE(result) << c.expected;
      EXPECT_EQ(result.error(), c.expected);
    }
  }

  // A 204 has a success status but an empty body, so it fails at parsing. The parser's own words
  // follow the colon and are left out of the comparison.
  fake.reply("GetTask", ScriptedResponse::text(204, ""));
  auto empty = a2a_rpc(agent_runtime(), agent, "GetTask", json::object(), async::CancellationToken());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("A2A GetTask response was not valid JSON: ")) << empty.error();
}

// A peer cannot make the program hold an unbounded reply.
TEST(A2aRpc, AReplyAbove16MiBIsRefused) {
  A2aFake fake;
  // 17 << 20 is 17825792 bytes of "x", above the limit of 16777216. The body is otherwise a valid
  // envelope, so nothing but its size can cause the refusal.
  const std::string big = R"({"jsonrpc":"2.0","result":")" + std::string(17u << 20, 'x') + R"("})";
  fake.reply("SendMessage", ScriptedResponse::json(200, big).split_every(1 << 20));
  auto result = a2a_rpc(agent_runtime(), testing::agent_for(fake), "SendMessage", json::object(),
                        async::CancellationToken());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "A2A SendMessage response was not valid JSON: the reply is larger than 16 MiB");
}

TEST(A2aRpc, TheRequestCarriesTheAgentsHeadersFirstAndAFourMemberBody) {
  A2aFake fake;
  fake.result("CancelTask", {{"id", "t9"}});
  ASSERT_TRUE(a2a_cancel_task(agent_runtime(), testing::agent_for(fake), "t9"));
  const auto requests = fake.rpc_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(testing::our_headers(requests[0])[0], "X-Key: k-7Qz");
  EXPECT_EQ(testing::our_headers(requests[0])[1], "A2A-Version: 1.0");
  EXPECT_EQ(testing::our_headers(requests[0])[2], "Accept: application/json");
  EXPECT_EQ(testing::our_headers(requests[0])[3], "Content-Type: application/json");
  EXPECT_TRUE(morvane::testing::whole_match(testing::our_headers(requests[0])[4],
                                            "traceparent: 00-[0-9a-f]{32}-[0-9a-f]{16}-01"));
  const std::string body = requests[0].body;
  // The members come in alphabetical order because nlohmann::json keeps object keys sorted. The id
  // is random after "rpc-", so the pattern accepts what stands there up to the closing quote.
  EXPECT_TRUE(morvane::testing::whole_match(body, R"(\{"id":"rpc-[^"]+","jsonrpc":"2.0","method":"CancelTask","params":\{"id":"t9"\}\})"))
      << body;
}

TEST(A2aRpc, ATokenFiredBeforeTheReplyEndsTheCall) {
  A2aFake fake;
  // The reply is held back, so the call is still waiting when the token fires.
  fake.reply("GetTask", A2aFake::envelope("x", json::object()).held());
  async::CancellationToken cancel;
  // Waiting for the request to arrive first makes this a cancel in mid-call, not one before the
  // call began.
  std::thread stopper([&] {
    fake.server().wait_for_requests(1, std::chrono::seconds(10));
    cancel.cancel();
  });
  auto result = a2a_get_task(agent_runtime(), testing::agent_for(fake), "t1", cancel);
  stopper.join();
  // Released after the call has returned, so the held reply cannot be what ended it.
  fake.server().release_held();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "operation.cancelled: A2A GetTask cancelled");
  // The token stays cancelled, so a second call with it fails too, with the general network text
  // in place of the one naming the method.
  auto again = a2a_get_task(agent_runtime(), testing::agent_for(fake), "t1", cancel);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "operation.cancelled: network operation cancelled");
}

}  // namespace
}  // namespace morvane::a2a::a2a_rpc_test
