#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "db/db_facade.hpp"
#include "journal/journal.hpp"

namespace morvane::bench {

// Appends environment notes "fill-<from>" up to "fill-<to - 1>" to the
// conversation's journal, 500 to a transaction, as a long run leaves them.
inline std::expected<void, std::string> append_filler_events(const db::DbHandle& handle, const std::string& conversation,
                                                            std::int64_t from, std::int64_t to) {
  const std::string payload = journal::journal_encode_content(model::TextContent{
      model::ModelMessageRole::User,
      R"({"type":"orchestrator_feedback","message":"The tool call finished; continue with the next step of the plan."})",
      {}});
  for (std::int64_t n = from; n < to;) {
    auto done = db::db_write(handle, "bench.fill", conversation, [&](db::Transaction& tx) -> std::expected<void, std::string> {
      for (int i = 0; i < 500 && n < to; ++i, ++n) {
        auto added = journal::journal_append_event(tx, conversation, "fill-" + std::to_string(n), "environment", payload);
        if (!added) return std::unexpected(added.error());
      }
      return {};
    });
    if (!done) return done;
  }
  return {};
}

}  // namespace morvane::bench
