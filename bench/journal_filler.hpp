/*
 * Builds long histories in a conversation's journal so that a benchmark can start from a given
 * length. Both functions cut their work into write transactions: an outer loop opens one batch
 * after another, and the lambda inside advances the shared counter until the batch or the range is
 * used up. The first failed append or insert leaves the lambda as an error, which ends the outer
 * loop and goes back to the caller. The conversation's id serves as the journal's session id.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "journal/journal.hpp"

namespace morvane::bench {

// Appends environment notes "fill-<from>" up to "fill-<to - 1>" to the
// conversation's journal, 500 to a transaction, as a long run leaves them.
inline std::expected<void, std::string> append_filler_events(const db::DbHandle& handle, const std::string& conversation,
                                                            std::int64_t from, std::int64_t to) {
  // Encoded once and reused, as the events differ only in their source id.
  const std::string payload = journal::journal_encode_content(model::TextContent{
      model::ModelMessageRole::User,
      R"({"type":"orchestrator_feedback","message":"The tool call finished; continue with the next step of the plan."})",
      {}});
  // The loop header has no increment because the lambda moves `n` through its reference capture.
  // From 0 to 1200 this makes transactions of 500, 500 and 200 events; with `from` at or past `to`
  // nothing is written and the result is success.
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

// Appends `count` resolved and shown tool calls, as a long run leaves them:
// the provider's call item, the tool's outcome and the result shown to the
// model, with the call's row pointing at both. 200 calls to a transaction;
// the calls are numbered from `first`.
inline std::expected<void, std::string> append_filler_calls(const db::DbHandle& handle, const std::string& conversation,
                                                           const std::string& run_id, std::int64_t count,
                                                           std::int64_t first = 0) {
  // Batches as above: 450 calls from 0 go in as 200, 200 and 50, numbered 0 to 449. A further fill
  // of the same conversation needs a `first` past the numbers already used, or its call ids
  // repeat.
  for (std::int64_t n = first; n < first + count;) {
    auto done = db::db_write(handle, "bench.fill.calls", conversation, [&](db::Transaction& tx) -> std::expected<void, std::string> {
      for (int i = 0; i < 200 && n < first + count; ++i, ++n) {
        // This id ties the three events and the row together, both inside the payloads and as the
        // tail of each source id.
        const std::string call_id = "fill-call-" + std::to_string(n);
        model::NativeContent call{model::ModelMessageRole::OpenAi,
                                  nlohmann::json::array({{{"type", "function_call"},
                                                          {"call_id", call_id},
                                                          {"name", "file_read"},
                                                          {"arguments", R"({"path":"a.txt"})"}}}),
                                  {call_id}};
        auto asked = journal::journal_append_event(tx, conversation, "fill-response:" + call_id, "provider",
                                                   journal::journal_encode_content(call));
        if (!asked) return std::unexpected(asked.error());
        auto outcome = journal::journal_append_event(tx, conversation, "fill-outcome:" + call_id, "tool_outcome",
                                                     R"({"ok":true,"output":"a"})");
        if (!outcome) return std::unexpected(outcome.error());
        model::ToolResultContent shown{model::ModelToolResult{call_id, "file_read", false, "a", {}}};
        auto result = journal::journal_append_event(tx, conversation, "result:" + call_id, "result",
                                                    journal::journal_encode_content(shown));
        if (!result) return std::unexpected(result.error());
        // The row comes last because it stores the sequence numbers that the appends returned: the
        // outcome's as result_seq and the shown result's as presentation_seq. The call is its own
        // parent.
        auto row = tx.connection().execute(
            "INSERT INTO agent_calls(session_id,call_id,parent_id,name,started,result_seq,presentation_seq,run_id,"
            "arguments_json) VALUES('" + conversation + "','" + call_id + "','" + call_id + "','file_read',1," +
            std::to_string(*outcome) + "," + std::to_string(*result) + ",'" + run_id + R"(','{"path":"a.txt"}'))");
        if (!row) return std::unexpected(row.error().message);
      }
      return {};
    });
    if (!done) return done;
  }
  return {};
}

}  // namespace morvane::bench
