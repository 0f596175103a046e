/*
 * Matches an approval with the tool calls queued in the run state and then lets them go on. The
 * comparison finds its call by the approval mark and expects A2A arguments without an action, so
 * it has to run before verify_approved_a2a_continuation writes the chosen action and before
 * release_approved_calls clears the marks. For file access, file_access_grant_from_payload turns
 * the payload into a temporary grant, and add_temporary_grant keeps it in the same state.
 */
#include "chat/approval_verification.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "file_access/approved_path_grant.hpp"
#include "records/approval_payload.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"
#include "utils/json/enums.hpp"
#include "utils/json/strict_equal.hpp"

namespace morvane::chat {
namespace {

std::expected<records::ApprovalPayload, std::string> read_payload(std::string_view text) {
  auto payload = records::parse_approval_payload(text);
  if (!payload) return std::unexpected(std::string(records::invalid_approval_payload_prefix) + payload.error());
  return payload;
}

void clear_marks(records::QueuedToolCall& call) {
  call.requires_approval = false;
  call.approval_kind.reset();
  call.access_path.reset();
  call.access_kind.reset();
  call.approval_note.reset();
}

}  // namespace

// The first marked call is the one the approval is about. With no mark the front call stands in:
// marks of false, true, true give 1, while false, false gives 0. Only an empty queue gives none.
std::optional<std::size_t> approved_call_index(const records::RunSessionState& state) {
  const auto& calls = state.pending_tool_calls;
  if (calls.empty()) return std::nullopt;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].requires_approval) return i;
  return 0;
}

std::expected<void, std::string> verify_approved_tool_call(std::string_view payload_text,
                                                           const records::RunSessionState& state) {
  const auto index = approved_call_index(state);
  // With nothing queued there is nothing to compare, so the payload is not even parsed.
  if (!index) return {};
  auto payload = read_payload(payload_text);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const records::QueuedToolCall& call = state.pending_tool_calls[*index];
  return std::visit(
      [&](const auto& approval) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(approval)>;
        if (call.tool_id != approval.capability_id) return std::unexpected(std::string(kApprovedCapabilityChanged));
        // This approval keeps a request instead of the raw arguments, so the expected arguments
        // are rebuilt from it, with the action still unset.
        if constexpr (std::is_same_v<T, records::A2aRunControlApproval>) {
          const auto expected = records::a2a_run_control_arguments({approval.request, std::nullopt});
          if (!json::json_equal_strict(call.arguments, expected))
            return std::unexpected(std::string(kApprovedContinuationChanged));
        } else if (!json::json_equal_strict(call.arguments, approval.arguments)) {
          return std::unexpected(std::string(kApprovedArgumentsChanged));
        }
        return {};
      },
      static_cast<const records::ApprovalPayload::variant&>(*payload));
}

std::expected<bool, std::string> verify_approved_a2a_continuation(std::string_view payload_text,
                                                                  records::RunSessionState& state,
                                                                  const std::optional<std::string>& action) {
  auto payload = read_payload(payload_text);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const auto* control = std::get_if<records::A2aRunControlApproval>(&*payload);
  // False tells the caller that the approval is of another kind and that the state was left as it
  // was.
  if (!control) return false;
  auto chosen = records::choose_a2a_run_control_action(control->request, action);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Each check comes before the assignment below, so an error leaves the queued arguments
  // unchanged.
  if (state.pending_tool_calls.empty()) return std::unexpected(std::string(kContinuationNotQueued));
  state.pending_tool_calls.front().arguments =
      records::a2a_run_control_arguments({control->request, std::move(*chosen)});
  return true;
}

// With a grant, every call waiting for file access loses its marks, since one grant may serve
// several; other marked calls keep theirs. Without one, only the call found by approved_call_index
// is cleared.
void release_approved_calls(records::RunSessionState& state,
                            const std::optional<file_access::TemporaryFileAccessGrant>& grant) {
  if (grant) {
    for (auto& call : state.pending_tool_calls)
      if (call.approval_kind == "file_access") clear_marks(call);
  } else if (const auto index = approved_call_index(state)) {
    clear_marks(state.pending_tool_calls[*index]);
  }
  // Stays false after a grant: the flag is set only when the approval was for the call itself.
  state.pending_tool_calls_approved = !grant.has_value();
  state.pending_tool_calls_require_approval = false;
  state.pending_approval_payload.reset();
  state.pending_approval_capability_name.reset();
  state.pending_approval_summary.reset();
}

// Adds nothing when a held grant for the same path and kind has at least the same tier. A held
// grant of a lower tier does not count and stays in the list beside the new one. One held without
// a tier never covers another.
void add_temporary_grant(records::RunSessionState& state, const file_access::TemporaryFileAccessGrant& grant) {
  for (const auto& held : state.temporary_file_access_grants) {
    if (held.path != grant.path || held.kind != grant.kind || !held.tier) continue;
    if (!grant.tier || json::tier_at_least(*held.tier, *grant.tier)) return;
  }
  state.temporary_file_access_grants.push_back(grant);
}

std::expected<std::optional<file_access::TemporaryFileAccessGrant>, std::string> file_access_grant_from_payload(
    const std::string& payload_text) {
  nlohmann::json payload;
  try {
    payload = nlohmann::json::parse(payload_text);
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(fmt::format(fmt::runtime(kGrantPayloadNotJson), failure.what()));
  }
  // Valid JSON of another kind is no error: it gives an empty result, which callers must tell
  // apart from a failure.
  if (!payload.is_object() || payload.value("kind", nlohmann::json()) != "fileAccess") return std::nullopt;
  const auto path = payload.find("path");
  if (path == payload.end() || !path->is_string() ||
      trim_unicode_whitespace(path->get_ref<const std::string&>()).empty())
    return std::unexpected(std::string(kGrantPayloadNoPath));
  auto kind = payload.find("accessKind");
  // The second spelling is tried only when the first is absent; a first one that is not a string
  // is refused below.
  if (kind == payload.end()) kind = payload.find("access_kind");
  if (kind == payload.end() || !kind->is_string()) return std::unexpected(std::string(kGrantPayloadNoAccessKind));
  const std::string access_kind(trim_unicode_whitespace(kind->get_ref<const std::string&>()));
  if (access_kind != "file" && access_kind != "folder") return std::unexpected(std::string(kGrantPayloadNoAccessKind));
  const auto tier_value = payload.find("tier");
  // No tier is assumed for a payload without one: it is refused with its own message, apart from
  // that for an invalid tier.
  if (tier_value == payload.end()) return std::unexpected(std::string(kGrantLegacyNoTier));
  auto tier = json::from_json_value<records::FileAccessTier>(*tier_value);
  if (!tier) return std::unexpected(fmt::format(fmt::runtime(kGrantInvalidTier), tier.error()));
  // A path still to be created is granted through its nearest existing folder.
  auto grant = file_access::approved_path_grant(trim_unicode_whitespace(path->get_ref<const std::string&>()),
                                                access_kind, *tier);
  if (!grant) return std::unexpected(std::move(grant.error()));
  return std::move(*grant);
}

}  // namespace morvane::chat
