/*
 * Fetches pages from the fake site through the running program and checks the structured result
 * the model receives for each. The first test covers extraction modes, JSON, unsupported content
 * and the size limits; the second covers line breaks, entities and the cap on links.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/web_fetch.hpp"
#include "web_tools_program.hpp"

namespace morvane::connections::testing {
namespace {

TEST_F(WebToolsHeadlessTest, FetchedContentComesBackAsPageTextOrAnUnsupportedResult) {
  program_.value("save_web_connection", web_input(true, false));
  const std::string page = site("/a/b");
  // Only the listed members are compared. The same page yields an escaped link in Markdown and
  // plain "D]" as text. A body past the limit stops at kFetchBodyBytes and is marked truncated,
  // and a maxChars of 0 still returns one character, the "#".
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
  // The two br pages differ in result: one joins with a space, the other with a newline. Entities
  // the converter doesn't decode stay as written. The link cap lies at 200: that many is complete,
  // 201 is truncated.
  expect_fetch_results(program_, model_, conversation_,
                       {{text("/br-slash"), {{"content", "a b"}}},
                        {text("/br-space"), {{"content", "a\nb"}}},
                        {text("/entities"), {{"content", "< &nbsp; &#60;"}}},
                        {text("/links/200"), {{"linksTruncated", false}}},
                        {text("/links/201"), {{"linksTruncated", true}}}});
}

}  // namespace
}  // namespace morvane::connections::testing
