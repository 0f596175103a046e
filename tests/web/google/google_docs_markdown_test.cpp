/*
 * Checks the conversion of Google Docs JSON to Markdown, first for single text runs and then for
 * whole documents. Small builders assemble the nested JSON of runs, paragraphs, cells and tables,
 * on top of the paragraph and document helpers shared with the API fake. Results are compared as
 * complete strings, so blank lines between blocks and the absence of a trailing newline are part
 * of what is checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/fake_google_api.hpp"
#include "web/google/google_docs_markdown.hpp"

namespace morvane::web::testing::google_docs_markdown_test {
namespace {

using nlohmann::json;

json run(const std::string& content, json style) { return {{"content", content}, {"textStyle", std::move(style)}}; }

// The style goes on the text run, while extra is merged into the paragraph object, where bullet
// and paragraphStyle belong.
json styled_paragraph(const std::string& content, json style, json extra = json::object()) {
  json element = paragraph(content, std::move(extra));
  element["paragraph"]["elements"][0]["textRun"]["textStyle"] = std::move(style);
  return element;
}

// A cell holds a content list just as a document body does, which is what lets a table be nested
// in it.
json cell(json content) { return {{"content", std::move(content)}}; }

json table(json rows) { return {{"table", {{"tableRows", std::move(rows)}}}}; }

json row(json cells) { return {{"tableCells", std::move(cells)}}; }

TEST(GoogleDocsMarkdownTest, RunsAreWrappedInStyleOrderWithLinksOutermost) {
  struct Case {
    json text_run;
    std::string markdown;
  };
  // Bold and italic sit innermost, then strikethrough, underline and the link. Whitespace alone
  // gets no markers, a style counts only when it is the boolean true, and content that is not a
  // string gives empty text.
  const Case cases[] = {
      {run("x", {{"bold", true}, {"italic", true}}), "***x***"},
      {run("x", {{"bold", true}, {"italic", true}, {"link", {{"url", "https://u.test/"}}}}), "[***x***](https://u.test/)"},
      {run("s", {{"strikethrough", true}, {"underline", true}}), "<u>~~s~~</u>"},
      {run("  ", {{"bold", true}}), "  "},
      {run("Title\n", {{"bold", true}}), "**Title\n**"},
      {run("x", {{"bold", "yes"}}), "x"},
      {{{"content", "plain"}}, "plain"},
      {{{"content", 5}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(google_docs_text_run(c.text_run), c.markdown) << c.text_run;
}

TEST(GoogleDocsMarkdownTest, BlocksRenderHeadingsListsAndTables) {
  // List n is numbered at level 0 only, so its item at level 1 falls back to a dash, as does an
  // item whose list is missing.
  const json lists = {{"lists",
                       {{"n", {{"listProperties", {{"nestingLevels", json::array({{{"glyphType", "DECIMAL"}}})}}}}},
                        {"b", {{"listProperties", {{"nestingLevels", json::array({{{"glyphType", "GLYPH_TYPE_UNSPECIFIED"}}})}}}}}}}};
  // Each nesting level indents by two spaces, so level 2 gets four, and -1 is treated as 0. A
  // bullet wins over a heading style, as "second" shows. The short table row is padded with an
  // empty cell, and paragraphs within a cell are joined by <br>. Blank paragraphs, section breaks
  // and a table without cells leave nothing behind.
  const json content = json::array({
      paragraph("Alpha\n"),
      paragraph(" \n"),
      paragraph("Beta\n"),
      styled_paragraph("Title\n", {{"bold", true}}, {{"paragraphStyle", {{"namedStyleType", "HEADING_1"}}}}),
      paragraph("Sub\n", {{"paragraphStyle", {{"namedStyleType", "SUBTITLE"}}}}),
      paragraph("Seven\n", {{"paragraphStyle", {{"namedStyleType", "HEADING_7"}}}}),
      paragraph("item\n", {{"bullet", {{"listId", "b"}, {"nestingLevel", 2}}}}),
      paragraph("first\n", {{"bullet", {{"listId", "n"}}}}),
      paragraph("second\n", {{"bullet", {{"listId", "n"}}}, {"paragraphStyle", {{"namedStyleType", "HEADING_3"}}}}),
      paragraph("deep\n", {{"bullet", {{"listId", "n"}, {"nestingLevel", 1}}}}),
      paragraph("lost\n", {{"bullet", {{"listId", "missing"}, {"nestingLevel", -1}}}}),
      table(json::array({row(json::array({cell(json::array({paragraph("a")})), cell(json::array({paragraph("b")}))})),
                         row(json::array({cell(json::array({paragraph("c")}))}))})),
      table(json::array({row(json::array({cell(json::array({paragraph("A\n"), paragraph("B\n")})),
                                          cell(json::array({paragraph("x|y")}))}))})),
      table(json::array({json::object()})),
      {{"sectionBreak", json::object()}},
  });
  json document = document_of(content);
  // Lists sit beside body at the top level, and bullets refer to them by listId.
  document.update(lists);
  EXPECT_EQ(google_docs_to_markdown(document),
            "Alpha\n\nBeta\n\n# **Title\n**\n\n## Sub\n\nSeven\n\n    - item\n\n1. first\n\n1. second\n\n  - deep\n\n"
            "- lost\n\n| a | b |\n| --- | --- |\n| c |  |\n\n| A<br>B | x\\|y |\n| --- | --- |");
}

TEST(GoogleDocsMarkdownTest, NestedTablesAreFlattenedIntoTheirCell) {
  const json inner = table(json::array({row(json::array({cell(json::array({paragraph("p|q")}))}))}));
  // The inner table is rendered first; its pipes are then escaped and its line break turned into
  // <br>, so that it stays within one outer row.
  const json outer = table(json::array({row(json::array({cell(json::array({inner}))}))}));
  EXPECT_EQ(google_docs_to_markdown(document_of(json::array({outer}))),
            "| \\| p\\\\|q \\|<br>\\| --- \\| |\n| --- |");
  // A document without a body gives empty text, not an error.
  EXPECT_EQ(google_docs_to_markdown(json::object()), "");
  EXPECT_EQ(google_docs_to_markdown(document_of(json::array())), "");
}

}  // namespace
}  // namespace morvane::web::testing::google_docs_markdown_test
