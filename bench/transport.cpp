// Reading a streamed model answer must keep pace with the network by a wide
// margin: the reader is compared with a bare memchr scan for line feeds over
// the same bytes, fed in the same network-sized pieces. Decoding the events
// into deltas is measured per protocol, per event and per byte.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "model/stream/anthropic_stream.hpp"
#include "model/stream/gemini_stream.hpp"
#include "model/stream/openai_stream.hpp"
#include "model/transport/sse_reader.hpp"

namespace {

using morvane::model::SseReader;

// Runs three benchmarks for each of three protocols, chosen by the number 0, 1 or 2 that arrives
// as state.range(0). Recordings hold one JSON payload per line and are turned into SSE text before
// the timed loops start. The first two benchmarks scan one long text that is built once and shared
// between them; the third decodes each recording by itself, so that parser state never crosses
// from one recording to the next. All three cut their input into pieces of piece_bytes, which
// keeps their bytes per second comparable.
constexpr std::size_t stream_bytes = 4 << 20;
// At 16384 bytes a piece can end anywhere, even inside a line, so the reader has to carry the
// unfinished part over to its next push_chunk.
constexpr std::size_t piece_bytes = 16 << 10;

// Every recorded stream of one protocol folder written as server-sent events,
// repeated until the text holds a few MB.
std::string recorded_stream(const char* folder, bool named) {
  // The iterator gives files in no specified order; sorting them below makes the text the same on
  // every run.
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
      // Only a named stream gets an event line, taken from the payload's own type; a payload that
      // doesn't parse or has no type throws here.
      if (named) once += "event: " + nlohmann::json::parse(line).at("type").get<std::string>() + "\n";
      once += "data: " + line + "\n\n";
    }
  }
  // Without this return the loop below would never end, since appending an empty string adds
  // nothing. Whole copies are appended, so the text may pass stream_bytes: 3 MiB of recordings
  // become 6 MiB.
  if (once.empty()) return once;
  std::string text;
  while (text.size() < stream_bytes) text += once;
  return text;
}

// The first call builds all three texts, whichever protocol is asked for, and later calls return
// references to the same strings. Both callers fetch their text before their timed loop, so the
// file reading isn't measured. Any number other than 0 or 1 means gemini.
const std::string& stream_of(int protocol) {
  static const std::string anthropic = recorded_stream("anthropic-messages", true);
  static const std::string openai = recorded_stream("openai-responses", false);
  static const std::string gemini = recorded_stream("gemini", false);
  return protocol == 0 ? anthropic : protocol == 1 ? openai : gemini;
}

const char* protocol_name(int protocol) {
  return protocol == 0 ? "anthropic" : protocol == 1 ? "openai" : "gemini";
}

