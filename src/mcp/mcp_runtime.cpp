/*
 * Runs MCP servers as child processes or as HTTP sessions and keeps, per server id, a handle to
 * the live connection and the last known status. A start builds the handle without holding the
 * state lock and stores it at the end; a stop takes it out first and shuts it down afterwards.
 * Listing tools and calling them both go through running_server, which drops ended processes and
 * hands back a shared copy of the handle. From there a call goes either to the stdio actor's queue
 * or through a private copy of the HTTP session.
 */
#include "mcp/mcp_runtime.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "mcp/detail/launcher_thread.hpp"
#include "mcp/mcp_command_launch.hpp"
#include "mcp/managed_mcp_integrity.hpp"
#include "mcp/mcp_http_session.hpp"
#include "mcp/mcp_sandbox_launch.hpp"
#include "mcp/mcp_stderr_logger.hpp"
#include "mcp/mcp_stdio_actor.hpp"
#include "mcp/mcp_validation.hpp"
#include "mcp/mcp_variables.hpp"
#include "tools/parallel_tool_batch.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace morvane::mcp {
namespace {

// Each status is stamped as it is made, so making one can fail with the clock's error.
std::expected<RuntimeStatus, std::string> make_status(std::string state, std::optional<std::string> detail) {
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return RuntimeStatus{std::move(state), std::move(detail), std::move(*now)};
}

// Test builds trust the authority of their fixtures besides the system's.
std::optional<std::string> test_ca_file() {
#ifdef MORVANE_TESTING
  // An unset and an empty variable both count as no extra authority.
  if (const char* file = std::getenv("MORVANE_TEST_CA_FILE"); file != nullptr && *file != '\0') return file;
#endif
  return std::nullopt;
}

McpRuntimeStatus with_id(const std::string& id, const RuntimeStatus& status) {
  return McpRuntimeStatus{id, status.state, status.detail, status.updated_at};
}

}  // namespace

// The braces fill the listing by position, so this order must follow the field order of
// McpToolListing; two swapped strings would still compile.
McpToolListing mcp_tool_listing(const std::string& server_id, const tools::McpToolRecord& tool) {
  return McpToolListing{server_id,        tool.name,       tool.title,           tool.description,
                        tool.server_instructions, tool.input_schema_json, tool.annotations_json, tool.effect};
}

// Members are destroyed in reverse order, so the handles go before the launcher thread.
struct McpRuntime::State {
  detail::LauncherThread launcher;
  // Guards both maps. It is held for lookups and updates, not while a server is started, shut down
  // or called.
  std::mutex lock;
  std::map<std::string, Handle> handles;
  // A stopped server keeps its entry here after its handle is gone.
  std::map<std::string, RuntimeStatus> statuses;
};

McpRuntime::McpRuntime(db::DbHandle db, secrets::SecretStore secrets, const std::filesystem::path& data_folder)
    : db_(std::move(db)),
      secrets_(std::move(secrets)),
      mcp_folder_(data_folder / "mcp"),
      state_(std::make_shared<State>()) {}

McpRuntime::~McpRuntime() = default;

// The caller holds state.lock. Only stdio handles are swept, by their alive flag; an HTTP handle
// has no such flag and stays until it is stopped.
void McpRuntime::sweep_ended(State& state) const {
  for (auto it = state.handles.begin(); it != state.handles.end();) {
    const auto* stdio = std::get_if<std::shared_ptr<McpStdioHandle>>(&it->second);
    if (stdio == nullptr || (*stdio)->alive->load()) {
      ++it;
      continue;
    }
    if (auto status = make_status(kStateStopped, std::string(kActorExited))) state.statuses[it->first] = *status;
    // erase returns the next element; advancing the erased iterator would be undefined behaviour.
    it = state.handles.erase(it);
  }
}

