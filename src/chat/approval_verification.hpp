#pragma once

// Before a waiting run resumes, the call the user approved is held against
// what is still queued: the user approved that call with those arguments,
// nothing else. Used by every approval path (chat and process runs).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/run_session_state.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::chat {

inline constexpr std::string_view kApprovedCapabilityChanged =
    "The queued tool call no longer matches the approved capability.";
inline constexpr std::string_view kApprovedArgumentsChanged =
    "The queued tool call arguments changed after approval was requested.";
inline constexpr std::string_view kApprovedContinuationChanged =
    "The queued A2A continuation changed after approval was requested.";
inline constexpr std::string_view kContinuationNotQueued = "The A2A continuation is no longer queued.";

inline constexpr const char* kGrantPayloadNotJson = "File access approval payload is not valid JSON: {}";
inline constexpr const char* kGrantPayloadNoPath = "File access approval payload does not contain a path.";
inline constexpr const char* kGrantPayloadNoAccessKind =
    "File access approval payload does not contain a valid access kind.";
inline constexpr const char* kGrantLegacyNoTier = "Legacy file approval has no tier; request access again.";
inline constexpr const char* kGrantInvalidTier = "Invalid file approval tier: {}";

// The run-scoped grant a file access approval gives; none for other kinds.
std::expected<std::optional<file_access::TemporaryFileAccessGrant>, std::string> file_access_grant_from_payload(
    const std::string& payload_text);

// The call the gate showed: the first queued call marked for approval, else
// the first queued call; none when nothing is queued.
std::optional<std::size_t> approved_call_index(const records::RunSessionState& state);

// Succeeds when nothing is queued; changes nothing.
std::expected<void, std::string> verify_approved_tool_call(std::string_view payload_text,
                                                           const records::RunSessionState& state);

// True when a remote agent's run-control continuation was prepared with the
// chosen action; false for every other payload. Call after the check above.
std::expected<bool, std::string> verify_approved_a2a_continuation(std::string_view payload_text,
                                                                  records::RunSessionState& state,
                                                                  const std::optional<std::string>& action);

// Releases what the approval covers and clears the pending approval. Without
// a grant only the call that was shown loses its marks and
// `pendingToolCallsApproved` exempts it alone: every other marked call keeps
// its marks and is shown in its own turn. With a grant the file-access calls
// lose their marks and meet the access check again, now with the grant.
void release_approved_calls(records::RunSessionState& state,
                            const std::optional<file_access::TemporaryFileAccessGrant>& grant);

// Appends the grant unless one for the same path and kind already reaches its tier.
void add_temporary_grant(records::RunSessionState& state, const file_access::TemporaryFileAccessGrant& grant);

}  // namespace morvane::chat
