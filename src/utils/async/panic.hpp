#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Runs a thread or task entry; an exception escaping it is reported and
// swallowed. Returns false when one escaped.
template <class F>
bool run_guarded(F&& entry, std::source_location where = std::source_location::current()) noexcept {
  try {
    std::forward<F>(entry)();
    return true;
  } catch (...) {
    report_exception(std::current_exception(), where);
    return false;
  }
}

}  // namespace morvane::async