std::expected<McpRuntimeStatus, std::string> McpRuntime::start_server(const McpServerRecord& server) const {
  // The id names the server's folder: a stored id that is a path goes no further.
  if (auto safe = validate_mcp_server_id(server.id); !safe) return std::unexpected(std::move(safe.error()));
  {
    // The lock covers this check alone. Launching and initializing below can take long and must
    // not hold up the other servers, which is why the check is repeated before the handle is
    // stored.
    std::lock_guard lock(state_->lock);
    // Starting a server that has a handle launches nothing and answers with its stored status.
    if (state_->handles.contains(server.id)) {
      if (const auto found = state_->statuses.find(server.id); found != state_->statuses.end())
        return with_id(server.id, found->second);
      auto running = make_status(kStateRunning, std::nullopt);
      if (!running) return std::unexpected(std::move(running.error()));
      return with_id(server.id, *running);
    }
  }
  Handle handle;
  std::string detail;
  if (server.transport == "stdio") {
    if (!server.command) return std::unexpected(kNoCommandPath);
    auto variables = resolve_mcp_variables(secrets_, server);
    if (!variables) return std::unexpected(std::move(variables.error()));
    // Only the exact mode "command" runs without the sandbox; any other stored value takes the
    // sandboxed launch.
    const bool plain = server.stdio_launch_mode == "command";
    std::optional<ScopedFd> managed_copy;
    if (!plain && is_managed_mcp_executable(server)) {
      // The check yields an open descriptor that the launch receives beside the command path. It
      // has to stay open until the launch is over; -1 stands for none.
      auto copy = verify_managed_mcp_integrity(db_, server, test_ca_file());
      if (!copy) return std::unexpected(std::move(copy.error()));
      managed_copy.emplace(std::move(*copy));
    }
    // The lambda borrows this frame's locals by reference, so run() must be done with it before it
    // returns. With the data folder /data and the id "notes", a plain command gets
    // /data/mcp/notes/command, while a sandboxed one gets the root /data/mcp/notes and the
    // workspace /data/files/workspace.
    auto process = state_->launcher.run([&]() -> std::expected<std::unique_ptr<McpCommandProcess>, std::string> {
      if (plain) return spawn_mcp_command(*server.command, server.args, *variables, mcp_folder_ / server.id / "command");
      return launch_sandboxed_mcp({.policy = server.sandbox,
                                   .server_id = server.id,
                                   .server_name = server.name,
                                   .command = *server.command,
                                   .args = server.args,
                                   .sandbox_root = mcp_folder_ / server.id,
                                   .workspace_folder = mcp_folder_.parent_path() / "files" / "workspace",
                                   .variables = *variables,
                                   .verified_executable_fd = managed_copy ? managed_copy->get() : -1});
    });
    // Our descriptor is given up as soon as the launch is over, whether it worked or not.
    managed_copy.reset();
    if (!process)
      return std::unexpected(
          fmt::format(fmt::runtime(plain ? kCommandStartFailed : kSandboxedStartFailed), server.name, process.error()));
    if (plain) log_line("mcp", fmt::format(fmt::runtime(kCommandResolved), server.name, (*process)->resolved_path()));
    // The resolved path and stderr are taken from the process first, because the next step moves
    // it into the state.
    spawn_stderr_logger((*process)->release_stderr(), server.name, server.sandbox.process.max_stderr_bytes);
    auto state = std::make_unique<McpStdioState>(std::move(*process), server.sandbox.process);
    if (auto ready = state->initialize(server); !ready) return std::unexpected(std::move(ready.error()));
    // Both values are read before the state moves into the actor. A sandboxed server with pid 4711
    // and three tools gets the detail "Local process started (pid 4711) - 3 tools discovered".
    const pid_t pid = state->pid();
    const std::size_t count = state->tools().size();
    auto started = start_mcp_stdio_actor(std::move(state), server.name);
    if (!started) return std::unexpected(std::move(started.error()));
    handle = std::move(*started);
    detail = fmt::format(fmt::runtime(kProcessStarted), plain ? "Command" : "Local", pid, count);
  } else if (server.transport == "url") {
    if (!server.url) return std::unexpected(kNoUrl);
    auto variables = resolve_mcp_variables(secrets_, server);
    if (!variables) return std::unexpected(std::move(variables.error()));
    auto headers = render_mcp_header_templates(server.headers, *variables);
    if (!headers) return std::unexpected(std::move(headers.error()));
    auto http = std::make_shared<McpHttpHandle>();
    // URL and headers are set before initialize, which needs them to reach the server.
    http->session.url = *server.url;
    http->session.headers = std::move(*headers);
    if (auto ready = http->session.initialize(server); !ready) return std::unexpected(std::move(ready.error()));
    detail = fmt::format(fmt::runtime(kHttpInitialized), http->session.tools.size());
    handle = std::move(http);
  } else {
    return std::unexpected(fmt::format(fmt::runtime(kUnsupportedTransport), server.transport));
  }
  auto status = make_status(kStateRunning, std::move(detail));
  if (!status) return std::unexpected(std::move(status.error()));  // dropping the handle ends the server

  std::unique_lock lock(state_->lock);
  // Two starts can both pass the first check while neither has stored a handle, so the second one
  // to arrive here must not overwrite the first.
  if (state_->handles.contains(server.id)) {
    // A parallel start got there first: ours goes.
    const auto stored = state_->statuses.find(server.id);
    // Copied while the lock is held, since the map may change after the unlock. Without a stored
    // status the answer is "running" with no detail and our own time stamp.
    RuntimeStatus earlier = stored != state_->statuses.end() ? stored->second : RuntimeStatus{kStateRunning, {}, status->updated_at};
    lock.unlock();
    // Done outside the lock so that other servers are not held up. A losing HTTP handle needs no
    // shutdown and is released on return.
    if (auto* stdio = std::get_if<std::shared_ptr<McpStdioHandle>>(&handle)) shutdown_mcp_stdio_actor(**stdio);
    return with_id(server.id, earlier);
  }
  // Handle and status are stored under the same lock, so a reader cannot catch the new handle with
  // the old status.
  state_->handles[server.id] = std::move(handle);
  state_->statuses[server.id] = *status;
  return with_id(server.id, *status);
}

