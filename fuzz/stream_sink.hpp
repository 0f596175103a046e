#pragma once

// A turn's sink for the stream targets: watched, so every delta is built and
// forwarded.

#include "fuzz_input.hpp"
#include "model/stream/stream_delta.hpp"

namespace morvane::fuzz {

inline model::TurnStreamSink watched_sink() {
  model::TurnStreamSink sink;
  sink.target.run_id = "fuzz-run";
  sink.target.emit = [](std::uint64_t, const model::ModelStreamDelta&) -> std::expected<void, std::string> {
    return {};
  };
  return sink;
}

}  // namespace morvane::fuzz
