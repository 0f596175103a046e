#pragma once

// How a pending approval is shown to the user: who asks and for what, derived
// from the stored payload, and the pending approval of a waiting chat run.
// Written only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/approval_payload.hpp"
#include "utils/json/record.hpp"

namespace morvane::records {

struct ApprovalDetailsRecord {
  std::string actor_name;
  std::string actor_type;      // "internal", "server" or "agent"
  std::string operation_name;  // "file_access", the tool's name or "run_control"
  std::string operation_type;  // "access", "tool" or "a2a_run_control"
  std::optional<std::string> arguments_json;
  std::optional<std::string> task_id;
  std::optional<std::string> intent_id;

  friend bool operator==(const ApprovalDetailsRecord&, const ApprovalDetailsRecord&) = default;
};

inline auto json_record(json::Of<ApprovalDetailsRecord>) {
  using R = ApprovalDetailsRecord;
  return json::record<R>("ApprovalDetailsRecord", json::field(&R::actor_name, "actorName"),
                         json::field(&R::actor_type, "actorType"), json::field(&R::operation_name, "operationName"),
                         json::field(&R::operation_type, "operationType"),
                         json::field(&R::arguments_json, "argumentsJson"), json::field(&R::task_id, "taskId"),
                         json::field(&R::intent_id, "intentId"));
}

struct PendingCapabilityApprovalRecord {
  std::string id;
  std::string run_id;
  std::optional<std::string> agent_step_id;
  std::string capability_kind;
  std::string capability_id;
  std::string capability_name;
  std::string effect;
  std::string summary;
  std::vector<std::string> warnings;
  std::string created_at;
  std::string updated_at;
  std::optional<ApprovalDetailsRecord> approval_details;  // none when the payload does not read

  friend bool operator==(const PendingCapabilityApprovalRecord&, const PendingCapabilityApprovalRecord&) = default;
};

inline auto json_record(json::Of<PendingCapabilityApprovalRecord>) {
  using R = PendingCapabilityApprovalRecord;
  return json::record<R>(
      "PendingCapabilityApprovalRecord", json::field(&R::id, "id"), json::field(&R::run_id, "runId"),
      json::field(&R::agent_step_id, "agentStepId"), json::field(&R::capability_kind, "capabilityKind"),
      json::field(&R::capability_id, "capabilityId"), json::field(&R::capability_name, "capabilityName"),
      json::field(&R::effect, "effect"), json::field(&R::summary, "summary"), json::field(&R::warnings, "warnings"),
      json::field(&R::created_at, "createdAt"), json::field(&R::updated_at, "updatedAt"),
      json::field(&R::approval_details, "approvalDetails"));
}

ApprovalDetailsRecord approval_details_of(const ApprovalPayload& payload);
// None when the stored text is not a valid payload; the reader's error is dropped.
std::optional<ApprovalDetailsRecord> approval_details_from_payload(std::string_view payload_json);

// The stored warnings of an approval row: absent text gives none; text that
// is not a JSON list of strings fails the row with the reader's text.
std::expected<std::vector<std::string>, std::string> approval_warnings_from_column(
    const std::optional<std::string_view>& warnings_json);

}  // namespace morvane::records
