/*
 * Matches and replaces text with std::regex objects that are kept in one cache for the life of the
 * program. Every public function gets its pattern from that cache, then runs the match outside the
 * lock.
 */
#include "text_patterns/text_patterns.hpp"

#include <map>
#include <mutex>
#include <iterator>
#include <regex>
#include <string>

namespace morvane::testing {

namespace {

// Compiled once per pattern: some checks run in loops.
const std::regex& compiled(std::string_view pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::regex, std::less<>> cache;
  std::lock_guard lock(mutex);
  auto found = cache.find(pattern);
  // The returned reference outlives the lock: map entries do not move when others are added, and
  // none is ever erased. A malformed pattern throws std::regex_error before anything is stored.
  if (found == cache.end()) found = cache.emplace(std::string(pattern), std::regex(std::string(pattern))).first;
  return found->second;
}

// A group that took no part becomes an empty string, so indexes stay group numbers: "(a)|(b)" on
// "b" gives "b", "", "b".
void take_groups(const std::match_results<std::string_view::const_iterator>& match, std::vector<std::string>& groups) {
  groups.clear();
  for (const auto& group : match) groups.push_back(group.str());
}

}  // namespace

bool whole_match(std::string_view text, std::string_view pattern) {
  return std::regex_match(text.begin(), text.end(), compiled(pattern));
}

bool whole_match(std::string_view text, std::string_view pattern, std::vector<std::string>& groups) {
  std::match_results<std::string_view::const_iterator> match;
  // Without a match `groups` keeps its earlier contents.
  if (!std::regex_match(text.begin(), text.end(), match, compiled(pattern))) return false;
  take_groups(match, groups);
  return true;
}

bool part_match(std::string_view text, std::string_view pattern) {
  return std::regex_search(text.begin(), text.end(), compiled(pattern));
}

bool part_match(std::string_view text, std::string_view pattern, std::vector<std::string>& groups) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, compiled(pattern))) return false;
  take_groups(match, groups);
  return true;
}

std::string replace_matches(std::string_view text, std::string_view pattern, std::string_view replacement) {
  std::string out;
  // regex_replace takes no string_view as its format, hence the std::string copy.
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(), compiled(pattern), std::string(replacement));
  return out;
}

}  // namespace morvane::testing
