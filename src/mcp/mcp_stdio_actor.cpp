/*
 * Runs the JSON-RPC exchange with a stdio server on one thread, so requests reach the server one
 * at a time. Callers push messages into a bounded queue; the actor pops each one, writes the
 * request, reads output lines until the reply with its id comes, and settles the pending call its
 * caller waits on. The handle and the state share the read cancel, through which another thread
 * can interrupt a blocked read. The handshake must come before the actor starts, because the
 * handle copies the discovered tools at that point.
 */
#include "mcp/mcp_stdio_actor.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "mcp/mcp_variables.hpp"
#include "utils/saturating.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"

namespace morvane::mcp {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Non-blocking, so that a drain with no wake pending returns at once instead of holding the actor.
McpReadCancel::McpReadCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

McpReadCancel::~McpReadCancel() {
  if (fd_ >= 0) ::close(fd_);
}

void McpReadCancel::wake() const {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void McpReadCancel::stop() {
  // The flag is set before the wake: a reader woken first would find nothing changed, take the
  // wake for an old one and go back to waiting.
  stopping_.store(true);
  wake();
}

void McpReadCancel::drain() const {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  // One read takes the eventfd's whole count and resets it to zero, so three wakes are cleared
  // together.
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void McpPendingCall::settle(McpReply reply) {
  {
    std::lock_guard lock(mutex_);
    // The first reply stands; a later one is dropped.
    if (reply_) return;
    reply_ = std::move(reply);
  }
  changed_.notify_all();
}

void McpPendingCall::abandon() {
  {
    std::lock_guard lock(mutex_);
    // This wakes only the caller's wait. An actor blocked in its read looks at the flag after a
    // wake of the read cancel.
    abandoned_ = true;
  }
  changed_.notify_all();
}

bool McpPendingCall::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

std::optional<McpReply> McpPendingCall::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return reply_.has_value() || abandoned_; });
  // Abandonment wins even over a reply that has already arrived. The reply is moved out, so it can
  // be taken once only.
  if (abandoned_ || !reply_) return std::nullopt;
  return std::move(*reply_);
}

// The runtime clock starts here, before the handshake. The process member is declared ahead of the
// reader, which needs its output descriptor.
McpStdioState::McpStdioState(std::unique_ptr<McpCommandProcess> process, const McpSandboxProcessPolicy& limits)
    : runtime_limit_secs_(limits.max_runtime_sec),
      stdout_limit_bytes_(limits.max_stdout_bytes),
      process_(std::move(process)),
      started_at_(Clock::now()),
      stdout_(process_->stdout_fd()) {}

std::expected<void, std::string> McpStdioState::check_runtime() {
  if (!runtime_limit_secs_) return {};
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_at_).count();
  // Whole seconds are compared: with a limit of 60, a server at 60.9 seconds counts as 60 and
  // passes, and at 61 it is killed.
  if (static_cast<std::uint64_t>(elapsed) <= *runtime_limit_secs_) return {};
  kill();
  return std::unexpected(fmt::format(fmt::runtime(kRuntimeLimitExceeded), *runtime_limit_secs_));
}

