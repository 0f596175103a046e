/*
 * Runs web searches through the program against one fake that answers as both Brave Search and
 * Tavily. Each test saves a provider and key, lets the model call the tool, then inspects the
 * request that reached the fake and the result the model was given. Both end by checking that the
 * keys stayed out of every request sent to the model.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web_tools_program.hpp"

namespace morvane::connections::testing {
namespace {

// The key goes inside the "input" object, beside the switches that web_input sets.
json search_input(const std::string& provider, const std::string& key) {
  json input = web_input(false, true, provider);
  input["input"]["apiKey"] = key;
  return input;
}

// Neither search key may reach the model, whatever a provider echoed.
void expect_no_key_told(const FakeProviderServer& model) {
  // Looks at the requests recorded so far, so it belongs after a test's last run.
  for (const auto& request : model.requests()) {
    EXPECT_EQ(request.body.find(kBraveKey), std::string::npos);
    EXPECT_EQ(request.body.find(kTavilyKey), std::string::npos);
  }
}

TEST_F(WebToolsHeadlessTest, BraveSearchSendsTheSiteFilterAndTokenOnceAndAnswersFromTheCache) {
  program_.value("save_web_connection", web_input(false, true));
  // The query is a number, yet the missing key is what gets reported: the key is checked before
  // the query.
  const auto refused = tool_outputs(program_, model_, conversation_, "internal.web.search", {{{"query", 5}}});
  EXPECT_EQ(tool_error(refused[0]), "Brave Search API key is required for web_search.") << refused[0];
  EXPECT_EQ(search_.request_count(), 0u);

  program_.value("save_web_connection", search_input("brave", kBraveKey));
  const json arguments = {{"query", " rust "}, {"domains", {"https://www.A.com/x", "b.com"}}};
  const auto outputs =
      tool_outputs(program_, model_, conversation_, "internal.web.search", {arguments, arguments});
  // Two identical calls were made in separate runs, but only the first reached the service.
  ASSERT_EQ(search_.request_count(), 1u);
  const RecordedRequest hit = search_.requests()[0];
  EXPECT_EQ(hit.method, "GET");
  // The site filter is put in front of the query, in percent-encoded parentheses and joined by OR.
  EXPECT_EQ(hit.target, "/res/v1/web/search?q=%28site%3Aa.com+OR+site%3Ab.com%29+rust&count=5");
  EXPECT_EQ(hit.header("x-subscription-token"), kBraveKey);

  const json first = structured_result(outputs[0]);
  ASSERT_TRUE(first.is_object()) << outputs[0];
  EXPECT_EQ(first["cached"], false);
  // This is the number of results asked for, the same as count=5 in the target, not the two that
  // came back.
  EXPECT_EQ(first["count"], 5);
  EXPECT_EQ(first["provider"], "brave");
  EXPECT_EQ(first["query"], "rust");
  ASSERT_EQ(first["results"].size(), 2u);
  // "description" null and a profile name: no snippet, the profile as source.
  EXPECT_EQ(first["results"][1], json({{"provider", "brave"}, {"publishedAt", nullptr}, {"snippet", ""},
                                       {"source", "N"}, {"title", "N"}, {"url", "https://n.test/"}}));

  const json second = structured_result(outputs[1]);
  ASSERT_TRUE(second.is_object()) << outputs[1];
  EXPECT_EQ(second["cached"], true);
  EXPECT_EQ(second["results"], first["results"]);
  expect_no_key_told(model_);
}

TEST_F(WebToolsHeadlessTest, TavilyTakesTheKeyInTheBodyOnlyAndARefusalNeverShowsIt) {
  // The provider name is accepted with blanks and capitals; the result below reports it as
  // "tavily".
  program_.value("save_web_connection", search_input(" Tavily ", kTavilyKey));
  const auto found = tool_outputs(program_, model_, conversation_, "internal.web.search",
                                  {{{"query", "rust"}, {"recency", " WEEK "}}});
  ASSERT_EQ(search_.request_count(), 1u);
  const RecordedRequest sent = search_.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/search");
  // An exact text comparison, so member order matters too. The doubled braces are fmt escapes for
  // single ones, and " WEEK " has become "week".
  EXPECT_EQ(sent.body,
            fmt::format(R"({{"api_key":"{}","max_results":5,"query":"rust","time_range":"week"}})", kTavilyKey));
  EXPECT_FALSE(sent.header("authorization").has_value());
  const json result = structured_result(found[0]);
  ASSERT_TRUE(result.is_object()) << found[0];
  EXPECT_EQ(result["provider"], "tavily");
  EXPECT_EQ(result["results"][0]["snippet"], "C");

  // The service echoes a wrong key in its refusal.
  const std::string wrong = "tvly-wrong-7";
  program_.value("save_web_connection", search_input("tavily", wrong));
  // A query other than "rust" keeps the earlier cached answer from standing in for the refusal.
  const auto refused = tool_outputs(program_, model_, conversation_, "internal.web.search", {{{"query", "refused"}}});
  ASSERT_EQ(search_.request_count(), 2u);
  // Proves the wrong key really was sent, without which its absence from the model's requests
  // would mean nothing.
  EXPECT_NE(search_.requests()[1].body.find(wrong), std::string::npos);
  EXPECT_EQ(tool_error(refused[0]), R"(HTTP 401: {"detail":"Invalid API key: [redacted]"})") << refused[0];
  for (const auto& request : model_.requests()) EXPECT_EQ(request.body.find(wrong), std::string::npos);
  expect_no_key_told(model_);
}

}  // namespace
}  // namespace morvane::connections::testing
