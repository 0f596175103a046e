// Reading a streamed model answer must keep pace with the network by a wide
// margin: the reader is compared with a bare memchr scan for line feeds over
// the same bytes, fed in the same network-sized pieces.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "services/model/transport/sse_reader.hpp"

namespace {

using morvane::model::SseReader;

constexpr std::size_t stream_bytes = 4 << 20;
constexpr std::size_t piece_bytes = 16 << 10;

// Every recorded stream of one protocol folder written as server-sent events,
// repeated until the text holds a few MB.
std::string recorded_stream(const char* folder, bool named) {
  const auto root = std::filesystem::path(MORVANE_SOURCE_DIR) / "tests/support/fake_provider/recordings" / folder;
  std::string once;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().string().ends_with(".chunks.txt")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      if (named) once += "event: " + nlohmann::json::parse(line).at("type").get<std::string>() + "\n";
      once += "data: " + line + "\n\n";
    }
  }
  if (once.empty()) return once;
  std::string text;
  while (text.size() < stream_bytes) text += once;
  return text;
}

const std::string& stream_of(int protocol) {
  static const std::string anthropic = recorded_stream("anthropic-messages", true);
  static const std::string openai = recorded_stream("openai-responses", false);
  static const std::string gemini = recorded_stream("gemini", false);
  return protocol == 0 ? anthropic : protocol == 1 ? openai : gemini;
}

const char* protocol_name(int protocol) {
  return protocol == 0 ? "anthropic" : protocol == 1 ? "openai" : "gemini";
}

void BM_SseReaderOnRecordedStream(benchmark::State& state) {
  const auto& text = stream_of(static_cast<int>(state.range(0)));
  if (text.empty()) {
    state.SkipWithError("recordings not found");
    return;
  }
  state.SetLabel(protocol_name(static_cast<int>(state.range(0))));
  std::size_t events = 0;
  for (auto _ : state) {
    SseReader reader;
    const std::string_view all(text);
    for (std::size_t at = 0; at < all.size(); at += piece_bytes) {
      auto got = reader.push_chunk(all.substr(at, piece_bytes));
      if (!got) {
        state.SkipWithError(got.error().c_str());
        return;
      }
      events += got->size();
      benchmark::DoNotOptimize(got->data());
    }
    auto last = reader.finish();
    benchmark::DoNotOptimize(last);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SseReaderOnRecordedStream)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_MemchrLineFeedsOnRecordedStream(benchmark::State& state) {
  const auto& text = stream_of(static_cast<int>(state.range(0)));
  if (text.empty()) {
    state.SkipWithError("recordings not found");
    return;
  }
  state.SetLabel(protocol_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); at += piece_bytes) {
      const char* p = text.data() + at;
      const char* end = text.data() + std::min(text.size(), at + piece_bytes);
      while (const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(found) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemchrLineFeedsOnRecordedStream)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
