#pragma once

// What the user is asked to allow while a run waits: one payload tagged by
// "kind". Stored as a JSON value, so its written members stand in byte order
// of their names ("kind" among the others).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "records/a2a_run_control.hpp"
#include "utils/json/enums.hpp"
#include "utils/json/record.hpp"

namespace morvane::records {

using json::FileAccessTier;

// Access to one local path that a tool call needs.
struct FileAccessApproval {
  std::string capability_id;
  std::string capability_name;
  std::string effect;  // "file_access"
  nlohmann::json arguments;
  std::string path;
  std::string access_kind;  // "file" or "folder"
  std::optional<FileAccessTier> tier;  // none: not turned into a grant on approval

  friend bool operator==(const FileAccessApproval& a, const FileAccessApproval& b);
};

inline auto json_record(json::Of<FileAccessApproval>) {
  using R = FileAccessApproval;
  return json::record<R>("FileAccess", json::field(&R::capability_id, "capabilityId"),
                         json::field(&R::capability_name, "capabilityName"), json::field(&R::effect, "effect"),
                         json::field(&R::arguments, "arguments"), json::field(&R::path, "path"),
                         json::field(&R::access_kind, "accessKind"), json::field(&R::tier, "tier"));
}

// A call of an MCP, internal or system tool that needs consent for its effect.
struct RewrittenMcpApproval {
  std::string capability_id;
  std::string capability_name;
  std::string server_id;    // "internal" or "system" for those tools
  std::string server_name;  // likewise
  std::string tool_name;
  std::string description;
  std::string effect;
  nlohmann::json arguments;

  friend bool operator==(const RewrittenMcpApproval& a, const RewrittenMcpApproval& b);
};

inline auto json_record(json::Of<RewrittenMcpApproval>) {
  using R = RewrittenMcpApproval;
  return json::record<R>("RewrittenMcp", json::field(&R::capability_id, "capabilityId"),
                         json::field(&R::capability_name, "capabilityName"), json::field(&R::server_id, "serverId"),
                         json::field(&R::server_name, "serverName"), json::field(&R::tool_name, "toolName"),
                         json::field(&R::description, "description"), json::field(&R::effect, "effect"),
                         json::field(&R::arguments, "arguments"));
}

// A remote agent that paused a delegated task.
struct A2aRunControlApproval {
  std::string capability_id;
  std::string capability_name;
  std::string agent_id;
  std::string agent_name;
  std::string effect;  // "destructive"
  A2aRunControlRequest request;

  friend bool operator==(const A2aRunControlApproval&, const A2aRunControlApproval&) = default;
};

inline auto json_record(json::Of<A2aRunControlApproval>) {
  using R = A2aRunControlApproval;
  return json::record<R>("A2aRunControl", json::field(&R::capability_id, "capabilityId"),
                         json::field(&R::capability_name, "capabilityName"), json::field(&R::agent_id, "agentId"),
                         json::field(&R::agent_name, "agentName"), json::field(&R::effect, "effect"),
                         json::field(&R::request, "request"));
}

struct ApprovalPayload : std::variant<FileAccessApproval, RewrittenMcpApproval, A2aRunControlApproval> {
  using variant::variant;
};

constexpr auto json_tagged(json::Of<ApprovalPayload>) {
  return json::tagged<ApprovalPayload>("ApprovalPayload", "kind", {"fileAccess", "rewrittenMcp", "a2aRunControl"});
}

inline constexpr std::string_view invalid_approval_payload_prefix = "Invalid approval payload: ";

// An object value with "kind" and every member of the variant (tier null when none).
nlohmann::json serialize_approval_payload(const ApprovalPayload& payload);
// The stored text: the value above written compactly, members in byte order.
std::string approval_payload_text(const ApprovalPayload& payload);
std::expected<ApprovalPayload, std::string> parse_approval_payload(std::string_view text);
std::expected<ApprovalPayload, std::string> deserialize_approval_payload(const nlohmann::json& value);

const std::string& approval_capability_name(const ApprovalPayload& payload);

}  // namespace morvane::records
