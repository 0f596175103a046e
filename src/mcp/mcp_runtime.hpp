/*
 * Declares the runtime with the texts and records it answers with. A status is stored as
 * RuntimeStatus and leaves as McpRuntimeStatus, which adds the server id; a tool leaves as
 * McpToolListing, which adds the same. Both outgoing records have a JSON mapping. The app starts,
 * stops and lists servers through the methods that take stored records, while runs reach tools
 * through the two overrides of tools::McpRuntime.
 */
#pragma once

// The one process-wide service that runs the configured MCP servers: starts
// and stops them, keeps their discovered tools and status, and forwards the
// tool calls of runs. Callers hand in the stored record; the runtime never
// reads configurations itself. Start, stop and call block the caller.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_handle.hpp"
#include "mcp/mcp_server_records.hpp"
#include "secrets/secret_store.hpp"
#include "tools/tool_runtimes.hpp"
#include "utils/json/record.hpp"

namespace morvane::mcp {

// The texts with {} are filled through fmt::runtime, so the compiler does not check them against
// their arguments: a change to the number or order of placeholders must be matched at the call.
inline constexpr const char* kUnsupportedTransport = "Unsupported MCP transport '{}'";
inline constexpr const char* kNoCommandPath = "This MCP server does not have a command path";
inline constexpr const char* kNoUrl = "This MCP server does not have a URL";
inline constexpr const char* kCommandStartFailed = "Failed to start MCP command '{}': {}";
inline constexpr const char* kSandboxedStartFailed = "Failed to start sandboxed MCP '{}': {}";
inline constexpr const char* kCommandResolved = "command {} resolved to {}";
// The first placeholder is "Command" for a plain launch and "Local" for a sandboxed one.
inline constexpr const char* kProcessStarted = "{} process started (pid {}) - {} tools discovered";
inline constexpr const char* kHttpInitialized = "HTTP endpoint initialized - {} tools discovered";
inline constexpr const char* kStoppedFromApp = "Stopped from the app";
inline constexpr const char* kStartupFailed = "Startup failed: {}";
// The next three follow a stdio call on its way: no handle was found, the handle's actor has
// ended, or the queue refused the call.
inline constexpr const char* kNotRunning = "MCP server '{}' is not running";
inline constexpr const char* kNoLongerRunning = "MCP server '{}' is no longer running";
inline constexpr const char* kStoppedBeforeCall = "MCP server '{}' stopped before the call was sent";
// Server name, then tool name: "files" and "read" give "MCP call 'files.read' timed out".
inline constexpr const char* kCallTimedOut = "MCP call '{}.{}' timed out";
inline constexpr const char* kInvokeFailed = "Failed to invoke '{}.{}': {}";

// These three words are also what the page receives as the state, so they are part of its
// interface.
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateStopped = "stopped";
inline constexpr const char* kStateError = "error";

// Has no id of its own, because it is stored in a map under the server id.
struct RuntimeStatus {
  std::string state;
  std::optional<std::string> detail;
  std::string updated_at;
};

// One server's status as the page reads it.
struct McpRuntimeStatus {
  std::string server_id;
  std::string state;
  std::optional<std::string> detail;
  std::string updated_at;
  // Compares the time stamp too, so two equal states taken at different times are unequal.
  bool operator==(const McpRuntimeStatus&) const = default;
};

// The quoted names are what the reader of the JSON relies on; the C++ members can be renamed
// without touching them.
inline auto json_record(json::Of<McpRuntimeStatus>) {
  using S = McpRuntimeStatus;
  return json::record<S>("McpRuntimeStatus", json::field(&S::server_id, "serverId"), json::field(&S::state, "state"),
                         json::field(&S::detail, "detail"), json::field(&S::updated_at, "updatedAt"));
}

// A discovered tool with its server, as `list_mcp_tools` answers it.
struct McpToolListing {
  std::string server_id;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> server_instructions;
  // Schema and annotations travel as JSON text inside a string, not as nested objects.
  std::string input_schema_json;
  std::optional<std::string> annotations_json;
  std::string effect;
};

// The JSON type is named McpToolRecord, unlike the struct here, which keeps clear of
// tools::McpToolRecord.
inline auto json_record(json::Of<McpToolListing>) {
  using T = McpToolListing;
  return json::record<T>("McpToolRecord", json::field(&T::server_id, "serverId"), json::field(&T::name, "name"),
                         json::field(&T::title, "title"), json::field(&T::description, "description"),
                         json::field(&T::server_instructions, "serverInstructions"),
                         json::field(&T::input_schema_json, "inputSchemaJson"),
                         json::field(&T::annotations_json, "annotationsJson"), json::field(&T::effect, "effect"));
}

McpToolListing mcp_tool_listing(const std::string& server_id, const tools::McpToolRecord& tool);

// Declared only, which is enough for the shared pointers in Handle and keeps the process and HTTP
// headers out of this one.
struct McpStdioHandle;
struct McpHttpHandle;

class McpRuntime final : public tools::McpRuntime {
 public:
  McpRuntime(db::DbHandle db, secrets::SecretStore secrets, const std::filesystem::path& data_folder);
  ~McpRuntime() override;

