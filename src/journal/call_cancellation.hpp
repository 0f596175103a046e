#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

// Closes every planned call of the session that never started (and has no
// started child) with a "not executed" outcome carrying `status`, and shows
// the closed top-level calls to the model at once. Inside the caller's write.
std::expected<void, std::string> journal_cancel_unstarted_calls(db::Transaction& tx, std::string_view session,
                                                                std::string_view status);

// Records the user's approval decision as an environment event; "rejected"
// and "revision" also close the unstarted calls. Inside the caller's write.
std::expected<void, std::string> journal_record_approval_environment(db::Transaction& tx, std::string_view session,
                                                                     std::string_view decision);

}  // namespace morvane::journal