std::expected<void, std::string> McpStdioState::write_line(const std::string& line) {
  std::string bytes = line + "\n";
  std::string_view rest = bytes;
  const int fd = process_->stdin_fd();
  while (!rest.empty()) {
    const ssize_t wrote = fd < 0 ? -1 : ::write(fd, rest.data(), rest.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(fd < 0 ? EPIPE : errno));
    }
    // A pipe may take only part of the line: with 10 bytes to send and 4 written, the next round
    // sends the last 6.
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::expected<nlohmann::json, std::string> McpStdioState::request(const std::string& method,
                                                                  const nlohmann::json& params,
                                                                  std::optional<Clock::time_point> deadline,
                                                                  const McpPendingCall* pending) {
  // Both checks come before anything is written, so a call abandoned while still queued never
  // reaches the server.
  if (read_cancel_->stopping()) return std::unexpected(kServerStopping);
  if (pending != nullptr && pending->abandoned()) return std::unexpected(kCallAbandoned);
  if (auto within = check_runtime(); !within) return std::unexpected(std::move(within.error()));
  // Ids rise by one and are not reused, which lets a late reply to request 4 be told from the
  // reply to request 5.
  const std::uint64_t id = next_id_++;
  if (auto sent = write_line(mcp_request_line(id, method, params)); !sent) return std::unexpected(sent.error());
  while (true) {
    // A line is read no further than the rest of the allowance (plus one
    // byte to see it broken), so a server cannot make us hold a huge line.
    const std::uint64_t allowance = stdout_limit_bytes_ - std::min(stdout_limit_bytes_, stdout_bytes_);
    int error = 0;
    std::string line = stdout_.next(error, static_cast<std::size_t>(std::min<std::uint64_t>(allowance, 1ull << 40)) + 1,
                                     deadline, read_cancel_->fd());
    if (error == ECANCELED) {
      // Drained before the flags are read: a wake that arrives after the drain leaves the
      // descriptor readable, so the next read sees it.
      read_cancel_->drain();
      if (read_cancel_->stopping()) return std::unexpected(kServerStopping);
      if (pending == nullptr || !pending->abandoned()) continue;  // a wake meant for an earlier request
      // The server may stop its work; its late reply is skipped by id.
      (void)write_line(nlohmann::json{{"jsonrpc", "2.0"},
                                      {"method", "notifications/cancelled"},
                                      {"params", {{"reason", kCallAbandoned}, {"requestId", id}}}}
                           .dump());
      return std::unexpected(kCallAbandoned);
    }
    if (error == ETIMEDOUT)
      return std::unexpected(fmt::format(fmt::runtime(kInitializeTimedOut), kMcpReplySeconds));
    if (error != 0) return std::unexpected(system_error_text(error));
    if (line.empty()) return std::unexpected(kClosedStdout);
    // The count runs over the server's whole life, so skipped lines and earlier replies use up the
    // allowance too.
    stdout_bytes_ = saturating_add(stdout_bytes_, line.size());
    if (stdout_bytes_ > stdout_limit_bytes_) {
      kill();
      return std::unexpected(fmt::format(fmt::runtime(kStdoutLimitExceeded), stdout_limit_bytes_));
    }
    // A line that is not this request's reply yields nothing, and the loop reads on.
    if (auto reply = read_mcp_reply_line(line, id, method)) return std::move(*reply);
  }
}

std::expected<void, std::string> McpStdioState::initialize(const McpServerRecord& server) {
  // Computed anew for each request, so every tools/list call gets its own full wait rather than a
  // share of one.
  auto handshake_deadline = [] { return Clock::now() + std::chrono::seconds(kMcpReplySeconds); };
  auto init = request("initialize", mcp_initialize_params(), handshake_deadline());
  if (!init) return std::unexpected(fmt::format(fmt::runtime(kInitializeFailed), server.name, init.error()));
  auto finalized = check_runtime();
  // A notification carries no id and gets no reply, so it is only written and nothing is read
  // after it.
  if (finalized)
    finalized = write_line(nlohmann::json{
        {"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", nlohmann::json::object()}}
                               .dump());
  if (!finalized) return std::unexpected(fmt::format(fmt::runtime(kFinalizeFailed), server.name, finalized.error()));
  const std::string protocol = mcp_protocol_label(*init);
  instructions_ = mcp_instructions(*init);

  auto tools = discover_mcp_tools(
      [&](const nlohmann::json& params) { return request("tools/list", params, handshake_deadline()); }, server.name,
      instructions_, protocol);
  if (!tools) return std::unexpected(std::move(tools.error()));
  tools_ = std::move(*tools);
  return {};
}

bool McpActorQueue::push(McpActorMessage message) {
  std::unique_lock lock(mutex_);
  // A full queue blocks the caller until the actor takes a message or the queue closes.
  not_full_.wait(lock, [&] { return closed_ || items_.size() < kCapacity; });
  if (closed_) return false;
  items_.push_back(std::move(message));
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

std::optional<std::variant<std::monostate, McpActorMessage>> McpActorQueue::pop_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!not_empty_.wait_for(lock, wait, [&] { return closed_ || !items_.empty(); }))
    return std::variant<std::monostate, McpActorMessage>{};
  // Closing does not discard messages: those left are still handed out, and the end is reported
  // only once the queue is empty. The actor's final clean-up relies on this.
  if (items_.empty()) return std::nullopt;
  McpActorMessage message = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return std::variant<std::monostate, McpActorMessage>{std::move(message)};
}

void McpActorQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

namespace {

void run_actor(std::unique_ptr<McpStdioState> state, std::shared_ptr<McpActorQueue> queue,
               std::shared_ptr<std::atomic<bool>> alive) {
  while (true) {
    // The short wait lets an idle actor notice within about 250 ms that its server has exited.
    auto next = queue->pop_for(std::chrono::milliseconds(250));
    if (!next) break;
    if (std::holds_alternative<std::monostate>(*next)) {
      if (state->exited()) break;
      continue;
    }
    auto& message = std::get<McpActorMessage>(*next);
    if (auto* stop = std::get_if<McpActorShutdown>(&message)) {
      state->kill();
      stop->ack->set_value();
      break;
    }
    auto& call = std::get<McpActorCall>(message);
    McpReply reply = [&]() -> McpReply {
      // An exception leaving the thread's function would terminate the whole program, so it
      // becomes this call's error reply.
      try {
        return state->request(call.method, call.params, std::nullopt, call.reply.get());
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    }();
    // An error alone does not end the actor: after an abandoned call, for example, a live server
    // goes on to the next one. It ends only when the process is gone or being stopped.
    const bool ended = !reply && (state->exited() || state->read_cancel()->stopping());
    call.reply->settle(std::move(reply));
    if (ended) break;
  }
  state->kill();
  alive->store(false);
  // Closed before the leftovers are taken, so no message can slip in after the last pop and leave
  // its caller waiting. Callers blocked on a full queue are released and told it is closed.
  queue->close();
  // Callers still queued are told at once.
  while (auto left = queue->pop_for(std::chrono::milliseconds(0))) {
    if (std::holds_alternative<std::monostate>(*left)) break;
    auto& message = std::get<McpActorMessage>(*left);
    if (auto* call = std::get_if<McpActorCall>(&message)) call->reply->settle(std::unexpected(kActorExited));
    if (auto* stop = std::get_if<McpActorShutdown>(&message)) stop->ack->set_value();
  }
}

}  // namespace

std::expected<std::shared_ptr<McpStdioHandle>, std::string> start_mcp_stdio_actor(std::unique_ptr<McpStdioState> state,
                                                                                 const std::string& server_name) {
  auto handle = std::make_shared<McpStdioHandle>();
  handle->queue = std::make_shared<McpActorQueue>();
  // The tools, read cancel and killer are taken now, because the state moves into the thread
  // below.
  handle->tools = state->tools();
  handle->alive = std::make_shared<std::atomic<bool>>(true);
  handle->read_cancel = state->read_cancel();
  handle->killer = state->killer();
  try {
    std::thread thread(run_actor, std::move(state), handle->queue, handle->alive);
    // Thread names are at most 15 bytes.
    (void)::pthread_setname_np(thread.native_handle(), fmt::format("mcp-stdio-{}", server_name).substr(0, 15).c_str());
    thread.detach();
  } catch (const std::system_error&) {
    return std::unexpected("failed to spawn MCP stdio actor");
  }
  return handle;
}

void shutdown_mcp_stdio_actor(McpStdioHandle& handle) {
  if (handle.read_cancel) handle.read_cancel->stop();
  // A call in flight holds the actor in its read: the kill ends the read
  // (the output closes), so the actor comes to the shutdown at once.
  if (handle.killer) McpCommandProcess::kill_through(*handle.killer);
  // Shared with the message, so an actor that answers after the wait has run out still has a live
  // promise to set.
  auto ack = std::make_shared<std::promise<void>>();
  auto acknowledged = ack->get_future();
  // A refused push means the actor has already closed the queue, so there is no acknowledgement to
  // wait for.
  if (handle.queue->push(McpActorShutdown{ack})) (void)acknowledged.wait_for(std::chrono::seconds(10));
  handle.alive->store(false);
}

}  // namespace morvane::mcp
