#pragma once

#include <optional>
#include <string>

namespace morvane::db {

// One failure reported by SQLite or by the thin wrapper around it.
// `extended_code` is present only when SQLite itself produced a result code;
// a missing row or a failed conversion carries no code.
struct SqliteError {
  enum class Origin { result_code, no_rows, other };

  Origin origin = Origin::other;
  std::optional<int> extended_code;
  std::string message;

  static SqliteError from_code(int extended_code, std::string message);
  static SqliteError no_rows();
  static SqliteError other(std::string message);

  std::optional<int> primary_code() const noexcept {
    if (!extended_code) return std::nullopt;
    return *extended_code & 0xff;
  }
};

inline constexpr const char* kNoRowsMessage = "Query returned no rows";

}  // namespace morvane::db
