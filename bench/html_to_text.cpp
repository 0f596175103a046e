// The web fetch's HTML converter must cost no more than parsing the same
// page: html_to_text (Markdown, with links) is timed beside libxml2's HTML
// parser reading the same bytes into a tree, on pages of about 64 KiB, 1 MiB
// and 4 MiB (the fetch's body cap). Compare the two rows of each size.
#include <benchmark/benchmark.h>

#include <libxml/HTMLparser.h>

#include <fmt/format.h>

#include <string>

#include "web/html_to_text.hpp"

namespace {

// A saved-page shape: head with script and style, sections of headings,
// paragraphs with inline markup, entities and links, lists and a table.
std::string page_of(std::size_t bytes) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Saved page</title><style>p{margin:0}</style>"
      "<script>var x = '<p>not text</p>';</script></head><body><main>";
  for (std::size_t i = 0; page.size() < bytes; ++i) {
    page += fmt::format(
        "<section><h2>Part {0}</h2><p>Some <b>bold</b> and <i>italic</i> words &amp; an entity, "
        "with <a href=\"/doc/{0}?a=1&amp;b=2\" title=\"Doc {0}\">a link to part {0}</a> and "
        "<a href='https://example.org/{1}'>another</a>.</p><ul><li>one</li><li>two &lt;3</li></ul>"
        "<table><tr><td>{0}</td><td>cell</td></tr></table></section>\n",
        i, i % 300);
  }
  return page + "</main></body></html>";
}

void bench_html_to_text(benchmark::State& state) {
  const std::string page = page_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto result = morvane::web::html_to_text(page, true, "https://example.org/a/b");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void bench_libxml2_html_read(benchmark::State& state) {
  const std::string page = page_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    htmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), "https://example.org/a/b", "UTF-8",
                                    HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

}  // namespace

BENCHMARK(bench_html_to_text)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_libxml2_html_read)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
