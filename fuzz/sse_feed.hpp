#pragma once

// Feeds a stream body to the SSE reader in chunks and hands each event on,
// as the model transport does with the chunks it receives.

#include <expected>
#include <string>
#include <string_view>

#include "model/transport/sse_reader.hpp"

namespace morvane::fuzz {

template <class OnEvent>
std::expected<void, std::string> feed_sse(std::string_view body, std::size_t chunk, OnEvent&& on_event) {
  model::SseReader reader;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    auto events = reader.push_chunk(body.substr(at, chunk));
    if (!events) return std::unexpected(std::move(events.error()));
    for (auto& event : *events) {
      if (auto handled = on_event(std::move(event)); !handled) return std::unexpected(std::move(handled.error()));
    }
  }
  auto last = reader.finish();
  if (!last) return std::unexpected(std::move(last.error()));
  if (*last) return on_event(std::move(**last));
  return {};
}

}  // namespace morvane::fuzz
