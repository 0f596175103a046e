#pragma once

// A running stdio server: the state that owns its pipes, the JSON-RPC
// exchange of one request, the handshake with tool discovery, and the one
// thread that serves callers' requests in order through a bounded queue.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/detail/line_reader.hpp"
#include "mcp/mcp_messages.hpp"
#include "mcp/mcp_command_launch.hpp"
#include "mcp/mcp_server_records.hpp"
#include "tools/connection_records.hpp"

namespace morvane::mcp {

inline constexpr const char* kRuntimeLimitExceeded = "MCP server exceeded runtime limit of {} seconds";
inline constexpr const char* kStdoutLimitExceeded = "MCP server exceeded stdout limit of {} bytes";
inline constexpr const char* kClosedStdout = "MCP server closed stdout";
inline constexpr const char* kInitializeFailed = "Failed to initialize '{}': {}";
inline constexpr const char* kInitializeTimedOut = "MCP server did not answer within {} seconds";
inline constexpr const char* kFinalizeFailed = "Failed to finalize MCP init for '{}': {}";

inline constexpr const char* kActorExited = "MCP stdio actor exited";
inline constexpr const char* kServerStopping = "MCP server is stopping";
inline constexpr const char* kCallAbandoned = "the caller stopped waiting";

inline constexpr int kMcpReplySeconds = 125;


// Ends the actor's blocking wait for a reply: a caller that stops waiting
// (a run's Stop, its own time-out) wakes it to drop that request, and a
// server's stop ends every wait, now and later.
class McpReadCancel {
 public:
  McpReadCancel();
  ~McpReadCancel();
  McpReadCancel(const McpReadCancel&) = delete;
  McpReadCancel& operator=(const McpReadCancel&) = delete;

  // Readable while a wake is pending; -1 when none could be made (waits
  // then end only with the server).
  int fd() const { return fd_; }
  void wake() const;
  void stop();
  bool stopping() const { return stopping_.load(); }
  // Takes the pending wakes; the waiter then looks at what changed.
  void drain() const;

 private:
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
};

// One request's reply as the caller waits for it: the actor settles it, or
// the caller abandons it and the actor then tells the server.
class McpPendingCall {
 public:
  void settle(McpReply reply);
  void abandon();
  bool abandoned() const;
  // The reply; nothing when abandoned or when `deadline` passed first.
  std::optional<McpReply> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<McpReply> reply_;
  bool abandoned_ = false;
};

class McpStdioState {
 public:
  McpStdioState(std::unique_ptr<McpCommandProcess> process, const McpSandboxProcessPolicy& limits);

  // Without a deadline it waits as long as the server takes, unless the read
  // cancel stops the server or `pending` is abandoned: the server is then
  // sent notifications/cancelled for the request and its reply is skipped.
  std::expected<nlohmann::json, std::string> request(
      const std::string& method, const nlohmann::json& params,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
      const McpPendingCall* pending = nullptr);
  std::expected<void, std::string> initialize(const McpServerRecord& server);

  void kill() { process_->kill_tree(); }
  std::shared_ptr<const ScopedFd> killer() const { return process_->killer(); }
  bool exited() { return process_->exited(); }
  pid_t pid() const { return process_->pid(); }
  const std::vector<tools::McpToolRecord>& tools() const { return tools_; }
  const std::shared_ptr<McpReadCancel>& read_cancel() const { return read_cancel_; }

 private:
  std::expected<void, std::string> check_runtime();
  std::expected<void, std::string> write_line(const std::string& line);

  std::optional<std::uint64_t> runtime_limit_secs_;
  std::uint64_t stdout_limit_bytes_;
  std::unique_ptr<McpCommandProcess> process_;
  std::vector<tools::McpToolRecord> tools_;
  std::optional<std::string> instructions_;
  std::chrono::steady_clock::time_point started_at_;
  detail::LineReader stdout_;
  std::shared_ptr<McpReadCancel> read_cancel_ = std::make_shared<McpReadCancel>();
  std::uint64_t next_id_ = 1;
  std::uint64_t stdout_bytes_ = 0;
};

struct McpActorCall {
  std::string method;
  nlohmann::json params;
  std::shared_ptr<McpPendingCall> reply;
};
struct McpActorShutdown {
  std::shared_ptr<std::promise<void>> ack;
};
using McpActorMessage = std::variant<McpActorCall, McpActorShutdown>;

// The queue between callers and the actor thread (capacity 64). Closed by
// the actor when it ends and by the last handle when it goes.
class McpActorQueue {
 public:
  static constexpr std::size_t kCapacity = 64;
  // False when closed.
  bool push(McpActorMessage message);
  // Nothing within `wait`: std::monostate; closed and empty: nullopt.
  std::optional<std::variant<std::monostate, McpActorMessage>> pop_for(std::chrono::milliseconds wait);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<McpActorMessage> items_;
  bool closed_ = false;
};

// The running table's entry of a stdio server.
struct McpStdioHandle {
  std::shared_ptr<McpActorQueue> queue;
  std::vector<tools::McpToolRecord> tools;
  std::shared_ptr<std::atomic<bool>> alive;
  // Shared with the actor's reads; the handle's end stops the server.
  std::shared_ptr<McpReadCancel> read_cancel;
  // Kills the server from the stopping thread, whatever its actor waits on.
  std::shared_ptr<const ScopedFd> killer;
  ~McpStdioHandle() {
    if (read_cancel) read_cancel->stop();
    if (queue) queue->close();
  }
};

// Starts the actor thread "mcp-stdio-{name}" over the initialized state.
std::expected<std::shared_ptr<McpStdioHandle>, std::string> start_mcp_stdio_actor(std::unique_ptr<McpStdioState> state,
                                                                                 const std::string& server_name);
// Ends the actor's wait on a reply and kills the server's whole process
// tree, then waits (up to 10 s) for its actor to have reaped it and marks
// it ended.
void shutdown_mcp_stdio_actor(McpStdioHandle& handle);

}  // namespace morvane::mcp
