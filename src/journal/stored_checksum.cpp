/*
 * Compares stored text with the checksum kept beside it, logging where a mismatch lies and
 * returning the caller's error.
 */
#include "journal/stored_checksum.hpp"

#include <fmt/format.h>

#include "journal/codecs.hpp"
#include "utils/log.hpp"

namespace morvane::journal {

std::expected<void, std::string> journal_check_stored(const StoredAt& at, std::string_view text,
                                                      std::string_view hash, std::string_view error) {
  if (journal_event_hash(text) == hash) return {};
  // A runtime format gets no compile-time check, so these arguments must keep the order of its
  // placeholders.
  log_line("journal", fmt::format(fmt::runtime(checksum_diagnostic_format), at.session, at.table, at.seq, at.column));
  return std::unexpected(std::string(error));
}

std::expected<void, std::string> journal_check_stored_if_kept(const StoredAt& at, std::string_view text,
                                                              const std::optional<std::string>& hash,
                                                              std::string_view error) {
  if (!hash) return {};
  return journal_check_stored(at, text, std::string_view(*hash), error);
}

std::optional<std::string> journal_optional_hash(const std::optional<std::string>& text) {
  // Absent text gets no hash, while empty text gets one, so the two stay distinguishable.
  if (!text) return std::nullopt;
  return journal_event_hash(*text);
}

}  // namespace morvane::journal
