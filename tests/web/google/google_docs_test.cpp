/*
 * Checks how a Google document becomes markdown, is cut into chunks, searched and appended to. The
 * chunking tests call the cutter directly on strings. The others go through a fake API server held
 * by the shared fixture: a test registers a document or reply, calls the function, then compares
 * the returned JSON and often the requests the server recorded, so registration has to come before
 * the call. Chunk and match offsets count characters, not bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "google_api_fixture.hpp"
#include "utils/text.hpp"
#include "web/google/google_docs.hpp"

namespace morvane::web::testing::google_docs_test {
namespace {

using nlohmann::json;

// Keeps only a chunk's offsets, so a whole cut can be compared in one expectation through the
// defaulted equality. The end is exclusive.
struct ChunkShape {
  std::uint64_t start;
  std::uint64_t end;
  friend bool operator==(const ChunkShape&, const ChunkShape&) = default;
};

std::vector<ChunkShape> shapes(const std::string& markdown) {
  std::vector<ChunkShape> out;
  for (const auto& chunk : chunk_markdown(markdown)) out.push_back({chunk.start_char, chunk.end_char});
  return out;
}

TEST(ChunkMarkdownTest, WindowsAreCutAtTheLastBlankLineElseLineEndOfTheirSecondHalf) {
  const std::string a(6000, 'a');
  // Exactly 6,000 characters fill one window; one more opens a second window of length one.
  EXPECT_EQ(shapes(a), (std::vector<ChunkShape>{{0, 6000}}));
  EXPECT_EQ(shapes(a + "b"), (std::vector<ChunkShape>{{0, 6000}, {6000, 6001}}));
  EXPECT_TRUE(chunk_markdown("").empty());
  // Whitespace alone gives no chunk, just like an empty text, so code using the chunks has to cope
  // with an empty list.
  EXPECT_TRUE(chunk_markdown("\n\n \n").empty());

  // A blank line at 2999/3000 is a cut (e' = 3000); one at 2998/2999 is out of reach.
  std::string inside = std::string(2999, 'x') + "\n\n" + std::string(4000, 'y');
  EXPECT_EQ(shapes(inside).front(), (ChunkShape{0, 3000}));
  std::string outside = std::string(2998, 'x') + "\n\n" + std::string(4000, 'y');
  // With the pair one character earlier and no other line end in the window, the cut falls back to
  // the full 6,000.
  EXPECT_EQ(shapes(outside).front(), (ChunkShape{0, 6000}));

  // A line end later in the window loses to an earlier blank line; the cut "\n" starts the next window, skipped.
  std::string both = std::string(3500, 'x') + "\n\n" + std::string(1000, 'y') + "\n" + std::string(3000, 'z');
  const auto chunks = chunk_markdown(both);
  ASSERT_EQ(chunks.size(), 2u);
  // The blank line's two line ends are at 3500 and 3501, so cutting after the first gives 3501.
  // Dropping the second moves the next start to 3502, and the 4,001 characters left fit in one
  // window.
  EXPECT_EQ(chunks[0].end_char, 3501u);
  EXPECT_EQ(chunks[1].start_char, 3502u);
  EXPECT_TRUE(chunks[1].text.starts_with("y"));

  // Characters, not bytes: 6001 two-byte letters are cut after 6000.
  std::string wide;
  // The finished string has 12,002 bytes but 6,001 characters; a cut by bytes would need three
  // windows instead of two.
  for (int i = 0; i < 6001; ++i) wide += "é";
  EXPECT_EQ(shapes(wide), (std::vector<ChunkShape>{{0, 6000}, {6000, 6001}}));
  EXPECT_EQ(chunk_markdown(wide)[1].text, "é");

  DocumentChunk chunk{std::string("one  two\n\nthree ") + std::string(300, 'w'), 3, 10, 20};
  const json ref = chunk_ref_json(chunk);
  EXPECT_EQ(ref["chunkIndex"], 3);
  EXPECT_EQ(ref["startChar"], 10);
  EXPECT_EQ(ref["endChar"], 20);
  // The text is cut to 220 characters before its whitespace runs are collapsed. The words and gaps
  // before the w's take 16 raw characters, leaving room for 204 w's; after collapsing, the preview
  // is 218 long.
  EXPECT_EQ(ref["preview"], "one two three " + std::string(220 - 16, 'w'));
}

class GoogleDocsTest : public GoogleApiTest {};

TEST_F(GoogleDocsTest, GetDocumentPreviewsTheMarkdownWithChunkReferences) {
  api_.document("d", document_of(json::array({paragraph("Alpha\n"), paragraph("Beta\n")})));
  const auto result = google_docs_get_document(kApiToken, "d");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(last().target, "/v1/documents/d");
  EXPECT_EQ((*result)["markdown"], "Alpha\n\nBeta");
  EXPECT_EQ((*result)["totalChunks"], 1);
  // Five letters, two line ends and four letters make 11, which is also the end offset of the only
  // chunk.
  EXPECT_EQ((*result)["returnedChars"], 11);
  EXPECT_EQ((*result)["truncated"], false);
  EXPECT_EQ((*result)["chunkSizeChars"], 6000);
  EXPECT_EQ((*result)["title"], "Notes");
  EXPECT_EQ((*result)["revisionId"], "r1");
  EXPECT_EQ((*result)["chunks"], json::array({{{"chunkIndex", 0}, {"startChar", 0}, {"endChar", 11}, {"preview", "Alpha Beta"}}}));

  // 201 chunks: 200 references and the truncation flags.
  json many = json::array();
  // Each paragraph plus its blank line takes 5,992 characters, so a 6,000-character window reaches
  // just into the next one and is cut back at the blank line. That gives one chunk per paragraph.
  for (int i = 0; i < 201; ++i) many.push_back(paragraph(std::string(5990, 'a' + i % 26) + "\n"));
  api_.document("big", document_of(many, {{"title", nullptr}}));
  const auto big = google_docs_get_document(kApiToken, "big");
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ((*big)["totalChunks"], 201);
  EXPECT_EQ((*big)["returnedChunkRefs"], 200);
  EXPECT_EQ((*big)["chunkRefsTruncated"], true);
  // The preview stops at 12,000 characters, although the whole markdown has 201 * 5,990 + 200 * 2
  // = 1,204,390.
  EXPECT_EQ((*big)["returnedChars"], 12000);
  EXPECT_EQ((*big)["truncated"], true);
  EXPECT_TRUE((*big)["title"].is_null());

  // The limit of 200 references does not limit reading: index 200, the last of 201 chunks, can
  // still be fetched and has no successor.
  EXPECT_EQ(google_docs_read_chunk(kApiToken, "big", 200).value()["previousChunkIndex"], 199);
  EXPECT_TRUE(google_docs_read_chunk(kApiToken, "big", 200).value()["nextChunkIndex"].is_null());
}

TEST_F(GoogleDocsTest, ChunksAreReadByIndex) {
  api_.document("d", document_of(json::array({paragraph("Alpha\n"), paragraph("Beta\n")})));
  const auto first = google_docs_read_chunk(kApiToken, "d", 0);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["markdown"], "Alpha\n\nBeta");
  EXPECT_TRUE((*first)["previousChunkIndex"].is_null());
  EXPECT_TRUE((*first)["nextChunkIndex"].is_null());
  EXPECT_EQ((*first)["returnedChars"], 11);
  EXPECT_EQ(google_docs_read_chunk(kApiToken, "d", 1).error(), "Document chunk 1 was not found.");
  // A document without content has no chunks at all, so even index 0 is reported as not found.
  api_.document("e", document_of(json::array()));
  EXPECT_EQ(google_docs_read_chunk(kApiToken, "e", 0).error(), "Document chunk 0 was not found.");
  EXPECT_TRUE(google_docs_read_chunk(kApiToken, "missing", 0).error().starts_with("HTTP 404: "));
}

TEST_F(GoogleDocsTest, SearchFindsAsciiCaseInsensitiveMatchesWithSnippets) {
  struct Case {
    std::string text;
    std::string query;
    std::optional<std::uint64_t> max_results;
    std::vector<std::uint64_t> starts;
    std::uint64_t limit;
  };
  // Without a limit 10 applies, and given limits are held to 1 through 50. In "aaaa" the matches
  // are 0 and 2 because a search resumes after the previous match. Only ASCII letters fold, so "É"
  // does not match "é", whose start is 2 in characters although it is 3 in bytes.
  const Case cases[] = {
      {"abc Abc aBC", " ABC ", std::nullopt, {0, 4, 8}, 10},
      {"aaaa", "aa", std::nullopt, {0, 2}, 10},
      {"É é", "é", 0, {2}, 1},
      {"éx éx éx", "X", 500, {1, 4, 7}, 50},
      {"nothing", "zz", 3, {}, 3},
  };
  for (const auto& c : cases) {
    api_.document("s", document_of(json::array({paragraph(c.text)})));
    const auto result = google_docs_search_document(kApiToken, "s", c.query, c.max_results);
    ASSERT_TRUE(result.has_value()) << result.error();
    std::vector<std::uint64_t> starts;
    for (const auto& match : (*result)["matches"]) {
      starts.push_back(match["startChar"]);
      EXPECT_EQ(match["chunkIndex"], 0);
    }
    EXPECT_EQ(starts, c.starts) << c.text;
    EXPECT_EQ((*result)["maxResults"], c.limit) << c.text;
    EXPECT_EQ((*result)["returnedResults"], c.starts.size());
    // The query is echoed trimmed but in its original case; folding affects only the comparison.
    EXPECT_EQ((*result)["query"], std::string(trim_unicode_whitespace(c.query)));
  }

  // Snippets reach 260 characters either side, from the document's start at most.
  const std::string text = std::string(10, 'a') + "needle" + std::string(400, 'b') + "needle" + std::string(300, 'c');
  api_.document("s", document_of(json::array({paragraph(text)})));
  const auto found = google_docs_search_document(kApiToken, "s", "needle", std::nullopt);
  ASSERT_TRUE(found.has_value());
  const auto& matches = (*found)["matches"];
  ASSERT_EQ(matches.size(), 2u);
  // The first match covers 10 to 16, so its snippet starts at 0 and ends at 276. The second covers
  // 416 to 422 and has room on both sides, giving 526 characters from 156.
  EXPECT_EQ(matches[0]["snippet"], text.substr(0, 16 + 260));
  EXPECT_EQ(matches[0]["endChar"], 16);
  EXPECT_EQ(matches[1]["snippet"], text.substr(416 - 260, 260 + 6 + 260));

  // A blank query is refused before the document is fetched, so the request count must not move.
  const std::size_t seen = api_.request_count();
  EXPECT_EQ(google_docs_search_document(kApiToken, "s", " \t", std::nullopt).error(), "query is required.");
  EXPECT_EQ(api_.request_count(), seen);
}

TEST_F(GoogleDocsTest, AppendInsertsBeforeTheBodysLastLineEnd) {
  json content = json::array({{{"endIndex", 1}, {"sectionBreak", json::object()}}, paragraph("Hello\n")});
  // The insertion index is one below the body's end index, so 12 leads to 11, just before the
  // closing line end.
  content[1]["endIndex"] = 12;
  api_.document("a%2Fb", document_of(content));
  api_.reply("POST", "/v1/documents/a%2Fb:batchUpdate", 200, R"({"documentId":"a/b","replies":[{}]})");
  const auto reply = google_docs_append_text(kApiToken, "a/b", "abc");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, json::parse(R"({"documentId":"a/b","replies":[{}]})"));
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The first request asks for the end indexes alone, since the update needs nothing else from the
  // document.
  EXPECT_EQ(requests[0].target, "/v1/documents/a%2Fb?fields=body%2Fcontent%2FendIndex");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/v1/documents/a%2Fb:batchUpdate");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"requests":[{"insertText":{"location":{"index":11},"text":"abc\n"}}]})");

  struct Case {
    json ends;
    std::string text;
    std::string body;  // empty: refused without an update
  };
  // A line end is added only when the text lacks one, so even an empty text inserts "\n". The
  // index never drops below 1: an end of 1 still gives 1, not 0. Ends that are not integers are
  // passed over, so "7" and 3.5 are ignored and 5 gives 4.
  const Case cases[] = {
      {json::array({1}), "abc\n", R"({"requests":[{"insertText":{"location":{"index":1},"text":"abc\n"}}]})"},
      {json::array({2}), "", R"({"requests":[{"insertText":{"location":{"index":1},"text":"\n"}}]})"},
      {json::array({"7", 3.5, 5}), "x", R"({"requests":[{"insertText":{"location":{"index":4},"text":"x\n"}}]})"},
      {json::array({"7"}), "x", ""},
      {json::array(), "x", ""},
  };
  for (const auto& c : cases) {
    json elements = json::array();
    for (const auto& end : c.ends) elements.push_back({{"endIndex", end}});
    api_.document("c", document_of(elements));
    const std::size_t before = api_.request_count();
    const auto outcome = google_docs_append_text(kApiToken, "c", c.text);
    if (c.body.empty()) {
      EXPECT_EQ(outcome.error(), "Unable to determine Google Docs insertion point.") << c.ends;
      // A refused append has made exactly one request, the read; no update follows it.
      EXPECT_EQ(api_.request_count(), before + 1);
    } else {
      EXPECT_EQ(api_.requests().back().body, c.body) << c.ends;
    }
  }
}

}  // namespace
}  // namespace morvane::web::testing::google_docs_test
