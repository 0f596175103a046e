/*
 * Compares approval payloads and moves them between their typed form, JSON values and stored text.
 * Writing goes from the payload to a JSON value and from there to compact text; reading goes
 * through the JSON codec and returns its error text on failure.
 */
#include "records/approval_payload.hpp"

#include "utils/json/codec.hpp"
#include "utils/json/strict_equal.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::records {

// Written by hand because of the arguments: nlohmann's own == holds 1 and 1.0 equal, and a
// defaulted comparison would use it. A member added to the struct must be added here too, or it is
// left out of equality.
bool operator==(const FileAccessApproval& a, const FileAccessApproval& b) {
  return a.capability_id == b.capability_id && a.capability_name == b.capability_name && a.effect == b.effect &&
         json::json_equal_strict(a.arguments, b.arguments) && a.path == b.path && a.access_kind == b.access_kind &&
         a.tier == b.tier;
}

bool operator==(const RewrittenMcpApproval& a, const RewrittenMcpApproval& b) {
  return a.capability_id == b.capability_id && a.capability_name == b.capability_name &&
         a.server_id == b.server_id && a.server_name == b.server_name && a.tool_name == b.tool_name &&
         a.description == b.description && a.effect == b.effect && json::json_equal_strict(a.arguments, b.arguments);
}

nlohmann::json serialize_approval_payload(const ApprovalPayload& payload) { return json::to_json_value(payload); }

std::string approval_payload_text(const ApprovalPayload& payload) {
  return json::write_json_compact(serialize_approval_payload(payload));
}

std::expected<ApprovalPayload, std::string> parse_approval_payload(std::string_view text) {
  return json::from_json_text<ApprovalPayload>(text);
}

std::expected<ApprovalPayload, std::string> deserialize_approval_payload(const nlohmann::json& value) {
  return json::from_json_value<ApprovalPayload>(value);
}

// The result refers into the payload and is valid only while that payload lives and keeps its
// alternative. The lambda's explicit reference return type is needed: with a deduced type it would
// return a copy, and the reference would dangle.
const std::string& approval_capability_name(const ApprovalPayload& payload) {
  return std::visit([](const auto& variant) -> const std::string& { return variant.capability_name; },
                    static_cast<const ApprovalPayload::variant&>(payload));
}

}  // namespace morvane::records
