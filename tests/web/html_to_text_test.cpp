/*
 * Checks the conversion of HTML into markdown or plain text together with the list of links it
 * collects, and the two helpers that read tag attributes and tidy lines. Relative links are
 * resolved against one fixed base address, and most cases compare the whole output, so a change in
 * spacing shows up at once.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "web/html_to_text.hpp"

namespace morvane::web {
namespace {

constexpr const char* kBase = "http://site.test:8080/a/b";

TEST(HtmlToTextTest, MarkdownAndTextOfOnePage) {
  const std::string page =
      R"(<h2>Title</h2><p>un<b>believ</b>able <a href="/docs">D]</a></p>)";
  const HtmlExtraction markdown = html_to_text(page, true, kBase);
  // Tags leave a space behind, which splits "unbelievable" into three words. The "]" is escaped
  // inside the markdown link only; the links list keeps the plain text.
  EXPECT_EQ(markdown.text, "# Title\nun believ able [D\\]](http://site.test:8080/docs)");
  ASSERT_EQ(markdown.links.size(), 1u);
  EXPECT_EQ(markdown.links[0].text, "D]");
  EXPECT_EQ(markdown.links[0].url, "http://site.test:8080/docs");
  EXPECT_FALSE(markdown.links[0].title.has_value());
  EXPECT_EQ(html_to_text(page, false, kBase).text, "Title\nun believ able D]");
}

TEST(HtmlToTextTest, SeparatorsEntitiesAndBlocks) {
  struct Case {
    std::string html;
    bool markdown;
    std::string text;
  };
  // Entities are decoded once in a fixed order: "&amp;lt;" ends as "<", but "&amp;nbsp;" stops at
  // "&nbsp;". Anchors to fragments or mailto addresses keep their text without becoming links, and
  // a link without text shows its URL. Parentheses in a URL are percent-encoded, since they would
  // end the markdown target early.
  const Case cases[] = {
      {"a<br/>b", false, "a b"},
      {"a<br />b", false, "a\nb"},
      {"&amp;lt; &amp;nbsp; &#60; &#39;", false, "< &nbsp; &#60; '"},
      {"a&nbsp;&nbsp;b", false, "a  b"},
      {"<h4>Low</h4><h1>Top</h1>", true, "Low\n# Top"},
      {"<title>T</title>x<div></div>y", false, "T\nx\ny"},
      {"keep<script>drop</SCRIPT>kept<scripts>gone", false, "keepkept"},
      {"x<script>drop</script >rest", false, "x"},
      {"x<style>p{}</style>y", false, "xy"},
      {"a < b and c > d", false, "a d"},
      {R"(<a href="#top">Top</a> <a href='mailto:x@y'>Mail</a> <a HREF=/z title=" T&amp;t ">)", true,
       "Top Mail [http://site.test:8080/z](http://site.test:8080/z)"},
      {R"(<a href="/one">first<a href="/two">second</a>)", false, "second"},
      {R"x(<a href="/p(1)">a[b]\c</a>)x", true, R"x([a\[b\]\\c](http://site.test:8080/p%281%29))x"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html, c.markdown, kBase).text, c.text) << c.html;
  const auto titled = html_to_text(R"(<a HREF=/z title=" T&amp;t ">x</a>)", false, kBase);
  ASSERT_EQ(titled.links.size(), 1u);
  EXPECT_EQ(titled.links[0].title, "T&t");
}

TEST(HtmlToTextTest, LinksAreListedOnceAndCapped) {
  std::string page = R"(<a href="/same">s</a><a href="/same">s</a>)";
  // The repeated "/same" counts once, so this page has 201 distinct links, one over the cap,
  // though both copies stay in the text.
  for (int i = 0; i < 200; ++i) page += fmt::format(R"(<a href="/l{}">l</a>)", i);
  const HtmlExtraction result = html_to_text(page, false, kBase);
  EXPECT_EQ(result.links.size(), kMaxExtractedLinks);
  EXPECT_TRUE(result.links_truncated);
  EXPECT_EQ(result.text.substr(0, 4), "ssll");

  std::string exact;
  for (int i = 0; i < 200; ++i) exact += fmt::format(R"(<a href="/l{}">l</a>)", i);
  // Exactly 200 links fill the list without setting the flag.
  EXPECT_FALSE(html_to_text(exact, false, kBase).links_truncated);
}

TEST(HtmlToTextTest, AttributesInEveryQuoting) {
  EXPECT_EQ(get_tag_attribute(R"(a href="x y" title='t' data=z)", "HREF"), "x y");
  EXPECT_EQ(get_tag_attribute(R"(a href="x y" title='t' data=z)", "title"), "t");
  EXPECT_EQ(get_tag_attribute(R"(a href="x y" title='t' data=z)", "data"), "z");
  // The valueless "hidden" is stepped over, and the value is entity-decoded.
  EXPECT_EQ(get_tag_attribute(R"(a hidden href=&quot;)", "href"), "\"");
  EXPECT_FALSE(get_tag_attribute("a href=", "href").has_value());
  // Runs of blanks shrink to one space, and lines left empty, even one holding only U+3000,
  // disappear.
  EXPECT_EQ(normalize_text_lines(" a \t b \r\n\n\u3000\nc\r"), "a b\nc");
}

}  // namespace
}  // namespace morvane::web
