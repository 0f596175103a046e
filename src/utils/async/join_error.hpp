#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace morvane::async {

// Why a task or blocking job produced no result.
struct JoinError {
  enum class Kind { panicked, cancelled };

  Kind kind = Kind::panicked;
  std::uint64_t task_id = 0;
  // The panic message, when the escaping exception carried text.
  std::optional<std::string> message;

  // "task {} panicked with message {}" (the message in double quotes, its
  // quotes, backslashes and control characters escaped), "task {} panicked"
  // or "task {} was cancelled".
  std::string text() const;

  bool operator==(const JoinError&) const = default;
};

// The outcome of a task that was aborted, or never ran because its runtime
// was stopping; converts to any std::expected<T, JoinError>.
inline std::unexpected<JoinError> join_cancelled(std::uint64_t task_id) {
  return std::unexpected(JoinError{JoinError::Kind::cancelled, task_id, std::nullopt});
}

// Process-wide task numbers, shared by coroutine tasks and blocking jobs.
std::uint64_t next_task_id() noexcept;

}  // namespace morvane::async
