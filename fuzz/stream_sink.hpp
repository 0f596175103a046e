#pragma once

// A turn's sink for the stream targets: watched, so every delta is built and
// forwarded, and each text delta checked against what it claims.

#include <variant>

#include "fuzz_input.hpp"
#include "model/stream/stream_delta.hpp"

namespace morvane::fuzz {

inline model::TurnStreamSink watched_sink() {
  model::TurnStreamSink sink;
  sink.target.run_id = "fuzz-run";
  sink.target.emit = [](std::uint64_t, const model::ModelStreamDelta& delta) -> std::expected<void, std::string> {
    if (const auto* text = std::get_if<model::ModelStreamDelta::TextDelta>(&delta.value)) {
      if (!text->text.ends_with(text->delta)) property_violated("a text delta is not the end of its text");
    }
    return {};
  };
  return sink;
}

}  // namespace morvane::fuzz
