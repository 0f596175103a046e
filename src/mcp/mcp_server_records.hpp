/*
 * Defines the data shapes of a configured MCP server and maps each to JSON. A save comes in as
 * McpServerUpsert, whose variables may carry new secret values; McpServerRecord goes out, and its
 * variables tell through `configured` whether a value exists. McpEnvConfig groups the record form
 * of variables and headers for storage. The json_record functions fix the key names, so a member
 * can be renamed freely but its key cannot without changing what stored documents and the page
 * must contain.
 */
#pragma once

// The records through which a configured MCP server travels: the save input
// from the page, the server as shown and run (secret values withheld), and
// the variables-and-headers document of the `env_json` column.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/mcp_sandbox_policy.hpp"
#include "utils/json/record.hpp"

namespace morvane::mcp {

// One variable as entered. `secret_value`: absent keeps the stored secret,
// null clears it, a text sets it.
struct McpVariableInput {
  // Together with the server id this identifies the stored secret, so a renamed variable no longer
  // reaches the old one.
  std::string name;
  std::optional<std::string> value;
  bool secret = false;
  // The outer optional tells whether anything was sent, the inner one whether that was null, so
  // testing the outer alone does not tell a clear from a set. A text that is blank after trimming
  // changes nothing.
  std::optional<std::optional<std::string>> secret_value;
};

struct McpHeaderTemplateInput {
  std::string name;
  std::string value_template;
};

// The save input (`save_mcp_server` {config}).
struct McpServerUpsert {
  // Absent for a new server. When set, the save leaves that row out of the duplicate-name check
  // and refuses if the stored server is managed.
  std::optional<std::string> id;
  // Must differ from the names of the other servers by more than ASCII case: "Files" and "files"
  // clash.
  std::string name;
  std::optional<std::string> description;
  std::string transport;
  // The value "executable" together with transport "stdio" makes the loaded record show its
  // sandbox as enabled, whatever `sandbox` says.
  std::optional<std::string> stdio_launch_mode;
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::vector<std::string> args;
  std::vector<McpVariableInput> variables;
  std::vector<McpHeaderTemplateInput> headers;
  std::optional<McpSandboxPolicy> sandbox;
  // This initializer serves inputs built in code; the JSON mapping declares no default for the
  // field.
  bool enabled = true;
};

// One variable as stored and shown; `value` is left out when absent and is
// never set on a secret variable.
struct McpVariableRecord {
  std::string name;
  std::optional<std::string> value;
  bool secret = false;
  // For a plain variable, whether `value` is present; for a secret one, whether the credential
  // store holds it. mcp_load_server works it out again at each load, so a stored flag is not what
  // its callers see.
  bool configured = false;
  // Takes in `configured`, so a secret variable compares unequal before and after its secret is
  // first stored.
  bool operator==(const McpVariableRecord&) const = default;
};

struct McpHeaderTemplateRecord {
  std::string name;
  std::string value_template;
  bool operator==(const McpHeaderTemplateRecord&) const = default;
};

// The `env_json` column: written with version 1, any version 0..255 read alike.
struct McpEnvConfig {
  std::uint8_t version = 1;
  std::vector<McpVariableRecord> variables;
  std::vector<McpHeaderTemplateRecord> headers;
};

// The server as the page, the server operations and the runtime see it.
struct McpServerRecord {
  // Also the owner id of the server's secrets in the credential store and the last part of its
  // sandbox folder's path.
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string transport;
  std::optional<std::string> stdio_launch_mode;
  // A local "executable" program is resolved as a path with realpath at launch, without a search
  // through PATH.
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::vector<std::string> args;
  // After mcp_load_server the secret ones carry no value, so code that needs a secret has to look
  // it up by its key.
  std::vector<McpVariableRecord> variables;
  std::vector<McpHeaderTemplateRecord> headers;
  // Not optional, unlike in the save input: a record given no settings holds the disabled policy.
  McpSandboxPolicy sandbox;
  bool enabled = true;
  std::string created_at;
  std::string source = "local";  // "enterprise" when an artifact installed it
  std::optional<std::string> enterprise_id;
  std::optional<std::string> enterprise_artifact_id;
  std::optional<std::string> revision;
  // When true, saving over the server and deleting it are refused. mcp_install_managed_server does
  // not consult this flag and updates the secret variables by id.
  bool managed = false;
  std::optional<std::string> sync_status;
  std::optional<std::string> last_sync_error;
  std::optional<std::string> enterprise_verification_status;
  std::optional<std::string> publisher_verification_status;
};

inline auto json_record(json::Of<McpVariableInput>) {
  using V = McpVariableInput;
  // Marked secret, as secret_value arrives here in plain text; the record form of a variable has
  // no such field and no such mark.
  return json::record<V>("McpVariableInput", json::field(&V::name, "name"), json::field(&V::value, "value"),
                         json::field(&V::secret, "secret"), json::field(&V::secret_value, "secretValue"))
      .secret();
}

inline auto json_record(json::Of<McpHeaderTemplateInput>) {
  using H = McpHeaderTemplateInput;
  return json::record<H>("McpHeaderTemplateInput", json::field(&H::name, "name"),
                         json::field(&H::value_template, "valueTemplate"));
}

inline auto json_record(json::Of<McpServerUpsert>) {
  using U = McpServerUpsert;
  // Carries the mark too, since it contains the variable inputs. The three lists fall back to a
  // default, while "enabled" declares none.
  return json::record<U>("McpServerUpsert", json::field(&U::id, "id"), json::field(&U::name, "name"),
                         json::field(&U::description, "description"), json::field(&U::transport, "transport"),
                         json::field(&U::stdio_launch_mode, "stdioLaunchMode"), json::field(&U::command, "command"),
                         json::field(&U::url, "url"), json::field(&U::args, "args").or_default(),
                         json::field(&U::variables, "variables").or_default(),
                         json::field(&U::headers, "headers").or_default(), json::field(&U::sandbox, "sandbox"),
                         json::field(&U::enabled, "enabled"))
      .secret();
}

inline auto json_record(json::Of<McpVariableRecord>) {
  using V = McpVariableRecord;
  // An absent value leaves the key out instead of writing null, which is how a secret variable
  // looks once loaded.
  return json::record<V>("McpVariableRecord", json::field(&V::name, "name"),
                         json::field(&V::value, "value").skip_if_absent(), json::field(&V::secret, "secret"),
                         json::field(&V::configured, "configured"));
}

inline auto json_record(json::Of<McpHeaderTemplateRecord>) {
  using H = McpHeaderTemplateRecord;
  return json::record<H>("McpHeaderTemplateRecord", json::field(&H::name, "name"),
                         json::field(&H::value_template, "valueTemplate"));
}

inline auto json_record(json::Of<McpEnvConfig>) {
  using E = McpEnvConfig;
  // The fallback of 0 differs from the member initializer of 1, so a document without a version
  // can be told from one written with it.
  return json::record<E>("McpEnvConfig", json::field(&E::version, "version").or_default(0),
                         json::field(&E::variables, "variables").or_default(),
                         json::field(&E::headers, "headers").or_default());
}

inline auto json_record(json::Of<McpServerRecord>) {
  using R = McpServerRecord;
  // Unlike in the save input, no field here declares a default; the initializers of the struct
  // serve records built in code.
  return json::record<R>(
      "McpServerRecord", json::field(&R::id, "id"), json::field(&R::name, "name"),
      json::field(&R::description, "description"), json::field(&R::transport, "transport"),
      json::field(&R::stdio_launch_mode, "stdioLaunchMode"), json::field(&R::command, "command"),
      json::field(&R::url, "url"), json::field(&R::args, "args"), json::field(&R::variables, "variables"),
      json::field(&R::headers, "headers"), json::field(&R::sandbox, "sandbox"), json::field(&R::enabled, "enabled"),
      json::field(&R::created_at, "createdAt"), json::field(&R::source, "source"),
      json::field(&R::enterprise_id, "enterpriseId"), json::field(&R::enterprise_artifact_id, "enterpriseArtifactId"),
      json::field(&R::revision, "revision"), json::field(&R::managed, "managed"),
      json::field(&R::sync_status, "syncStatus"), json::field(&R::last_sync_error, "lastSyncError"),
      json::field(&R::enterprise_verification_status, "enterpriseVerificationStatus"),
      json::field(&R::publisher_verification_status, "publisherVerificationStatus"));
}

}  // namespace morvane::mcp
