/*
 * Checks how a polled JSON value is judged as changed, and how an HTTP source is fetched before
 * that. The first test calls the change detection directly with stored keys of its own, so it
 * needs no server. The HTTP tests run against two local servers, one reached by a host name that
 * stands for a public address and one that must stay untouched. They compare the recorded requests
 * with the configured ones and check the text of each refusal or failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_provider/fake_provider_server.hpp"
#include "triggers/polling_source.hpp"
#include "utils/sha256.hpp"

namespace morvane::triggers::polling_source_test {
namespace {

using morvane::testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

TEST(PollChangeTest, KeysAndChangesInBothModes) {
  const json pointer = {{"changeDetection", {{"jsonPointer", "/status"}}}};
  // The second member lets a later observation differ outside the selected pointer.
  const json open1 = {{"status", "open"}, {"n", 1}};
  // Pointer mode: the selected text with its quotes is the key.
  auto first = detect_poll_change(pointer, open1, std::nullopt, std::nullopt);
  // The key is JSON text, so a stored cursor must carry the quotes too: the five characters of
  // open alone would not equal it.
  EXPECT_EQ(first.cursor_json, "\"open\"");
  EXPECT_FALSE(first.response_hash);
  EXPECT_FALSE(first.changed);
  EXPECT_EQ(first.value, open1);
  // Only `n` differs here, from 1 to 2. The pointer selects `status`, so the key is the same and
  // nothing has changed.
  EXPECT_FALSE(detect_poll_change(pointer, {{"status", "open"}, {"n", 2}}, "\"open\"", std::nullopt).changed);
  EXPECT_TRUE(detect_poll_change(pointer, {{"status", "closed"}}, "\"open\"", std::nullopt).changed);
  json on_first = pointer;
  on_first["fireOnFirstObservation"] = true;
  EXPECT_TRUE(detect_poll_change(on_first, open1, std::nullopt, std::nullopt).changed);
  // Only a JSON true turns the option on; another type counts as off and raises no error.
  on_first["fireOnFirstObservation"] = "yes";
  EXPECT_FALSE(detect_poll_change(on_first, open1, std::nullopt, std::nullopt).changed);

  // Hash mode: the whole observation's compact JSON, keys in order.
  const auto hashed = detect_poll_change(json::object(), open1, "\"open\"", std::nullopt);
  // The object was built with `status` first, but the hashed text has `n` first, because the JSON
  // library keeps object keys sorted.
  EXPECT_EQ(hashed.response_hash, sha256_hex(R"({"n":1,"status":"open"})"));
  EXPECT_FALSE(hashed.cursor_json);
  EXPECT_FALSE(hashed.changed);  // no stored hash: a first observation
  // The same members in another source order give the same text and so the same hash.
  EXPECT_FALSE(detect_poll_change(json::object(), json::parse(R"({"status":"open","n":1})"), std::nullopt,
                                  hashed.response_hash)
                   .changed);
  // Equality of numbers isn't enough: 1 is written as "1" and 1.0 as "1.0", so the hashes differ
  // and the poll counts as changed.
  EXPECT_TRUE(detect_poll_change(json::object(), json::parse(R"({"status":"open","n":1.0})"), std::nullopt,
                                 hashed.response_hash)
                  .changed);
  // Unlike object keys, array elements keep their order, so a reordered list is a change.
  EXPECT_TRUE(detect_poll_change(json::object(), json::array({2, 1}),
                                 std::nullopt, sha256_hex("[1,2]"))
                  .changed);
  // No leading "/", or a member that went away: hash mode for that poll.
  for (const json& config : {json{{"changeDetection", {{"jsonPointer", "status"}}}}, pointer}) {
    // The stored cursor belongs to the other mode and is not compared. With no stored hash, the
    // fallback is a first observation and reports no change.
    const auto fallback = detect_poll_change(config, {{"other", 1}}, "\"open\"", std::nullopt);
    EXPECT_TRUE(fallback.response_hash) << config;
    EXPECT_FALSE(fallback.cursor_json) << config;
    EXPECT_FALSE(fallback.changed) << config;
  }
}

// "site.test" on 127.0.0.2 stands for a public host; 127.0.0.1 is private.
class PollingHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MORVANE_TEST_RESOLVE", "site.test=127.0.0.2", 1);
    ::setenv("MORVANE_TEST_PUBLIC_ADDRESS", "127.0.0.2", 1);
    // The default answer is the open state, so a followed redirect from /moved would succeed and
    // show up as a wrong text and an extra request.
    site_.set_responder([](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      if (request.path == "/missing") return ScriptedResponse::json(404, R"({"error":"gone"})");
      if (request.path == "/moved")
        return ScriptedResponse::text(302, "elsewhere").with_header("Location", "/state");
      if (request.path == "/text") return ScriptedResponse::text(200, "not json");
      return ScriptedResponse::json(200, R"({"status":"open"})");
    });
  }
  void TearDown() override {
    // The variables belong to the whole process, so they are removed before another test can see
    // them.
    for (const char* name : {"MORVANE_TEST_RESOLVE", "MORVANE_TEST_PUBLIC_ADDRESS"}) ::unsetenv(name);
  }

  std::string site(const std::string& path) const { return fmt::format("http://site.test:{}{}", site_.port(), path); }

  // Wraps the source in the trigger configuration, so a test states only the part it varies.
  std::expected<PollObservation, std::string> poll(json source) {
    return evaluate_polling_source(std::nullopt, {{"source", std::move(source)}}, std::nullopt, std::nullopt);
  }
  // A poll that unexpectedly succeeds gives a marked text, so the comparison fails with the value
  // shown instead of reading an error that isn't there.
  std::string failure(json source) {
    auto polled = poll(std::move(source));
    return polled ? "succeeded: " + polled->value.dump() : polled.error();
  }

  // Each test gets fresh servers, so request counts and positions start at zero.
  FakeProviderServer site_{{.address = "127.0.0.2"}};
  FakeProviderServer private_;
};

TEST_F(PollingHttpTest, RequestsAreSentAsConfigured) {
  struct Case {
    json source;
    std::string method;
    std::optional<std::string> content_type;
    std::string body;
    // A POST without a body carries the HTTP library's own type.
    bool own_type = true;
  };
  // A method in lower case is sent in upper case. A body is sent even with GET, and a null body
  // counts as present and is sent as "null". A text body keeps its JSON quotes even when the
  // configured content type is text/plain.
  const std::vector<Case> cases = {
      {{{"type", "http"}, {"url", site("/state")}}, "GET", std::nullopt, ""},
      {{{"type", "api"}, {"url", site("/state")}, {"method", "post"}}, "POST", std::nullopt, "", false},
      {{{"type", "http"}, {"url", site("/state")}, {"body", {{"b", 1}, {"a", nullptr}}}},
       "GET", "application/json", R"({"a":null,"b":1})"},
      {{{"type", "http"}, {"url", site("/state")}, {"body", nullptr}}, "GET", "application/json", "null"},
      {{{"type", "http"},
        {"url", site("/state")},
        {"method", "POST"},
        {"headers", {{"Content-Type", "text/plain"}, {"X-Count", 5}, {"X-Name", "poller"}}},
        {"body", "hi"}},
       "POST", "text/plain", "\"hi\""},
  };
  // Case i is matched with recorded request i, which holds only while each poll sends exactly one
  // request.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto polled = poll(cases[i].source);
    ASSERT_TRUE(polled.has_value()) << cases[i].source << ": " << polled.error();
    EXPECT_EQ(polled->value, json({{"status", "open"}}));
    const RecordedRequest request = site_.requests().at(i);
    EXPECT_EQ(request.method, cases[i].method) << cases[i].source;
    if (cases[i].own_type) EXPECT_EQ(request.header("content-type"), cases[i].content_type) << cases[i].source;
    EXPECT_EQ(request.body, cases[i].body) << cases[i].source;
    // One case configures X-Count as the number 5; header values that are not texts are left out,
    // not converted.
    EXPECT_EQ(request.header_count("x-count"), 0u);
  }
  EXPECT_EQ(site_.requests().back().header("x-name"), "poller");
}

TEST_F(PollingHttpTest, RefusalsAndFailuresHaveTheirTexts) {
  struct Case {
    json source;
    std::string text;
  };
  // A source that is not an object falls through to the tool path and lacks a capabilityId. The
  // type is matched with its case, while the method is raised to upper case first, so "patch" is
  // reported as 'PATCH'.
  const std::vector<Case> cases = {
      {"not an object", "Polling tool source requires capabilityId."},
      {{{"type", "API"}, {"url", site("/state")}}, "Unsupported polling source type 'API'."},
      {{{"type", "http"}}, "HTTP polling source requires url."},
      {{{"type", "http"}, {"url", site("/state")}, {"method", "patch"}}, "Unsupported polling HTTP method 'PATCH'."},
      {{{"capabilityId", "internal.files.read_file"}}, "Internal tool 'internal.files.read_file' is not implemented."},
      {{{"type", "http"}, {"url", private_.url("/")}},
       "Private, local, link-local, multicast, and unspecified URL targets are blocked."},
      {{{"type", "http"}, {"url", "ftp://x/"}}, "Only http and https URLs are allowed."},
      {{{"type", "http"}, {"url", site("/missing")}}, R"(HTTP 404: {"error":"gone"})"},
      // Redirects are not followed.
      {{{"type", "http"}, {"url", site("/moved")}}, "HTTP 302: elsewhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.source), c.text) << c.source;
  EXPECT_EQ(evaluate_polling_source(std::nullopt, json::object(), std::nullopt, std::nullopt).error(),
            "Polling trigger requires a source.");
  // The parser words this error, so only its position is looked for, not the whole text.
  EXPECT_NE(failure({{"type", "http"}, {"url", site("/text")}}).find("line 1"), std::string::npos);
  // Zero connections show that the private target was refused before anything was opened, not
  // after an answer came back.
  EXPECT_EQ(private_.connections(), 0u);
  EXPECT_EQ(site_.request_count(), 3u);  // 404, 302 and the text body
}

}  // namespace
}  // namespace morvane::triggers::polling_source_test
