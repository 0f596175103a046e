/*
 * Keeps one process-wide table of whether each Office application can be used, and counts the
 * calls running on it. A call is bracketed by begin_office_operation, which may refuse it, and
 * finish_office_operation, which sets the state it leaves behind. Access to the table goes through
 * its mutex, and callers receive copies of the status. A probe only looks at files on disk, so
 * trouble met while running is learned from the finishing call.
 */
#include "documents/office/libreoffice/office_availability.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "documents/office/libreoffice/office_automation_texts.hpp"
#include "utils/time.hpp"

namespace morvane::documents {

namespace {

constexpr std::string_view kDefaultProgram = "/usr/lib/libreoffice/program/soffice";

// The count sits beside the status and not in it, so a re-probe can replace the whole status
// without losing track of running calls.
struct Entry {
  OfficeApplicationStatus status;
  int running = 0;  // calls begun and not yet finished
};

// The lock guards the entries. None is added or removed once the table is built, so only their
// contents change.
struct OfficeState {
  std::mutex lock;
  std::vector<Entry> entries;
};

std::optional<std::string> now_text() {
  auto now = utc_timestamp_now();
  if (!now) return std::nullopt;
  return std::move(*now);
}

// The component each application needs beside the program.
std::string_view component_of(std::string_view application) {
  // Any name other than "word" is taken as Calc, here and in display_name; unknown names are
  // turned away by find, not by these.
  return application == "word" ? "libswlo.so" : "libsclo.so";
}

std::string_view display_name(std::string_view application) {
  return application == "word" ? "Writer" : "Calc";
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Made on first use, with both probes under the lock.
OfficeState& state() {
  // Initialization of a local static runs once even when several threads arrive together. The
  // table is never freed, so it can still be used while the process exits.
  static OfficeState* shared = [] {
    auto* made = new OfficeState;
    made->entries.push_back(Entry{probe_office_application("word")});
    made->entries.push_back(Entry{probe_office_application("excel")});
    return made;
  }();
  return *shared;
}

// Needs s.lock held, for the search and for as long as the returned pointer is used. The match is
// exact, case included.
Entry* find(OfficeState& s, std::string_view application) {
  for (auto& entry : s.entries) {
    if (entry.status.application == application) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string office_program_path() {
#ifdef MORVANE_TESTING
  if (const char* program = std::getenv("MORVANE_TEST_OFFICE_PROGRAM"); program != nullptr && *program != '\0')
    return program;
#endif
  return std::string(kDefaultProgram);
}

// Both files must exist: the program has to be executable and the component a regular file in the
// same directory, for Word /usr/lib/libreoffice/program/libswlo.so by default. The error code
// overload makes an unreadable directory count as not installed instead of throwing.
OfficeApplicationStatus probe_office_application(std::string_view application) {
  OfficeApplicationStatus status;
  status.application = std::string(application);
  const std::filesystem::path program = office_program_path();
  const auto component = program.parent_path() / component_of(application);
  std::error_code error;
  const bool installed = ::access(program.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(component, error);
  status.availability = installed ? "available" : "not_installed";
  if (!installed) {
    status.last_error = fmt::format(fmt::runtime(kOfficeNotInstalled), display_name(application),
                                    program.parent_path().string());
  }
  status.checked_at = now_text();
  return status;
}

// A busy application is accepted, so calls may overlap. A refusal leaves the count alone, so only
// a successful begin is to be matched by a finish.
std::expected<void, std::string> begin_office_operation(std::string_view application, std::string_view tool_id) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  Entry* entry = find(s, application);
  if (entry == nullptr) return std::unexpected(fmt::format(fmt::runtime(kUnknownOfficeApplication), application));
  const auto& availability = entry->status.availability;
  if (availability == "not_installed" || availability == "wedged") {
    return std::unexpected(
        fmt::format(fmt::runtime(kOfficeApplicationRefused), entry->status.application, availability));
  }
  ++entry->running;
  entry->status.availability = "busy";
  // With overlapping calls this names the one begun last.
  entry->status.active_operation = std::string(tool_id);
  entry->status.last_error.reset();
  return {};
}

// With two calls running, the first to finish leaves a count of 1 and "busy", the second a count
// of 0 and "available".
void finish_office_operation(std::string_view application, std::optional<std::string> error, bool wedged) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  Entry* entry = find(s, application);
  if (entry == nullptr) return;
  if (entry->running > 0) --entry->running;
  auto& status = entry->status;
  // A wedged application stays wedged, with its timeout, until a re-probe.
  if (wedged) {
    status.availability = "wedged";
    status.last_error = std::move(error);
  } else if (status.availability != "wedged") {
    status.availability = entry->running > 0 ? "busy" : "available";
    // A call that ends without an error clears the message of an earlier one.
    status.last_error = std::move(error);
  }
  if (entry->running == 0) status.active_operation.reset();
  status.checked_at = now_text();
}

std::vector<OfficeApplicationStatus> office_state_snapshot() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  std::vector<OfficeApplicationStatus> copy;
  for (const auto& entry : s.entries) copy.push_back(entry.status);
  return copy;
}

// Replaces the status with a fresh probe, which is the way out of "wedged". A name that matches
// neither application probes nothing and returns the table as it stands.
std::expected<std::vector<OfficeApplicationStatus>, std::string> reprobe_office_applications(
    const std::optional<std::string>& application) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  std::vector<OfficeApplicationStatus> copy;
  for (auto& entry : s.entries) {
    if (!application || ascii_iequal(*application, entry.status.application)) {
      entry.status = probe_office_application(entry.status.application);
      // Calls still running keep the application busy.
      if (entry.running > 0 && entry.status.availability == "available") entry.status.availability = "busy";
    }
    copy.push_back(entry.status);
  }
  return copy;
}

// True only for "available": a busy application gives false here although begin_office_operation
// would accept it. The answer comes from a copy and may be out of date by the time a call begins.
bool office_application_available(std::string_view application) {
  for (const auto& status : office_state_snapshot()) {
    if (status.application == application) return status.availability == "available";
  }
  return false;
}

}  // namespace morvane::documents
