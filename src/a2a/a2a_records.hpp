/*
 * Defines the plain structs that carry a remote agent between page, storage and runtime, and maps
 * each to JSON. A save arrives as A2aAgentUpsert and comes back as A2aAgentRecord; both hold their
 * headers as A2aHeaderRecord. Each json_record overload is chosen by its json::Of tag and ties
 * members to camelCase keys, so a member that is not listed there does not appear in the JSON.
 */
#pragma once

// The records through which a remote agent travels: the save input from the
// page, the agent as shown and run (secret header values withheld), its card
// summary and its runtime status.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/record.hpp"

namespace morvane::a2a {

// One custom header; the same record in the save input, `headers_json` and
// the agent record. A secret header's value never reaches the database.
struct A2aHeaderRecord {
  std::string name;
  // Absent differs from empty: in a save, a secret header with an empty string stores that string,
  // while an absent value leaves the decision to `configured`.
  std::optional<std::string> value;
  bool secret = false;
  // On a loaded secret header it says that the store holds a value. Sent back in a save without a
  // value, it keeps that stored secret; false there deletes it.
  bool configured = false;
  // Compares all four members, so two headers that differ only in `configured` are unequal.
  bool operator==(const A2aHeaderRecord&) const = default;
};

// The save input (`save_a2a_agent` {config}).
struct A2aAgentUpsert {
  // Optional because the id that counts is the one the row write returns; secrets are filed under
  // that one.
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> description;
  std::string card_url;
  // The JSON mapping below repeats this default and the polling one as literals; change both
  // places together.
  std::uint64_t timeout_seconds = 300;
  std::uint64_t polling_interval_seconds = 1;
  std::vector<A2aHeaderRecord> headers;
  // A default for code that builds the struct; the mapping below names no default for this key,
  // unlike the timeouts.
  bool enabled = true;
};

// A header ready to send: a plain value or the secret read from the keyring.
using ResolvedHeader = std::pair<std::string, std::string>;

struct A2aAgentRecord {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string card_url;
  bool enabled = true;
  std::uint64_t timeout_seconds = 300;
  std::uint64_t polling_interval_seconds = 1;
  // Once a2a_load_header_secrets has run, secret entries here have no value; the values to send
  // are in resolved_headers.
  std::vector<A2aHeaderRecord> headers;
  // This and the next two are optional here but plain strings in A2aAgentCardSummary: a row exists
  // from its first save, while a summary is made from a discovered card.
  std::optional<std::string> selected_interface_url;
  std::optional<std::string> protocol_version;
  std::optional<std::string> protocol_binding;
  std::vector<std::string> capabilities;
  // Starts as an empty object, so an agent without schemes is written as {} and not as null.
  nlohmann::json security_schemes = nlohmann::json::object();
  std::optional<std::string> card_updated_at;
  std::string created_at;
  std::string source = "local";
  std::optional<std::string> enterprise_id;
  std::optional<std::string> enterprise_artifact_id;
  std::optional<std::string> revision;
  bool managed = false;
  std::optional<std::string> sync_status;
  std::optional<std::string> last_sync_error;
  // Never written: sent with every request to the agent.
  std::vector<ResolvedHeader> resolved_headers;
};

// What a discovery found out. A start passes it to a2a_update_discovery for the agent's row, and
// the card listing returns it to the caller.
struct A2aAgentCardSummary {
  std::string agent_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> skills;
  std::string selected_interface_url;
  std::string protocol_version;
  std::string protocol_binding;
  std::vector<std::string> capabilities;
  nlohmann::json security_schemes = nlohmann::json::object();
  std::string updated_at;
};

// `state` is plain text, so the type itself does not hold it to the three words; code that sets it
// must.
struct A2aRuntimeStatus {
  std::string agent_id;
  std::string state;  // "running", "stopped" or "error"
  std::optional<std::string> detail;
  std::string updated_at;
};

// A withheld value leaves its key out instead of writing null. On input,
// {"name":"X-A","value":"1"} is enough and reads as a plain header with `secret` and `configured`
// false.
inline auto json_record(json::Of<A2aHeaderRecord>) {
  using H = A2aHeaderRecord;
  return json::record<H>("A2aHeaderRecord", json::field(&H::name, "name"),
                         json::field(&H::value, "value").skip_if_absent(),
                         json::field(&H::secret, "secret").or_default(),
                         json::field(&H::configured, "configured").or_default())
      .secret();
}

// A config without "timeoutSeconds" reads as 300, without "pollingIntervalSeconds" as 1, and
// without "headers" as an empty list.
inline auto json_record(json::Of<A2aAgentUpsert>) {
  using U = A2aAgentUpsert;
  return json::record<U>("A2aAgentUpsert", json::field(&U::id, "id"), json::field(&U::name, "name"),
                         json::field(&U::description, "description"), json::field(&U::card_url, "cardUrl"),
                         json::field(&U::timeout_seconds, "timeoutSeconds").or_default(300),
                         json::field(&U::polling_interval_seconds, "pollingIntervalSeconds").or_default(1),
                         json::field(&U::headers, "headers").or_default(), json::field(&U::enabled, "enabled"))
      .secret();
}

// resolved_headers is left out on purpose: listing it would put secret values into every JSON text
// made from an agent.
inline auto json_record(json::Of<A2aAgentRecord>) {
  using R = A2aAgentRecord;
  return json::record<R>(
      "A2aAgentRecord", json::field(&R::id, "id"), json::field(&R::name, "name"),
      json::field(&R::description, "description"), json::field(&R::card_url, "cardUrl"),
      json::field(&R::enabled, "enabled"), json::field(&R::timeout_seconds, "timeoutSeconds"),
      json::field(&R::polling_interval_seconds, "pollingIntervalSeconds"), json::field(&R::headers, "headers"),
      json::field(&R::selected_interface_url, "selectedInterfaceUrl"),
      json::field(&R::protocol_version, "protocolVersion"), json::field(&R::protocol_binding, "protocolBinding"),
      json::field(&R::capabilities, "capabilities"), json::field(&R::security_schemes, "securitySchemes"),
      json::field(&R::card_updated_at, "cardUpdatedAt"), json::field(&R::created_at, "createdAt"),
      json::field(&R::source, "source"), json::field(&R::enterprise_id, "enterpriseId"),
      json::field(&R::enterprise_artifact_id, "enterpriseArtifactId"), json::field(&R::revision, "revision"),
      json::field(&R::managed, "managed"), json::field(&R::sync_status, "syncStatus"),
      json::field(&R::last_sync_error, "lastSyncError"));
}

// The time is "updatedAt" here but "cardUpdatedAt" in the agent record, where it stands beside the
// agent's own times.
inline auto json_record(json::Of<A2aAgentCardSummary>) {
  using S = A2aAgentCardSummary;
  return json::record<S>("A2aAgentCardSummary", json::field(&S::agent_id, "agentId"), json::field(&S::name, "name"),
                         json::field(&S::description, "description"), json::field(&S::skills, "skills"),
                         json::field(&S::selected_interface_url, "selectedInterfaceUrl"),
                         json::field(&S::protocol_version, "protocolVersion"),
                         json::field(&S::protocol_binding, "protocolBinding"),
                         json::field(&S::capabilities, "capabilities"),
                         json::field(&S::security_schemes, "securitySchemes"),
                         json::field(&S::updated_at, "updatedAt"));
}

// Renaming a member is a local change; renaming a key changes what readers of the JSON must look
// for.
inline auto json_record(json::Of<A2aRuntimeStatus>) {
  using S = A2aRuntimeStatus;
  return json::record<S>("A2aRuntimeStatus", json::field(&S::agent_id, "agentId"), json::field(&S::state, "state"),
                         json::field(&S::detail, "detail"), json::field(&S::updated_at, "updatedAt"));
}

}  // namespace morvane::a2a