// Takes the handle out under the lock and shuts the actor down after releasing it, so new callers
// are told the server is not running while it is still ending. An HTTP handle is simply released.
// A server without a handle is recorded as stopped all the same.
std::expected<McpRuntimeStatus, std::string> McpRuntime::stop_server(const McpServerRecord& server) const {
  std::optional<Handle> removed;
  {
    std::lock_guard lock(state_->lock);
    if (auto found = state_->handles.find(server.id); found != state_->handles.end()) {
      removed = std::move(found->second);
      state_->handles.erase(found);
    }
  }
  if (removed)
    if (auto* stdio = std::get_if<std::shared_ptr<McpStdioHandle>>(&*removed)) shutdown_mcp_stdio_actor(**stdio);
  auto status = make_status(kStateStopped, std::string(kStoppedFromApp));
  if (!status) return std::unexpected(std::move(status.error()));
  std::lock_guard lock(state_->lock);
  state_->statuses[server.id] = *status;
  return with_id(server.id, *status);
}

// Answers in the order of `servers`. The sweep comes first so that a process that ended by itself
// shows as stopped instead of running.
std::expected<std::vector<McpRuntimeStatus>, std::string> McpRuntime::list_statuses(
    const std::vector<McpServerRecord>& servers) const {
  std::lock_guard lock(state_->lock);
  sweep_ended(*state_);
  std::vector<McpRuntimeStatus> out;
  for (const auto& server : servers) {
    if (const auto found = state_->statuses.find(server.id); found != state_->statuses.end()) {
      out.push_back(with_id(server.id, found->second));
      continue;
    }
    // No status yet: this one is made for the answer and not stored, so its time is that of the
    // request.
    auto fresh = make_status(kStateStopped, std::nullopt);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    out.push_back(with_id(server.id, *fresh));
  }
  return out;
}

// Writes the status only and leaves the handles alone.
std::expected<void, std::string> McpRuntime::mark_failed(const std::string& server_id, std::string detail) const {
  auto status = make_status(kStateError, std::move(detail));
  if (!status) return std::unexpected(std::move(status.error()));
  std::lock_guard lock(state_->lock);
  state_->statuses[server_id] = std::move(*status);
  return {};
}

// The copied shared_ptr keeps the connection object alive for the caller even when stop_server
// removes the handle meanwhile. Sweeping before the lookup turns an ended process into an error
// here.
std::expected<McpRuntime::Handle, std::string> McpRuntime::running_server(const std::string& id,
                                                                          const std::string& name) const {
  std::lock_guard lock(state_->lock);
  sweep_ended(*state_);
  const auto found = state_->handles.find(id);
  if (found == state_->handles.end()) return std::unexpected(fmt::format(fmt::runtime(kNotRunning), name));
  return found->second;
}

// The stdio list is copied without a lock. The HTTP list is part of the session that call()
// updates, so it is copied under that handle's own lock.
std::expected<std::vector<tools::McpToolRecord>, std::string> McpRuntime::tools_of(const std::string& id,
                                                                                  const std::string& name) const {
  auto handle = running_server(id, name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioHandle>>(&*handle)) return (*stdio)->tools;
  auto& http = std::get<std::shared_ptr<McpHttpHandle>>(*handle);
  std::lock_guard lock(http->lock);
  return http->session.tools;
}

