#pragma once

// The word search the library search tools share: the query made of the
// model's words, a text's score against it and the limit of hits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Every piece of every entry (split at Unicode white space and commas),
// A-Z lowered, distinct, in byte order.
std::vector<std::string> search_query_words(const std::vector<std::string>& entries);

// Non-overlapping occurrences of `word` in `text`, scanned from the left.
std::uint64_t count_word_occurrences(std::string_view text, std::string_view word);

struct WordMatch {
  // The query words found in the text, in query order.
  std::vector<std::string> matched;
  // The occurrences of every query word plus the number of words matched.
  std::uint64_t score = 0;
};

// `text` is expected lowered as the words are.
WordMatch match_search_words(std::string_view text, const std::vector<std::string>& words);

// The wanted number of hits within 1 to `maximum`, or `fallback` when none is wanted.
std::uint64_t search_result_limit(const std::optional<std::uint64_t>& wanted, std::uint64_t fallback,
                                  std::uint64_t maximum);

}  // namespace morvane
