#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_handle.hpp"
#include "journal/session_key.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

inline constexpr std::string_view interrupted_call_text =
    "The tool call was interrupted before its result was recorded; its outcome is unknown and it was not repeated.";
inline constexpr std::string_view interrupted_call_status = "interrupted";
inline constexpr std::string_view rejected_call_status = "rejected";

// Closes every planned call of the session that never started (and has no
// started child) with a "not executed" outcome carrying `status`, and shows
// the closed top-level calls to the model at once. Inside the caller's write.
std::expected<void, std::string> journal_cancel_unstarted_calls(db::Transaction& tx, std::string_view session,
                                                                std::string_view status,
                                                                std::optional<std::string_view> error = std::nullopt);

// The calls of a reply the engine refused to read (an unknown tool, bad
// arguments): each is closed as not executed with the refusal's text, so
// the model sees why when it tries again.
std::expected<void, std::string> journal_reject_unstarted_calls(const JournalRun& run, std::string error);

// Closes every call that started and has no result (the tool was cut by a
// stop, an exit or a crash) with an explicit interrupted outcome, shown to
// the model at once; the effect is never run again. Only in `session`, or in
// every session when none is named (nothing runs at start-up). Inside the
// caller's write; the number of calls closed.
std::expected<std::uint64_t, std::string> journal_interrupt_started_calls(db::Transaction& tx,
                                                                          std::optional<std::string_view> session);

// "agent.calls.settle": after a run of the session ended without waiting for
// an approval, no call of it can still get a result: started calls are
// closed as interrupted and unstarted ones as not executed, and a request
// still pending is failed. A session with no call open and no request
// pending is left unwritten.
std::expected<void, std::string> journal_settle_calls(const db::DbHandle& handle, std::string session);

// A call that started and has no result yet, as the model asked for it.
struct UnfinishedCall {
  std::string call_id;
  std::string tool;  // the tool id where the call was planned, else the name the model used
  nlohmann::json arguments;
};

// "agent.calls.unfinished": every started call without a result, in every
// session; at start-up these are the calls the last process was cut off in.
std::expected<std::vector<UnfinishedCall>, std::string> journal_unfinished_calls(const db::DbHandle& handle);

// Records the user's approval decision as an environment event; "rejected"
// and "revision" also close the unstarted calls. Inside the caller's write.
std::expected<void, std::string> journal_record_approval_environment(db::Transaction& tx, std::string_view session,
                                                                     std::string_view decision);

}  // namespace morvane::journal
