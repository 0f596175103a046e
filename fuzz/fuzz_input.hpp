#pragma once

// What the fuzz targets share: the input as text, a few parameters read from
// its start, and the stop for a broken promise of a parser.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace morvane::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  // Text up to the first line feed (taken with it), or all that is left.
  std::string_view line() {
    const auto end = text_.find('\n');
    const auto taken = text_.substr(0, end);
    text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    return taken;
  }

  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
};

// A chunk size for feeding `text` in pieces, taken from its length so that
// the same input always splits the same way.
inline std::size_t chunk_size_for(std::string_view text, std::size_t spread) { return 1 + text.size() % spread; }

// With MORVANE_FUZZ_SHOW set (scripts/fuzz --seeds), what the parser made of
// an input, one line on stderr: shows that each seed reaches its parser and
// which ones it refuses with its own error.
inline void show(std::string_view outcome) {
  static const bool on = std::getenv("MORVANE_FUZZ_SHOW") != nullptr;
  if (on) std::fprintf(stderr, "seen: %.*s\n", static_cast<int>(std::min<std::size_t>(outcome.size(), 300)), outcome.data());
}

// A property the parser promises does not hold: a finding like a crash.
[[noreturn]] inline void property_violated(const char* what) {
  std::fprintf(stderr, "fuzz: property violated: %s\n", what);
  std::abort();
}

}  // namespace morvane::fuzz
