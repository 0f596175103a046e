#pragma once

// Whether Word (LibreOffice Writer) and Excel (LibreOffice Calc) can be
// automated now. One process-wide table, probed at first use and on request.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::documents {

struct OfficeApplicationStatus {
  std::string application;
  std::string availability;  // "available", "not_installed", "busy", "wedged"
  std::optional<std::string> version;
  std::optional<std::string> build;
  std::string bitness = "64-bit";
  std::optional<std::string> active_operation;
  std::optional<std::string> last_error;
  std::optional<std::string> checked_at;

  bool operator==(const OfficeApplicationStatus&) const = default;
};

inline auto json_record(json::Of<OfficeApplicationStatus>) {
  using S = OfficeApplicationStatus;
  return json::record<S>("OfficeApplicationStatus", json::field(&S::application, "application"),
                         json::field(&S::availability, "availability"), json::field(&S::version, "version"),
                         json::field(&S::build, "build"), json::field(&S::bitness, "bitness"),
                         json::field(&S::active_operation, "activeOperation"),
                         json::field(&S::last_error, "lastError"), json::field(&S::checked_at, "checkedAt"));
}

struct OfficeApplicationInput {
  std::optional<std::string> application;
};

inline auto json_record(json::Of<OfficeApplicationInput>) {
  return json::record<OfficeApplicationInput>("OfficeApplicationInput",
                                              json::field(&OfficeApplicationInput::application, "application"));
}

// The LibreOffice program started per call. Test builds may point it
// elsewhere with MORVANE_TEST_OFFICE_PROGRAM.
std::string office_program_path();

// A fresh record for "word" or "excel": the program and the application's
// component at their fixed paths; nothing is started.
OfficeApplicationStatus probe_office_application(std::string_view application);

// Refuses a call for an application that is not installed or wedged;
// otherwise counts it as running ("busy").
std::expected<void, std::string> begin_office_operation(std::string_view application, std::string_view tool_id);
// Ends a counted call: "wedged" when asked, "busy" while others run,
// else "available".
void finish_office_operation(std::string_view application, std::optional<std::string> error, bool wedged);

std::vector<OfficeApplicationStatus> office_state_snapshot();
// Re-probes the application named (ASCII case ignored), or both.
std::expected<std::vector<OfficeApplicationStatus>, std::string> reprobe_office_applications(
    const std::optional<std::string>& application);
bool office_application_available(std::string_view application);

}  // namespace morvane::documents
