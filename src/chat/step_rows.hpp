#pragma once

// The steps of chat runs (`execution_steps`): writing, finishing, listing
// and paging them inside the calling operation's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_run_records.hpp"

namespace morvane::db {
class Statement;
class Transaction;
}

namespace morvane::chat {

inline constexpr std::uint32_t kMaxStepPage = 250;
// The columns read_step_row reads, in its order.
inline constexpr const char* kStepColumns =
    "id, run_id, agent_name, step_type, status, started_at, finished_at, title, detail, server_name, tool_name, "
    "input_json, output_json";

StepRecord read_step_row(const db::Statement& row);

std::expected<void, std::string> insert_execution_step(db::Transaction& tx, std::string_view step_id,
                                                       std::string_view run_id, const StepFields& fields);

// Absent optional fields keep the stored values; the start time never changes.
std::expected<void, std::string> update_execution_step(db::Transaction& tx, std::string_view step_id,
                                                       const StepFields& fields);

// Every running step of the run gets the status, keeps a finish time it
// has, and has the detail appended after a blank line (or set when blank).
std::expected<void, std::string> finish_running_steps(db::Transaction& tx, std::string_view run_id,
                                                      std::string_view finished_at, std::string_view status,
                                                      std::string_view detail);

// The 250 newest steps over all runs of the conversation, newest first.
std::expected<std::vector<StepRecord>, std::string> list_conversation_steps(db::Transaction& tx,
                                                                            std::string_view conversation_id);

std::expected<StepPage, std::string> page_run_steps(db::Transaction& tx, std::string_view run_id,
                                                    const std::optional<StepCursor>& cursor, std::uint32_t limit);

}  // namespace morvane::chat
