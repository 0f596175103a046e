/*
 * Reads a tier from a database row by checking the column type, then the UTF-8, then the known
 * tier texts.
 */
#include "file_access/detail/file_access_tier_column.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "utils/json/enums.hpp"
#include "utils/utf8.hpp"

namespace morvane::file_access {

std::expected<FileAccessTier, std::string> read_file_access_tier_column(const db::Statement& row, int column) {
  if (!row.column_is_text(column)) return std::unexpected(std::string(kTierConversionFailed));
  const std::string text = row.column_text(column);
  // Checked before the lookup, so that broken bytes are refused with their UTF-8 error named.
  if (auto valid = validate_utf8(text); !valid) {
    return std::unexpected(fmt::format("{} {}", kTierConversionFailed, describe_utf8_error(valid.error())));
  }
  auto tier = json::enum_from_text<FileAccessTier>(text);
  if (!tier) return std::unexpected(std::string(kTierConversionFailed));
  return *tier;
}

}  // namespace morvane::file_access