  // A failed start returns its error without recording a status; a caller that wants it shown
  // passes it to mark_failed.
  std::expected<McpRuntimeStatus, std::string> start_server(const McpServerRecord& server) const;
  std::expected<McpRuntimeStatus, std::string> stop_server(const McpServerRecord& server) const;
  std::expected<std::vector<McpRuntimeStatus>, std::string> list_statuses(
      const std::vector<McpServerRecord>& servers) const;
  // Sets the state to "error" with `detail` as its explanation.
  std::expected<void, std::string> mark_failed(const std::string& server_id, std::string detail) const;

  // Answers from the list kept in the handle, without asking the server again. The id finds the
  // server; `name` only fills the error text.
  std::expected<std::vector<tools::McpToolRecord>, std::string> tools_of(const std::string& id,
                                                                        const std::string& name) const;
  // `cancel` ends the wait at once: a stdio server is sent
  // notifications/cancelled and its reply dropped, an HTTP transfer is
  // aborted and the server sent notifications/cancelled within half a
  // second. Without a token the wait is bounded by the reply time-out only.
  std::expected<nlohmann::json, std::string> call(const std::string& id, const std::string& name,
                                                  const std::string& tool_name, const nlohmann::json& arguments,
                                                  const async::CancellationToken* cancel = nullptr) const;

  // The overrides pass the record's id and name on to tools_of and call, so runs and the app share
  // the same handles.
  std::expected<std::vector<tools::McpToolRecord>, std::string> server_tools(
      const tools::McpServerRecord& server) const override;
  std::expected<nlohmann::json, std::string> call_tool(const tools::McpServerRecord& server,
                                                       const std::string& tool_name, const nlohmann::json& arguments,
                                                       const async::CancellationToken& cancel) const override;

 private:
  using Handle = std::variant<std::shared_ptr<McpStdioHandle>, std::shared_ptr<McpHttpHandle>>;
  struct State;

  std::expected<Handle, std::string> running_server(const std::string& id, const std::string& name) const;
  // Must be called with the state's lock held; it does not take it itself.
  void sweep_ended(State& state) const;

  db::DbHandle db_;
  secrets::SecretStore secrets_;
  // The "mcp" folder inside the data folder. Server ids become folder names below it, which is why
  // start_server validates the id first.
  std::filesystem::path mcp_folder_;
  // const on the methods does not reach through this pointer, so they can change the maps; the
  // lock inside State orders that access.
  std::shared_ptr<State> state_;
};

using McpRuntimeRef = std::shared_ptr<McpRuntime>;

}  // namespace morvane::mcp
