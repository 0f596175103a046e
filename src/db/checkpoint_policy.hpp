#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace morvane::db {

inline constexpr std::uint64_t kCheckpointWalBytes = 33'554'432;
inline constexpr std::chrono::seconds kCheckpointMinInterval{5};
inline constexpr std::chrono::seconds kCheckpointMaxAge{30};

// The writer measures the WAL at most once per interval, counted in whole
// seconds since its last attempt.
bool checkpoint_attempt_allowed(std::chrono::steady_clock::duration since_last_attempt) noexcept;

// A passive checkpoint is due when the WAL holds 32 MiB or more, or when the
// last checkpoint that was not busy is 30 s old.
bool checkpoint_called_for(std::uint64_t wal_bytes,
                           std::chrono::steady_clock::duration since_last_completed) noexcept;

// Size of "{database}-wal", 0 when it cannot be read.
std::uint64_t wal_file_bytes(const std::filesystem::path& database_path) noexcept;

}  // namespace morvane::db