std::expected<nlohmann::json, std::string> McpRuntime::call(const std::string& id, const std::string& name,
                                                            const std::string& tool_name,
                                                            const nlohmann::json& arguments,
                                                            const async::CancellationToken* cancel) const {
  // A run that is already cancelled sends nothing.
  if (cancel != nullptr && cancel->is_cancelled()) return std::unexpected(std::string(tools::tool_execution_cancelled_text));
  auto handle = running_server(id, name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const nlohmann::json params{{"arguments", arguments}, {"name", tool_name}};
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioHandle>>(&*handle)) {
    // The actor may have ended since the sweep in running_server.
    if (!(*stdio)->alive->load()) return std::unexpected(fmt::format(fmt::runtime(kNoLongerRunning), name));
    // Shared by this waiter and the actor, since either may be finished with it first.
    auto pending = std::make_shared<McpPendingCall>();
    if (!(*stdio)->queue->push(McpActorCall{"tools/call", params, pending}))
      return std::unexpected(fmt::format(fmt::runtime(kStoppedBeforeCall), name));
    // Whoever stops waiting wakes the actor, which tells the server and
    // goes on with the next caller instead of holding on a reply nobody wants.
    const auto give_up = [pending, wake = (*stdio)->read_cancel] {
      // Abandoned before the wake, so that the actor finds the call given up when it looks.
      pending->abandon();
      if (wake) wake->wake();
    };
    async::CancelCallback on_stop;
    if (cancel != nullptr) on_stop = cancel->on_cancel(give_up);
    // The steady clock keeps the limit right when the system time is changed. An empty result
    // covers a time-out as well as a cancel.
    auto reply = pending->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(kMcpReplySeconds));
    on_stop.reset();
    if (!reply) {
      // The token tells the two cases apart. A reply that did arrive is returned even if a cancel
      // came at the same moment.
      const bool stopped = cancel != nullptr && cancel->is_cancelled();
      // After a cancel this may run a second time, so abandon and wake must bear repetition.
      give_up();
      if (stopped) return std::unexpected(std::string(tools::tool_execution_cancelled_text));
      return std::unexpected(fmt::format(fmt::runtime(kCallTimedOut), name, tool_name));
    }
    // The outer optional says whether an answer came, the inner expected whether it was a success.
    if (!*reply) return std::unexpected(fmt::format(fmt::runtime(kInvokeFailed), name, tool_name, reply->error()));
    return std::move(**reply);
  }
  auto& http = std::get<std::shared_ptr<McpHttpHandle>>(*handle);
  McpHttpSession copy;
  {
    std::lock_guard lock(http->lock);
    // The transfer works on a copy, so the lock is not held during it and calls can overlap. With
    // next_id at 5, this copy keeps 5 and the stored session moves to 6 for the next call; at
    // UINT64_MAX the counter stays put instead of wrapping to 0.
    copy = http->session;
    if (http->session.next_id != UINT64_MAX) ++http->session.next_id;
  }
  // Read before request() runs on the copy, so that the cancel notice names the id this call began
  // with.
  const std::uint64_t request_id = copy.next_id;
  auto value = copy.request(name, "tools/call", params, cancel);
  if (!value && cancel != nullptr && cancel->is_cancelled()) {
    // The transfer was aborted; the server is told, within what is left of
    // the second a Stop may take.
    copy.notify_cancelled(request_id, kCallAbandoned, std::chrono::milliseconds(500));
    return std::unexpected(std::string(tools::tool_execution_cancelled_text));
  }
  // Only the session id goes back to the shared session, even after a failed request. A copy
  // without one leaves the stored id as it is.
  if (copy.session_id) {
    std::lock_guard lock(http->lock);
    http->session.session_id = copy.session_id;
  }
  if (!value) return std::unexpected(fmt::format(fmt::runtime(kInvokeFailed), name, tool_name, value.error()));
  return std::move(*value);
}

std::expected<std::vector<tools::McpToolRecord>, std::string> McpRuntime::server_tools(
    const tools::McpServerRecord& server) const {
  return tools_of(server.id, server.name);
}

std::expected<nlohmann::json, std::string> McpRuntime::call_tool(const tools::McpServerRecord& server,
                                                                 const std::string& tool_name,
                                                                 const nlohmann::json& arguments,
                                                                 const async::CancellationToken& cancel) const {
  return call(server.id, server.name, tool_name, arguments, &cancel);
}

}  // namespace morvane::mcp
