/*
 * Holds the event name and the messages of Office automation as constants, so that code and tests
 * share one wording. Those with {} are format patterns: the caller fills them at run time, so the
 * number and order of placeholders must match the arguments passed.
 */
#pragma once

// The texts of Office automation on LibreOffice; tests quote them.

#include <string_view>

namespace morvane::documents {

inline constexpr std::string_view kOfficeStateEvent = "office-tool-state-changed";

inline constexpr std::string_view kOfficeStatePoisoned = "Office state lock is poisoned.";
inline constexpr std::string_view kUnknownOfficeApplication = "Unknown Office application '{}'.";
// Takes the application and then its availability, as in "word is wedged."
inline constexpr std::string_view kOfficeApplicationRefused = "{} is {}.";
// Takes the display name and then the program's directory, as in "LibreOffice Writer is not
// installed at /usr/lib/libreoffice/program."
inline constexpr std::string_view kOfficeNotInstalled = "LibreOffice {} is not installed at {}.";
inline constexpr std::string_view kOfficeArgumentsNotObject = "Office arguments must be an object.";
inline constexpr std::string_view kOfficeTimeout = "office_timeout: {} did not complete before the deadline";
inline constexpr std::string_view kOfficeHelperStartFailed = "Office process could not be started: {}";
inline constexpr std::string_view kOfficeHelperAnswerInvalid = "Office process answered an invalid reply: {}";
inline constexpr std::string_view kUnsafeNetworkFormula = "unsafe_formula: function '{}' can reach the network";
inline constexpr std::string_view kUnsafeFileFormula =
    "unsafe_formula: function '{}' can reach files outside the workbook";

inline constexpr std::string_view kOfficeNeedsFileAccess = "Office automation requires file access service.";
inline constexpr std::string_view kOfficeNeedsWorkspace = "Office artifacts require managed workspace access.";
inline constexpr std::string_view kOfficeArtifactCreated = "Created validated Office artifact.";
inline constexpr std::string_view kOfficeInspected = "Ran detailed Office inspection.";

}  // namespace morvane::documents