// These folder names must stay equal to those in stream_of, or the decoding benchmark would read
// other recordings than the two scans.
const char* protocol_name_folder(int protocol) {
  return protocol == 0 ? "anthropic-messages" : protocol == 1 ? "openai-responses" : "gemini";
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
    // A new reader for each pass, because finish ends the stream and no partial line may leak into
    // the next pass.
    SseReader reader;
    // Taking substr of a view copies nothing, so the pieces cost only the reader's work; the last
    // one is cut to what remains.
    const std::string_view all(text);
    for (std::size_t at = 0; at < all.size(); at += piece_bytes) {
      auto got = reader.push_chunk(all.substr(at, piece_bytes));
      if (!got) {
        state.SkipWithError(got.error().c_str());
        return;
      }
      // Counts what push_chunk returns; an event that only finish yields isn't in this counter.
      events += got->size();
      benchmark::DoNotOptimize(got->data());
    }
    auto last = reader.finish();
    benchmark::DoNotOptimize(last);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // The total covers all iterations, and kAvgIterations divides it back to events per pass.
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
      // After a line feed on the piece's last byte p equals end, so memchr gets length 0, returns
      // null and ends the loop.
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

// Decoding into deltas: each recorded stream is one call of its protocol's
// parser with its own state, as a streamed turn would be. Recordings that end
// in a failure on purpose (a provider error, truncated JSON) are left out.
struct DecodedStreams {
  std::vector<std::string> texts;  // one SSE body per recording
  // Sum of the sizes in texts alone, so recordings left out don't raise the reported bytes per
  // second.
  std::size_t bytes = 0;
  std::vector<std::string> left_out;  // "file: error"
};

struct DecodeCounts {
  std::size_t events = 0;
  std::size_t deltas = 0;
};

// Feeds one recording through a fresh reader and hands each event to the parser of the chosen
// protocol, stopping at the first error. It serves both as the untimed trial in decoded_streams
// and as the timed work.
std::expected<DecodeCounts, std::string> decode_stream(int protocol, std::string_view text) {
  using namespace morvane::model;
  DecodeCounts counts;
  TurnStreamSink sink;
  sink.target.run_id = "bench";
  // Holds counts by reference, so the sink and the states built on it must not outlive this call.
  // Deltas are counted and dropped.
  sink.target.emit = [&counts](std::uint64_t, const ModelStreamDelta&) -> std::expected<void, std::string> {
    ++counts.deltas;
    return {};
  };
  // All three states are built whatever the protocol, so each timed call includes their
  // construction.
  OpenAiStreamState openai(sink, EndpointProvider::OpenAi);
  AnthropicStreamState anthropic(sink, "bench-model");
  GeminiStreamState gemini(sink);
  auto parse = [&](SseEvent event) -> std::expected<void, std::string> {
    ++counts.events;
    if (protocol == 0) return parse_anthropic_stream_event(anthropic, std::move(event));
    if (protocol == 1) return parse_openai_responses_event(openai, std::move(event));
    return parse_gemini_stream_chunk(gemini, std::move(event));
  };
  SseReader reader;
  for (std::size_t at = 0; at < text.size(); at += piece_bytes) {
    auto events = reader.push_chunk(text.substr(at, piece_bytes));
    if (!events) return std::unexpected(events.error());
    for (auto& event : *events) {
      if (auto parsed = parse(std::move(event)); !parsed) return std::unexpected(parsed.error());
    }
  }
  auto last = reader.finish();
  if (!last) return std::unexpected(last.error());
  // The stream may end with an event still held by the reader; it goes through the same parser and
  // is counted too.
  if (*last) {
    if (auto parsed = parse(std::move(**last)); !parsed) return std::unexpected(parsed.error());
  }
  return counts;
}

DecodedStreams decoded_streams(int protocol) {
  const auto root =
      std::filesystem::path(MORVANE_SOURCE_DIR) / "tests/support/fake_provider/recordings" / protocol_name_folder(protocol);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().string().ends_with(".chunks.txt")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  DecodedStreams out;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string text;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      if (protocol == 0) {
        // Parsing without exceptions lets a truncated payload through: it gets no event line, but
        // its data line is still written, so that the trial decode below judges it.
        const auto payload = nlohmann::json::parse(line, nullptr, false);
        if (payload.is_object() && payload.contains("type")) text += "event: " + payload["type"].get<std::string>() + "\n";
      }
      text += "data: " + line + "\n\n";
    }
    if (auto decoded = decode_stream(protocol, text); !decoded) {
      out.left_out.push_back(fmt::format("{}: {}", file.filename().string(), decoded.error().substr(0, 60)));
      continue;
    }
    // The size must be added before the move, which leaves text unspecified.
    out.bytes += text.size();
    out.texts.push_back(std::move(text));
  }
  return out;
}

void BM_DecodeRecordedStreamIntoDeltas(benchmark::State& state) {
  const int protocol = static_cast<int>(state.range(0));
  const DecodedStreams streams = decoded_streams(protocol);
  if (streams.texts.empty()) {
    state.SkipWithError("no recording decodes");
    return;
  }
  std::string left_out;
  for (const auto& entry : streams.left_out) left_out += "; left out " + entry;
  state.SetLabel(fmt::format("{}: {} streams{}", protocol_name(protocol), streams.texts.size(), left_out));
  std::size_t events = 0;
  std::size_t deltas = 0;
  for (auto _ : state) {
    for (const auto& text : streams.texts) {
      auto counts = decode_stream(protocol, text);
      if (!counts) {
        state.SkipWithError(counts.error().c_str());
        return;
      }
      events += counts->events;
      deltas += counts->deltas;
    }
  }
  // Events already add up over all iterations, whereas streams.bytes is the size of one pass and
  // has to be multiplied.
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streams.bytes));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
  state.counters["deltas"] = benchmark::Counter(static_cast<double>(deltas), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DecodeRecordedStreamIntoDeltas)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
