/*
 * Turns query entries into a sorted set of lowered words and scores a text by counting those words
 * in it as plain substrings.
 */
#include "utils/search_words.hpp"

#include <algorithm>

#include "utils/text.hpp"

namespace morvane {

std::vector<std::string> search_query_words(const std::vector<std::string>& entries) {
  std::vector<std::string> words;
  for (const auto& entry : entries) {
    for (const auto& piece : split_search_words(entry)) words.push_back(ascii_lower(piece));
  }
  std::ranges::sort(words);
  // unique removes adjacent repeats only, which is why the sort has to come first.
  const auto repeats = std::ranges::unique(words);
  words.erase(repeats.begin(), repeats.end());
  return words;
}

std::uint64_t count_word_occurrences(std::string_view text, std::string_view word) {
  // An empty word would match without ever moving the search position forward, so the loop below
  // would not end.
  if (word.empty()) return 0;
  std::uint64_t count = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++count;
  return count;
}

WordMatch match_search_words(std::string_view text, const std::vector<std::string>& words) {
  WordMatch match;
  for (const auto& word : words) {
    const std::uint64_t count = count_word_occurrences(text, word);
    if (count > 0) match.matched.push_back(word);
    match.score += count;
  }
  // For the text "a b a" and the words "a" and "b" the score is 3 occurrences plus 2 matched
  // words, 5.
  match.score += match.matched.size();
  return match;
}

std::uint64_t search_result_limit(const std::optional<std::uint64_t>& wanted, std::uint64_t fallback,
                                  std::uint64_t maximum) {
  if (!wanted) return fallback;
  // A wanted 0 becomes 1. `maximum` must be at least 1 for clamp to be defined, and the fallback
  // above is returned unclamped.
  return std::clamp<std::uint64_t>(*wanted, 1, maximum);
}

}  // namespace morvane
