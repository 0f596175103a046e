#include "chat/step_output.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/step_rows.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "utils/json/codec.hpp"
#include "utils/sha256.hpp"
#include "utils/utf8.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {
namespace {

using storage_steps::first_row;

std::string failure(const char* pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

std::expected<std::string, std::string> journal_result_text(db::Transaction& tx, std::string_view run_id,
                                                            const nlohmann::json& reference) {
  const auto session = reference.find("sessionId");
  if (session == reference.end() || !session->is_string()) return std::unexpected(std::string(kInvalidResultSession));
  const auto call = reference.find("callId");
  if (call == reference.end() || !call->is_string()) return std::unexpected(std::string(kInvalidResultCall));
  auto row = first_row(tx,
                       "SELECT e.payload,e.payload_hash FROM agent_calls c JOIN agent_events e ON "
                       "e.session_id=c.session_id AND e.seq=c.result_seq JOIN agent_sessions s ON s.id=c.session_id "
                       "WHERE c.session_id=?1 AND c.call_id=?2 AND c.run_id=?3 AND s.invalidated=0 AND "
                       "e.kind='tool_outcome'",
                       session->get<std::string>(), call->get<std::string>(), run_id);
  if (!row) return std::unexpected(failure(kStoredResultUnavailable, row.error()));
  if (!*row) return std::unexpected(failure(kStoredResultUnavailable, db::kNoRowsMessage));
  const std::string payload = (*row)->column_text(0);
  if (sha256_hex(payload) != (*row)->column_text(1)) return std::unexpected(std::string(kChecksumMismatch));
  auto outcome = json::parse_json_text(payload);
  if (!outcome) return std::unexpected(failure(kInvalidJournalData, outcome.error()));
  if (!outcome->is_object()) return std::unexpected(failure(kInvalidJournalData, "tool outcome is not an object"));
  if (outcome->contains("reusedFrom")) return std::unexpected(std::string(kReusedResultUnreadable));
  const auto output = outcome->find("output");
  return output == outcome->end() ? std::string("null") : output->dump(2);
}

}  // namespace

StepOutputChunk step_output_window(std::string_view text, std::uint64_t offset) {
  std::size_t pos = 0;
  for (std::uint64_t skipped = 0; skipped < offset && pos < text.size(); ++skipped) next_scalar(text, pos);
  const std::string_view rest = text.substr(pos);
  const std::string_view taken = cut_to_scalars(rest, kStepOutputWindow);
  StepOutputChunk chunk{std::string(taken), std::nullopt};
  if (taken.size() < rest.size()) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t count = count_scalars(taken);
    chunk.next_offset = offset > max - count ? max : offset + count;
  }
  return chunk;
}

std::expected<StepOutputChunk, std::string> read_step_output(db::Transaction& tx, std::string_view step_id,
                                                             std::uint64_t offset) {
  auto row = first_row(tx, "SELECT run_id,output_json FROM execution_steps WHERE id=?1 AND output_json IS NOT NULL",
                       step_id);
  if (!row) return std::unexpected(failure(kResultUnavailable, row.error()));
  if (!*row) return std::unexpected(failure(kResultUnavailable, db::kNoRowsMessage));
  const std::string run_id = (*row)->column_text(0);
  std::string output = (*row)->column_text(1);
  (*row)->reset();
  const auto parsed = nlohmann::json::parse(output, nullptr, false);
  if (parsed.is_object()) {
    const auto reference = parsed.find("agentResult");
    if (reference != parsed.end() && reference->is_object()) {
      auto text = journal_result_text(tx, run_id, *reference);
      if (!text) return std::unexpected(std::move(text.error()));
      output = std::move(*text);
    }
  }
  return step_output_window(output, offset);
}

std::expected<StepPage, std::string> load_run_trace(const db::DbHandle& db, const std::string& run_id,
                                                    std::optional<StepCursor> before, std::uint32_t limit) {
  return db::db_read(db, kOpGetRunTrace, run_id, [run_id, before = std::move(before), limit](db::Transaction& tx) {
    return page_run_steps(tx, run_id, before, limit);
  });
}

std::expected<StepOutputChunk, std::string> load_step_output(const db::DbHandle& db, const std::string& step_id,
                                                             std::uint64_t offset) {
  return db::db_read(db, kOpGetStepOutput, step_id,
                     [step_id, offset](db::Transaction& tx) { return read_step_output(tx, step_id, offset); });
}

}  // namespace morvane::chat
