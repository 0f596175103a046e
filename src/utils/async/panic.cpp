/*
 * Turns escaped exceptions into log lines and join errors, and hands out thread and task numbers.
 * A caught exception goes through panicked_join_error to report_exception, which finds its
 * location and text, logs them through report_panic and returns the text for the JoinError. The
 * terminate handler feeds the same report when no catch block took the exception.
 */
#include "utils/async/panic.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>

#include "utils/async/join_error.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/log.hpp"

namespace morvane::async {

namespace {

std::atomic<std::uint64_t> g_next_thread_number{1};
// Counts from 1; run_guarded passes 0 for entries without a task number.
std::atomic<std::uint64_t> g_next_task_id{1};

std::uint64_t current_thread_number() {
  // Initialised once per thread, on its first call, so the number stays the same for the thread's
  // life.
  thread_local const std::uint64_t number = g_next_thread_number.fetch_add(1);
  return number;
}

// The thread that initialises the library (the main thread) gets number 1.
const std::uint64_t g_main_thread_number = current_thread_number();

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  static const std::source_location unknown = std::source_location::current();
  if (auto error = std::current_exception()) {
    report_exception(error, unknown);
  } else {
    report_panic(format_location(unknown), "std::terminate called without an active exception");
  }
  // Called after the report, because a terminate handler is not expected to return; the abort
  // covers one that does, or none at all.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string JoinError::text() const {
  if (kind == Kind::cancelled) return fmt::format("task {} was cancelled", task_id);
  if (message) {
    // Quoted and escaped, so that a message holding quotes or line ends
    // cannot pass for more of the text than it is.
    std::string quoted;
    json::append_escaped(quoted, *message);
    return fmt::format("task {} panicked with message {}", task_id, quoted);
  }
  return fmt::format("task {} panicked", task_id);
}

std::uint64_t next_task_id() noexcept { return g_next_task_id.fetch_add(1); }

Panic::Panic(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where) {}

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

std::string current_thread_label() {
  (void)g_main_thread_number;
  return fmt::format("ThreadId({})", current_thread_number());
}

std::string format_location(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void report_panic(std::string_view location, std::string_view message) noexcept {
  try {
    log_line("quality", fmt::format("phase=panic thread_id={} location={} message={}",
                                    current_thread_label(), location, message));
  } catch (...) {
    log_line("quality", "phase=panic location=unknown message=unreportable");
  }
}

std::optional<std::string> panic_message(const std::exception_ptr& error) noexcept {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    // A null C string falls through to the nullopt at the end, since no std::string can be built
    // from it.
    if (text != nullptr) return std::string(text);
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> report_exception(const std::exception_ptr& error,
                                            const std::source_location& fallback) noexcept {
  std::source_location where = fallback;
  try {
    // Rethrown only to see whether it is a Panic, which carries its raise location; any other type
    // keeps the fallback. Null is skipped, as rethrowing it is undefined.
    if (error) std::rethrow_exception(error);
  } catch (const Panic& p) {
    where = p.where();
  } catch (...) {
  }
  auto message = panic_message(error);
  try {
    report_panic(format_location(where), message ? *message : "non-string panic payload");
  } catch (...) {
  }
  return message;
}

JoinError panicked_join_error(std::uint64_t task_id, const std::source_location& where) noexcept {
  return JoinError{JoinError::Kind::panicked, task_id, report_exception(std::current_exception(), where)};
}

void install_panic_hook() {
  auto previous = std::set_terminate(on_terminate);
  // On a second call the replaced handler is on_terminate itself; storing it would make it call
  // itself without end and lose the real predecessor.
  if (previous != on_terminate) g_previous_terminate = previous;
}

}  // namespace morvane::async
