// The local work of reading a Google Docs document: the 4 MiB reply parsed
// by the strict reader, rendered to Markdown and cut into chunks (what
// "get_document" does after its request), against nlohmann::json parsing the
// same bytes alone, in the same run. The goal: at most twice the parse.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/json/decode_json_body.hpp"
#include "web/google/google_docs.hpp"

#include "bench_check.hpp"
#include "bench_clock.hpp"

namespace {

using morvane::bench::seconds_since;

using nlohmann::json;

// Builds one synthetic reply, then in each round times decoding plus rendering, and after it the
// plain parse of the same text. Both times are summed over the rounds, and the ratio of the sums
// decides whether the benchmark fails.
constexpr double kGoal = 2.0;

// The indexes are the same for every run and do not follow the text's real position.
json run(const std::string& text, json style = json::object()) {
  return {{"startIndex", 1}, {"endIndex", 2}, {"textRun", {{"content", text}, {"textStyle", std::move(style)}}}};
}

json paragraph(json elements, json extra = json::object()) {
  json element = {{"startIndex", 1}, {"endIndex", 2},
                  {"paragraph", {{"elements", std::move(elements)},
                                 {"paragraphStyle", {{"namedStyleType", "NORMAL_TEXT"}, {"direction", "LEFT_TO_RIGHT"}}}}}};
  // update replaces whole top-level keys: a heading's paragraphStyle takes the place of the
  // default one, direction included, while a bullet is added beside it.
  element["paragraph"].update(extra);
  return element;
}

// A document resource as the API sends it: headings, styled runs with links,
// nested list items and small tables, to about `bytes` of JSON.
std::string document_reply(std::size_t bytes) {
  json content = json::array();
  std::size_t size = 0;
  // Only the content elements are counted, without the commas between them or the outer fields,
  // and the check comes after a full block, so the reply ends up somewhat larger than asked.
  for (std::size_t i = 0; size < bytes; ++i) {
    // One block is six elements: a heading, a styled paragraph, three list items and a table.
    json block = json::array();
    block.push_back(paragraph(json::array({run(fmt::format("Section {}\n", i))}),
                              {{"paragraphStyle", {{"namedStyleType", "HEADING_2"}}}}));
    block.push_back(paragraph(json::array(
        {run("Plain words of a paragraph that runs on for a while, "),
         run("bold words", {{"bold", true}}),
         run(" and a ", {}),
         run("link", {{"link", {{"url", fmt::format("https://example.org/doc/{}", i)}}}, {"underline", true}}),
         run(fmt::format(" ending the paragraph number {} with some more text to read.\n", i))})));
    // Levels 0 to 2 match the three nestingLevels entries of the list defined below.
    for (int level = 0; level < 3; ++level)
      block.push_back(paragraph(json::array({run(fmt::format("item {} at level {}\n", i, level))}),
                                {{"bullet", {{"listId", "kix.list1"}, {"nestingLevel", level}}}}));
    // The same three cells are copied into both table rows.
    json cells = json::array();
    for (int c = 0; c < 3; ++c)
      cells.push_back({{"content", json::array({paragraph(json::array({run(fmt::format("cell {}|{}\n", i, c))}))})}});
    block.push_back({{"startIndex", 1}, {"endIndex", 2},
                     {"table", {{"rows", 2}, {"columns", 3}, {"tableRows", json::array({{{"tableCells", cells}},
                                                                                         {{"tableCells", cells}}})}}}});
    for (auto& element : block) {
      // Measured before the move, which leaves the element empty.
      size += element.dump().size();
      content.push_back(std::move(element));
    }
  }
  // The key must equal the listId in the bullets, which is how an item finds its glyph types.
  const json lists = {{"kix.list1",
                       {{"listProperties",
                         {{"nestingLevels", json::array({{{"glyphType", "DECIMAL"}},
                                                          {{"glyphType", "GLYPH_TYPE_UNSPECIFIED"}},
                                                          {{"glyphType", "LOWER_ALPHA"}}})}}}}}};
  return json({{"documentId", "doc-1"}, {"title", "Bench"}, {"revisionId", "r"},
               {"body", {{"content", std::move(content)}}}, {"lists", lists}})
      .dump();
}

void BM_GetDocumentAgainstParse(benchmark::State& state) {
  // 4 << 20 is 4,194,304 bytes. The reply is built once, outside the timed rounds.
  const std::string reply = document_reply(4 << 20);
  double ours = 0, parse = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto document = morvane::json::decode_json_body<json>(reply);
    morvane::bench::check(document, "decode");
    const json result = morvane::web::google_docs_document_result(*document);
    // Both results live until the end of the round, so freeing the two JSON trees falls outside
    // both times.
    const double our_time = seconds_since(start);
    benchmark::DoNotOptimize(result);
    start = std::chrono::steady_clock::now();
    const json plain = json::parse(reply);
    parse += seconds_since(start);
    benchmark::DoNotOptimize(plain);
    ours += our_time;
    // Only the decode and render time becomes the benchmark's own figure; the parse shows up as a
    // counter.
    state.SetIterationTime(our_time);
  }
  // Taken from the sums, so one odd round weighs little: 900 ms against 500 ms gives 1.8, which
  // passes.
  const double ratio = ours / parse;
  state.counters["parse_ms"] = parse * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  if (ratio > kGoal) morvane::bench::fail(fmt::format("get_document takes {:.2f} times the parse, goal {}", ratio, kGoal));
}
BENCHMARK(BM_GetDocumentAgainstParse)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
