/*
 * Tests the steps that come before a remote agent gets any message: the security check of its
 * card, the choice of an interface, the fetch of the card, and the headers and trace ids a request
 * carries. The first two run from tables of JSON built in place, and each row folds the result
 * into one string, so a single comparison covers success and error alike. The fetch goes through a
 * FakeProviderServer with one queued response, and the last test forks the process to compare
 * parent and child.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "a2a/a2a.hpp"
#include "fake_provider/fake_provider_server.hpp"

namespace morvane::a2a::agent_card_test {
namespace {

using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

json card_with(json schemes, json security) {
  return {{"securitySchemes", std::move(schemes)}, {"security", std::move(security)}};
}

TEST(A2aSecuritySchemes, EverySchemeNamedMustBeMetByAHeaderName) {
  // The key scheme is declared for the query, yet the rows below still expect a header named
  // X-Api-Key to meet it.
  const json schemes = {{"key", {{"type", "apiKey"}, {"name", "X-Api-Key"}, {"in", "query"}}},
                        {"oauth", {{"type", "oauth2"}}},
                        {"mtls", {{"type", "mutualTLS"}}},
                        {"basic", {{"type", "http"}, {"scheme", "Basic"}}},
                        {"digest", {{"type", "http"}, {"scheme", "digest"}}}};
  struct Case {
    json security;
    std::vector<ResolvedHeader> headers;
    std::string error;  // empty: passes
  };
  // Header names match in any letter case and an empty value is enough, as x-api-key shows. The
  // basic scheme wants Authorization by name, so X-Key does not help. The digest scheme and a name
  // missing from the table ask for nothing, and mutualTLS fails whatever headers are given.
  const std::vector<Case> cases = {
      {json::array({{{"key", json::array()}}}), {}, "A2A security scheme 'key' requires header 'X-Api-Key'"},
      {json::array({{{"key", json::array()}}}), {{"x-api-key", ""}}, ""},
      {json::array({{{"oauth", json::array()}}}), {{"AUTHORIZATION", "t"}}, ""},
      {json::array({{{"basic", json::array()}}}), {{"X-Key", "t"}}, "A2A security scheme 'basic' requires an Authorization header"},
      {json::array({{{"digest", json::array()}}, {{"unknown", json::array()}}}), {}, ""},
      {json::array({{{"mtls", json::array()}}}), {{"Authorization", "t"}}, "A2A security scheme 'mtls' requires mTLS, which is not supported"},
      // Entries are not alternatives: the second must be met too.
      {json::array({{{"oauth", json::array()}}, {{"key", json::array()}}}), {{"Authorization", "t"}},
       "A2A security scheme 'key' requires header 'X-Api-Key'"},
  };
  for (const auto& c : cases) {
    auto checked = check_security_schemes(card_with(schemes, c.security), c.headers);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.security.dump();
  }
}

TEST(A2aCardValidation, TheFirstQualifyingInterfaceIsTakenAndItsUrlChecked) {
  // A null url leaves the member out altogether, so a row can offer an interface without one.
  const auto interface = [](json binding, json version, json url) {
    json i = {{"protocolBinding", binding}, {"protocolVersion", version}};
    if (!url.is_null()) i["url"] = url;
    return i;
  };
  struct Case {
    json interfaces;
    std::string expected;  // the selected URL, or the error
  };
  const std::vector<Case> cases = {
      {json::array({interface("GRPC", "1.0", "https://a/"), interface("JsonRpc", "1.0", "https://b/")}), "https://b/"},
      {json::array({interface("jsonrpc", "1.0.0", "https://a/"), interface("jsonrpc", 1.0, "https://b/")}), kCardNoJsonRpc},
      {json::array({interface("jsonrpc", "1.0", nullptr), interface("jsonrpc", "1.0", "https://c/")}), "https://c/"},
      {json::array({interface("jsonrpc", "1.0", "http://192.168.1.5/"), interface("jsonrpc", "1.0", "https://d/")}),
       kNeedsHttps},
      {json::object(), kCardNoInterfaces},
  };
  for (const auto& c : cases) {
    // The card's name is blank, so the summary must fall back to the name passed in, peer.
    auto summary = validate_agent_card("a2a-1", "peer", {{"name", "  "}, {"supportedInterfaces", c.interfaces}});
    EXPECT_EQ(summary ? summary->selected_interface_url : summary.error(), c.expected) << c.interfaces.dump();
    if (summary) EXPECT_EQ(summary->name, "peer");
  }
  EXPECT_EQ(validate_agent_card("a2a-1", "peer", json::array()).error(), kCardNotObject);
}

TEST(A2aCardFetch, ACardOverSixteenMebibytesIsRefused) {
  FakeProviderServer server;
  // The wrapping adds 11 bytes to kCardByteLimit characters. The body is well-formed JSON, so its
  // size is the one reason to refuse it.
  std::string body = R"({"name":")" + std::string(kCardByteLimit, 'x') + R"("})";
  server.enqueue(ScriptedResponse::json(200, std::move(body)));
  A2aAgentRecord agent;
  agent.id = "a2a-1";
  agent.card_url = server.url("/card");
  auto card = fetch_agent_card(agent);
  ASSERT_FALSE(card);
  EXPECT_EQ(card.error(), "A2A Agent Card was not valid JSON: the card is larger than 16 MiB");
}

TEST(A2aRequestRules, ConfiguredHeadersAreCheckedBeforeAnythingIsSent) {
  net::HttpHeaders headers;
  // A tab is allowed inside a value, a line feed is not, and a space makes the name invalid.
  EXPECT_TRUE(configured_a2a_headers(headers, {{"X-Tab", "a\tb"}}));
  EXPECT_EQ(configured_a2a_headers(headers, {{"X-Line", "a\nb"}}).error(),
            "Configured A2A header 'X-Line' has an invalid value");
  EXPECT_EQ(configured_a2a_headers(headers, {{"X Bad", "a"}}).error(), "Invalid configured A2A header 'X Bad'");
  // The length is 2 + 32 + 16 + 2 hex digits for version, trace id, parent id and flags, plus 3
  // dashes: 55.
  const std::string first = traceparent_value();
  EXPECT_EQ(first.size(), 55u);
  EXPECT_NE(first, traceparent_value());
}

// Trace and message ids come from a per-thread buffer of random bytes: a
// forked child must not hand out the bytes its parent hands out next.
TEST(A2aRequestRules, AForkedChildDrawsFreshTraceIds) {
  (void)traceparent_value();
  // The value drawn above fills the buffer before the fork, so the child inherits a copy already
  // in use. Without it both processes would start empty and the test would show nothing.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through the pipe and leaves by _exit, which skips the exit handlers and
    // the buffered output it inherited from the parent.
    const std::string value = traceparent_value();
    const bool written = ::write(pipe_ends[1], value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  const std::string parent = traceparent_value();
  std::string from_child(55, '\0');
  std::size_t got = 0;
  // A read may return less than asked for, so the pieces are gathered up to 55 bytes. The parent
  // has closed its own write end, so a child that dies early gives end of file and ends the loop
  // instead of blocking it.
  while (got < from_child.size()) {
    const ssize_t n = ::read(pipe_ends[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_ends[0]);
  // The child is reaped before the assertions, since a failing ASSERT leaves the test at once.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, from_child.size());
  EXPECT_TRUE(from_child.starts_with("00-"));
  EXPECT_NE(parent, from_child);
}

}  // namespace
}  // namespace morvane::a2a::agent_card_test
