/*
 * Follows a remote task over an event stream until a snapshot is final. The request first needs an
 * agent that advertises streaming and a network permit, and the response must have a 2xx status
 * and an event-stream content type before its body is read. Body chunks then pass through the
 * reader, which cuts events, the parser, which checks them, and the progress hook. A stream that
 * ends without a final snapshot gives an empty result, not an error.
 */
#include "a2a/task_stream.hpp"

#include <fmt/format.h>

#include "a2a/a2a_rpc.hpp"
#include "net/http_engine.hpp"
#include "net/network_runtime.hpp"
#include "utils/async/io_thread.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::a2a {

namespace {

// A missing header, or one with control or non-ASCII characters, gives an empty string, which then
// fails the caller's content type check.
std::string content_type_of(const net::HttpHeaders& headers) {
  auto value = net::find_header(headers, "content-type");
  if (!value) return {};
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  return ascii_lower(*value);
}

}  // namespace

std::expected<std::optional<A2aTaskSnapshot>, std::string> consume_task_stream(const A2aStreamEvent& event,
                                                                               const A2aRuntime::ProgressHook& hook) {
  // Other kinds carry no parsed snapshot, so the hook is not told of them and reading goes on.
  if (event.kind != A2aStreamEvent::Kind::Task && event.kind != A2aStreamEvent::Kind::StatusUpdate)
    return std::nullopt;
  // The hook runs before the test for a final state, so it sees the final snapshot too; an error
  // from it ends the stream.
  if (hook)
    if (auto told = hook(event.snapshot); !told) return std::unexpected(std::move(told.error()));
  if (snapshot_is_final(event.snapshot)) return event.snapshot;
  return std::nullopt;
}

std::expected<std::optional<A2aTaskSnapshot>, std::string> subscribe_to_task(const A2aRuntime& runtime,
                                                                             const A2aAgentRecord& agent,
                                                                             const std::string& task_id,
                                                                             const A2aRuntime::ProgressHook& hook,
                                                                             const async::CancellationToken& cancel) {
  // The waits for the permit, the head and each chunk all block the calling thread.
  async::assert_not_io_thread("subscribe_to_task");
  if (!runtime.advertises_streaming(agent)) return std::unexpected(fmt::format(fmt::runtime(kNoStreaming), agent.name));
  auto request = a2a_rpc_request(runtime, agent, "SubscribeToTask", {{"id", task_id}}, true);
  if (!request) return std::unexpected(std::move(request.error()));
  // A token that has already fired skips the semaphore, and both cases end in the same text below.
  auto permit = cancel.is_cancelled() ? std::nullopt : net::network_semaphore().acquire(cancel);
  if (!permit) return std::unexpected(std::string(kPermitCancelled));
  auto exchange = net::HttpEngine::shared().start(std::move(*request), std::move(*permit));
  if (!exchange) return std::unexpected(fmt::format(fmt::runtime(kStreamTransportFailed), exchange.error().message));
  auto head = (*exchange)->wait_head();
  if (!head) return std::unexpected(fmt::format(fmt::runtime(kStreamTransportFailed), head.error().message));
  // Tested before the general range check, which would otherwise report these two as plain HTTP
  // failures.
  if (head->status == 401 || head->status == 403)
    return std::unexpected(fmt::format(fmt::runtime(kStreamAuthFailed), head->status));
  if (head->status < 200 || head->status > 299)
    return std::unexpected(fmt::format(fmt::runtime(kStreamHttpStatus), head->status));
  // A prefix test on the lower-cased value, so "Text/Event-Stream; charset=utf-8" passes.
  if (const std::string type = content_type_of(head->headers); !type.starts_with("text/event-stream"))
    return std::unexpected(fmt::format(fmt::runtime(kStreamContentType), type));

  A2aStreamReader reader;
  // Yields an error, a final snapshot, or none, which means keep reading.
  auto dispatch = [&](const std::vector<std::string>& lines) -> std::expected<std::optional<A2aTaskSnapshot>, std::string> {
    auto event = parse_subscribe_event(lines);
    if (!event) return std::unexpected(std::move(event.error()));
    if (!*event) return std::nullopt;
    return consume_task_stream(**event, hook);
  };
  for (;;) {
    auto chunk = (*exchange)->wait_chunk(cancel);
    if (!chunk) {
      // Cancellation gets its own "operation.cancelled:" text, so that callers can tell it from a
      // failed read.
      if (chunk.error().kind == net::HttpErrorKind::cancelled) return std::unexpected(std::string(kStreamCancelled));
      return std::unexpected(fmt::format(fmt::runtime(kStreamReadFailed), chunk.error().message));
    }
    if (!*chunk) break;
    auto events = reader.push_chunk(**chunk);
    if (!events) return std::unexpected(std::move(events.error()));
    // One chunk can close several events. They are handled in arrival order, and the first error
    // or final snapshot returns and leaves the rest unread.
    for (const auto& lines : *events) {
      auto outcome = dispatch(lines);
      if (!outcome || *outcome) return outcome;
    }
  }
  // The body may end without the blank line that closes an event, so the event still open gets its
  // turn here.
  if (auto last = reader.finish()) return dispatch(*last);
  return std::nullopt;
}

}  // namespace morvane::a2a
