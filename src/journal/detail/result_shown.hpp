#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

// How an outcome is shown to the model.
struct OutcomeShown {
  std::string source_id;
  // A replaced outcome of a call whose earlier result the model may have been
  // sent already: that result stays (an exposed history is never rewritten)
  // and a second result for one call is refused by providers, so the new one
  // comes as a text message.
  bool as_text = false;
};

std::expected<OutcomeShown, std::string> journal_outcome_shown(db::Transaction& tx, std::string_view session,
                                                               std::string_view call_id, std::int64_t result_seq);

}  // namespace morvane::journal
