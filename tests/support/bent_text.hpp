#pragma once

// Texts bent at random, for tests that hold a reader to a reference: one to
// three bytes of `alphabet` put in, put over or taken out.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace morvane::testing {

inline std::string bent_text(std::string text, std::string_view alphabet, std::mt19937& random) {
  for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
    const std::size_t at = random() % (text.size() + 1);
    const char c = alphabet[random() % alphabet.size()];
    switch (random() % 3) {
      case 0: if (at < text.size()) text[at] = c; break;
      case 1: text.insert(at, 1, c); break;
      default: if (at < text.size()) text.erase(at, 1); break;
    }
  }
  return text;
}

}  // namespace morvane::testing
