#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "utils/async/join_error.hpp"

namespace morvane::async {

// An exception that remembers where it was raised, so the panic report can
// name the place instead of the entry that caught it.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where);
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// "ThreadId(N)": a small number per thread, in the order threads first ask.
std::string current_thread_label();

// "file:line:column".
std::string format_location(const std::source_location& where);

// Writes "[quality] phase=panic thread_id={} location={} message={}" for the
// current thread. Never fails.
void report_panic(std::string_view location, std::string_view message) noexcept;

// The text an escaping exception carried: what() of a std::exception, a
// thrown std::string or C string; nothing for any other payload.
std::optional<std::string> panic_message(const std::exception_ptr& error) noexcept;

// Reports a caught exception (message "non-string panic payload" when it
// carried no text) at its own raise location when known, else at `fallback`.
// Returns the message it carried.
std::optional<std::string> report_exception(const std::exception_ptr& error,
                                            const std::source_location& fallback) noexcept;

// Installs a std::terminate handler that reports the active exception (or a
// terminate without one) and then hands over to the handler it replaced.
void install_panic_hook();

// Reports the exception being handled (as report_exception does) and gives
// the join error of task `task_id` that it becomes. Call inside a catch block.
JoinError panicked_join_error(std::uint64_t task_id, const std::source_location& where) noexcept;

// The one panic wrapper of jobs and entries: runs `job`; an exception
// escaping it is reported at its raise location when known, else at `where`,
// and becomes the join error of task `task_id`. Coroutine bodies have theirs
// in detail/await_caught.hpp, built on the same report.
template <class R, class F>
std::expected<R, JoinError> run_caught(F&& job, std::uint64_t task_id, const std::source_location& where) {
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(job)();
      return {};
    } else {
      return std::forward<F>(job)();
    }
  } catch (...) {
    return std::unexpected(panicked_join_error(task_id, where));
  }
}

// Runs a thread or task entry; an exception escaping it is reported and
// swallowed. Returns false when one escaped.
template <class F>
bool run_guarded(F&& entry, std::source_location where = std::source_location::current()) noexcept {
  return run_caught<void>(std::forward<F>(entry), 0, where).has_value();
}

}  // namespace morvane::async
