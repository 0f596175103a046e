#pragma once

// Small argument and result records of the process and trigger searches and
// of the skill resource editor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::records {

// The arguments of the process and trigger search tools.
struct SearchArgs {
  std::vector<std::string> words;
  std::optional<std::uint64_t> max_results;

  friend bool operator==(const SearchArgs&, const SearchArgs&) = default;
};

inline auto json_record(json::Of<SearchArgs>) {
  using R = SearchArgs;
  return json::record<R>("SearchArgs", json::field(&R::words, "words").or_default(),
                         json::field(&R::max_results, "maxResults"));
}

// A skill resource read for editing.
struct SkillResourceContent {
  std::string path;
  std::string content;
  std::string sha256;

  friend bool operator==(const SkillResourceContent&, const SkillResourceContent&) = default;
};

inline auto json_record(json::Of<SkillResourceContent>) {
  using R = SkillResourceContent;
  return json::record<R>("SkillResourceContent", json::field(&R::path, "path"), json::field(&R::content, "content"),
                         json::field(&R::sha256, "sha256"));
}

}  // namespace morvane::records
