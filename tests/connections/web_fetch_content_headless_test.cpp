#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/web_fetch.hpp"
#include "web_tools_program.hpp"

namespace morvane::connections::testing {
namespace {

// A fetch result as the model read it, and the members a case pins.
struct ResultCase {
  json arguments;
  json members;
};

void expect_fetch_results(ChatProgram& program, FakeProviderServer& model, const std::string& conversation,
                          const std::vector<ResultCase>& cases) {
  std::vector<json> calls;
  for (const auto& c : cases) calls.push_back(c.arguments);
  const auto outputs = tool_outputs(program, model, conversation, "internal.web.fetch", calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json result = structured_result(outputs[i]);
    ASSERT_TRUE(result.is_object()) << cases[i].arguments << "\n" << outputs[i].substr(0, 2000);
    for (const auto& [name, value] : cases[i].members.items())
      EXPECT_EQ(result.value(name, json()), value) << cases[i].arguments << " " << name << "\n" << outputs[i].substr(0, 2000);
  }
}

TEST_F(WebToolsHeadlessTest, FetchedContentComesBackAsPageTextOrAnUnsupportedResult) {
  program_.value("save_web_connection", web_input(true, false));
  const std::string page = site("/a/b");
  expect_fetch_results(
      program_, model_, conversation_,
      {{{{"url", page}},
        {{"content", fmt::format("# Title\nun believ able [D\\]]({})", site("/docs"))},
         {"extractMode", "markdown"},
         {"links", json::array({{{"text", "D]"}, {"title", nullptr}, {"url", site("/docs")}}})},
         {"status", 200},
         {"url", page}}},
       {{{"url", page}, {"extractMode", "text"}}, {{"content", "Title\nun believ able D]"}, {"extractMode", "text"}}},
       {{{"url", site("/data.json")}}, {{"content", "{\n\"a\": 1\n}"}, {"extractMode", "text"}}},
       {{{"url", site("/doc.pdf")}},
        {{"error", "unsupported-content"},
         {"message", web::kContentUnsupported},
         {"supported", false},
         {"bytesRead", 8}}},
       {{{"url", site("/exact")}}, {{"content", "ok"}, {"truncated", false}}},
       {{{"url", site("/over")}},
        {{"message", web::kContentNotUtf8}, {"truncated", true}, {"bytesRead", web::kFetchBodyBytes}}},
       {{{"url", page}, {"maxChars", 0}}, {{"returnedChars", 1}, {"content", "#"}, {"truncated", true}}}});
}

TEST_F(WebToolsHeadlessTest, TheConverterSeparatesDecodesAndCapsLinksInAFetchedPage) {
  program_.value("save_web_connection", web_input(true, false));
  const auto text = [this](const std::string& path) { return json{{"url", site(path)}, {"extractMode", "text"}}; };
  expect_fetch_results(program_, model_, conversation_,
                       {{text("/br-slash"), {{"content", "a b"}}},
                        {text("/br-space"), {{"content", "a\nb"}}},
                        {text("/entities"), {{"content", "< &nbsp; &#60;"}}},
                        {text("/links/200"), {{"linksTruncated", false}}},
                        {text("/links/201"), {{"linksTruncated", true}}}});
}

}  // namespace
}  // namespace morvane::connections::testing
