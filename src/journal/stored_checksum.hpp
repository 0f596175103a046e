#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::journal {

// Where a stored text failed its checksum, written once to standard error so
// that the damaged row can be found: the sequence of an event, the epoch
// number of an epoch row.
inline constexpr std::string_view checksum_diagnostic_format =
    "checksum mismatch: session={} table={} seq={} column={}";

inline constexpr std::string_view epoch_checkpoint_checksum_error =
    "context.recoverable: compaction summary checksum mismatch";
inline constexpr std::string_view epoch_prefix_checksum_error = "context.recoverable: request prefix checksum mismatch";

// Where a checked text is stored.
struct StoredAt {
  std::string_view session;
  std::string_view table;
  std::int64_t seq = 0;
  std::string_view column;
};

// `error` with one diagnostic line naming `at` when the text's checksum
// differs from `hash`.
std::expected<void, std::string> journal_check_stored(const StoredAt& at, std::string_view text,
                                                      std::string_view hash, std::string_view error);
// The same where a row stored before its table kept checksums has no hash
// and passes.
std::expected<void, std::string> journal_check_stored_if_kept(const StoredAt& at, std::string_view text,
                                                              const std::optional<std::string>& hash,
                                                              std::string_view error);

// The checksum an optional stored text keeps beside it.
std::optional<std::string> journal_optional_hash(const std::optional<std::string>& text);

}  // namespace morvane::journal
