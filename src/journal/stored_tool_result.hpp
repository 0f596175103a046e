#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/record.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

inline constexpr std::size_t output_window_chars = 16384;

inline constexpr std::string_view result_unavailable_error = "Result is unavailable: {}";
inline constexpr std::string_view no_stored_output_detail = "no output is stored for step '{}'";
inline constexpr std::string_view invalid_result_session_error = "Invalid result session";
inline constexpr std::string_view invalid_result_call_error = "Invalid result call";
inline constexpr std::string_view stored_result_unavailable_error = "Stored result is unavailable for this run: {}";
inline constexpr std::string_view stored_result_checksum_error = "Stored result checksum mismatch";

// One page of a long text and where the next one starts (none at the end).
struct OutputWindow {
  std::string text;
  std::optional<std::uint64_t> next_offset;
  friend bool operator==(const OutputWindow&, const OutputWindow&) = default;
};

inline auto json_record(json::Of<OutputWindow>) {
  return json::record<OutputWindow>("StepOutputChunk", json::field(&OutputWindow::text, "text"),
                                    json::field(&OutputWindow::next_offset, "nextOffset"));
}

// Up to 16384 characters (Unicode scalar values) from `offset`.
OutputWindow output_window(std::string_view text, std::uint64_t offset);

// One window of a run step's output, inside the caller's read transaction. A
// step that keeps only a reference to a journal result is shown from the
// journal: from a live session, for a call of the step's own run, with its
// checksum intact, a reused read showing the output it reused.
std::expected<OutputWindow, std::string> journal_stored_tool_result(db::Transaction& tx, std::string_view step_id,
                                                                    std::uint64_t offset);

}  // namespace morvane::journal
