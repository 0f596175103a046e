#pragma once

// Reading a step's trace page and its output in windows of text. A tool-call
// step's output is a reference into the run journal; the stored result is
// shown only from a live session, for a call of this very run, and only when
// its checksum still matches.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_run_records.hpp"
#include "db/db_handle.hpp"
#include "utils/json/record.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpGetRunTrace = "chat.get_run_trace";
inline constexpr const char* kOpGetStepOutput = "chat.get_step_output";
inline constexpr std::size_t kStepOutputWindow = 16384;
inline constexpr std::uint32_t kDefaultTraceLimit = 100;

inline constexpr const char* kResultUnavailable = "Result is unavailable: {}";
inline constexpr const char* kInvalidResultSession = "Invalid result session";
inline constexpr const char* kInvalidResultCall = "Invalid result call";
inline constexpr const char* kStoredResultUnavailable = "Stored result is unavailable for this run: {}";
inline constexpr const char* kChecksumMismatch = "Stored result checksum mismatch";
inline constexpr const char* kInvalidJournalData = "context.recoverable: invalid journal data: {}";
// An outcome that names an earlier one is resolved by the run journal's
// reader, which this read does not have yet.
inline constexpr const char* kReusedResultUnreadable =
    "context.recoverable: a reused tool result cannot be shown here";

struct StepOutputChunk {
  std::string text;
  std::optional<std::uint64_t> next_offset;
  friend bool operator==(const StepOutputChunk&, const StepOutputChunk&) = default;
};

inline auto json_record(json::Of<StepOutputChunk>) {
  return json::record<StepOutputChunk>("StepOutputChunk", json::field(&StepOutputChunk::text, "text"),
                                       json::field(&StepOutputChunk::next_offset, "nextOffset"));
}

// Up to 16384 characters from `offset` (counted in Unicode scalar values).
StepOutputChunk step_output_window(std::string_view text, std::uint64_t offset);

std::expected<StepOutputChunk, std::string> read_step_output(db::Transaction& tx, std::string_view step_id,
                                                             std::uint64_t offset);

// The operations; blocking.
std::expected<StepPage, std::string> load_run_trace(const db::DbHandle& db, const std::string& run_id,
                                                    std::optional<StepCursor> before, std::uint32_t limit);
std::expected<StepOutputChunk, std::string> load_step_output(const db::DbHandle& db, const std::string& step_id,
                                                             std::uint64_t offset);

}  // namespace morvane::chat
