#pragma once

// Texts of sending a user's decision on a remote agent's run-control
// request (A2aRuntime::resume_run_control).

namespace morvane::a2a {

inline constexpr const char* kActionNotAllowed = "A2A run-control action '{}' is not allowed; expected one of {}";
inline constexpr const char* kApprovalIdMissing = "A2A run-control approval is missing approvalId";
inline constexpr const char* kReconcileFailed = "{}; failed to reconcile remote task '{}': {}";
inline constexpr const char* kAlreadyResolved =
    "{}; remote task '{}' still requests the already-resolved approval '{}', so Morvane will not ask for it again";

}  // namespace morvane::a2a
