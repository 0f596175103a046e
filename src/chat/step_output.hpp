#pragma once

// Reading a step's trace page and its output in windows of text (a tool-call
// step's output may be a reference into the run journal, which reads it).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_run_records.hpp"
#include "db/db_handle.hpp"
#include "journal/stored_tool_result.hpp"

namespace morvane::chat {

inline constexpr const char* kOpGetRunTrace = "chat.get_run_trace";
inline constexpr const char* kOpGetStepOutput = "chat.get_step_output";
inline constexpr std::uint32_t kDefaultTraceLimit = 100;

// The journal reads the window, so a step shows a stored result exactly as
// the journal keeps it.
using StepOutputChunk = journal::OutputWindow;

// The operations; blocking.
std::expected<StepPage, std::string> load_run_trace(const db::DbHandle& db, const std::string& run_id,
                                                    std::optional<StepCursor> before, std::uint32_t limit);
std::expected<StepOutputChunk, std::string> load_step_output(const db::DbHandle& db, const std::string& step_id,
                                                             std::uint64_t offset);

}  // namespace morvane::chat
