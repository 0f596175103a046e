#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "journal/session_key.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

inline constexpr std::string_view reused_checksum_error = "context.recoverable: reused result checksum mismatch";
inline constexpr std::string_view reused_source_unavailable_prefix = "context.recoverable: reused source unavailable: ";
inline constexpr std::string_view reused_source_checksum_error =
    "context.recoverable: reused source checksum mismatch";
inline constexpr std::string_view invalid_reused_identity_error = "context.recoverable: invalid reused read identity";
inline constexpr std::string_view invalid_stored_content_prefix = "context.recoverable: invalid stored tool content: ";
inline constexpr std::string_view reused_output_differs_error =
    "context.recoverable: reused output differs from its immutable source";

// The earlier outcome a read may answer from: its sequence number and output.
struct ReusableRead {
  std::int64_t seq = 0;
  nlohmann::json output;
};

// Whether the same read (equal identity) already succeeded in the current
// turn of the run's session. Only the PDF read tools take part.
std::expected<std::optional<ReusableRead>, std::string> journal_reuse_read(const JournalRun& run,
                                                                           const nlohmann::json& identity);

// The job of "agent.read.reuse", on an open read transaction.
std::expected<std::optional<ReusableRead>, std::string> reusable_read(db::Transaction& tx, std::string_view session,
                                                                      const nlohmann::json& identity);

// Normalises a tool outcome: storing checks a "reusedFrom" against its
// immutable source and drops the copied output; loading restores it.
std::expected<void, std::string> journal_reused_result(db::Transaction& tx, std::string_view session,
                                                       nlohmann::json& payload, bool storing);

}  // namespace morvane::journal
