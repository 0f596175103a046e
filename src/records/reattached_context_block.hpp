#pragma once

// A labelled block of context text kept from earlier versions; it reaches the
// model only through the one-time legacy import into the run journal.

#include <cstdint>
#include <string>

#include "utils/json/record.hpp"

namespace morvane::records {

struct ReattachedContextBlock {
  std::string kind;
  std::string label;
  std::string content;
  std::uint64_t estimated_tokens = 0;

  friend bool operator==(const ReattachedContextBlock&, const ReattachedContextBlock&) = default;
};

inline auto json_record(json::Of<ReattachedContextBlock>) {
  using R = ReattachedContextBlock;
  return json::record<R>("ReattachedContextBlock", json::field(&R::kind, "kind"), json::field(&R::label, "label"),
                         json::field(&R::content, "content"),
                         json::field(&R::estimated_tokens, "estimatedTokens").or_default());
}

}  // namespace morvane::records
