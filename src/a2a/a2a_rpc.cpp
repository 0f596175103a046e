/*
 * Sends JSON-RPC 2.0 calls to a remote agent over HTTP and returns either the result or an error
 * text that names the method. a2a_rpc_request finds the endpoint and builds the request, a2a_post
 * runs it under a network permit and parses the reply, and a2a_rpc joins the two and checks the
 * envelope. The task calls are thin layers over a2a_rpc. Nothing is kept here between calls;
 * discovery and task cancellation belong to the runtime passed in.
 */
#include "a2a/a2a_rpc.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "a2a/agent_card.hpp"
#include "net/http_engine.hpp"
#include "net/network_runtime.hpp"
#include "utils/async/io_thread.hpp"
#include "utils/ids.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::a2a {

// `stream` changes only the media type asked for and the Cache-Control header; the body is the
// same either way.
std::expected<net::HttpRequest, std::string> a2a_rpc_request(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                             std::string_view method, nlohmann::json params,
                                                             bool stream) {
  // Discovery comes first because it gives the endpoint the request is built on; if it fails,
  // nothing is sent.
  auto endpoint = runtime.discover_agent(agent);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto built = a2a_request(agent, std::move(*endpoint), stream ? "text/event-stream" : "application/json");
  if (!built) return std::unexpected(std::move(built.error()));
  net::HttpRequest& request = *built;
  request.method = "POST";
  request.headers.push_back({"Content-Type", "application/json"});
  if (stream) request.headers.push_back({"Cache-Control", "no-cache"});
  request.headers.push_back({"traceparent", traceparent_value()});
  // Written as text, members in the order a dumped object has them: only
  // the params need the serializer.
  const std::string params_text = params.dump();
  std::string& body = request.body;
  // The fixed text takes 45 bytes and the quotes around the method 2, which leaves 49 of the 96
  // for the id. A longer id costs only a reallocation.
  body.reserve(params_text.size() + method.size() + 96);
  body.append(R"({"id":")").append(new_prefixed_id("rpc")).append(R"(","jsonrpc":"2.0","method":)");
  // The method goes through the serializer to be quoted and escaped, while the params are JSON
  // text already. A "GetTask" call for task "t1" ends in "method":"GetTask","params":{"id":"t1"}}.
  body.append(nlohmann::json(method).dump()).append(R"(,"params":)").append(params_text).append(1, '}');
  return built;
}

// Gives back any JSON value from a 2xx reply; whether it is a JSON-RPC envelope is for the caller
// to check.
std::expected<nlohmann::json, std::string> a2a_post(net::HttpRequest request, std::string_view method,
                                                    const async::CancellationToken& cancel) {
  // The waits below block the calling thread, which the I/O thread must not do.
  async::assert_not_io_thread("a2a_post");
  // A call cancelled beforehand does not queue for a permit. Without a permit, nothing is sent.
  auto permit = cancel.is_cancelled() ? std::nullopt : net::network_semaphore().acquire(cancel);
  if (!permit) return std::unexpected(std::string(kPermitCancelled));
  // The permit moves into the exchange, so this function no longer holds it.
  auto exchange = net::HttpEngine::shared().start_blocking(std::move(request), std::move(*permit));
  if (!exchange) return std::unexpected(fmt::format(fmt::runtime(kRpcTransportFailed), method, exchange.error().message));
  auto head = (*exchange)->wait_head(cancel);
  if (!head) {
    // Cancellation gets its own text, so that a stopped call does not read as a network failure.
    if (head.error().kind == net::HttpErrorKind::cancelled)
      return std::unexpected(fmt::format(fmt::runtime(kRpcCancelled), method));
    return std::unexpected(fmt::format(fmt::runtime(kRpcTransportFailed), method, head.error().message));
  }
  // Tested before the general range, which would otherwise report a refused login as just another
  // status.
  if (head->status == 401 || head->status == 403)
    return std::unexpected(fmt::format(fmt::runtime(kRpcAuthFailed), method, head->status));
  // Anything outside 200 to 299 fails, so a 302 that arrives here is an error too.
  if (head->status < 200 || head->status > 299)
    return std::unexpected(fmt::format(fmt::runtime(kRpcHttpStatus), method, head->status));
  std::string body;
  for (;;) {
    auto chunk = (*exchange)->wait_chunk();
    if (!chunk) return std::unexpected(fmt::format(fmt::runtime(kRpcNotJson), method, chunk.error().message));
    // A success without a chunk marks the end of the body.
    if (!*chunk) break;
    // A reply is held whole before it is parsed: a peer must not make it unbounded.
    if ((*chunk)->size() > kReplyByteLimit - body.size())
      return std::unexpected(fmt::format(fmt::runtime(kRpcNotJson), method, kReplyTooLarge));
    // Reached only when the chunk fits, so body.size() never passes the limit and the unsigned
    // subtraction above cannot wrap. With a limit of 10 and 7 bytes held, a chunk of 3 is added
    // and one of 4 is refused.
    body += **chunk;
  }
  auto parsed = json::parse_json_text(body);
  if (!parsed) return std::unexpected(fmt::format(fmt::runtime(kRpcNotJson), method, parsed.error()));
  return std::move(*parsed);
}

std::expected<nlohmann::json, std::string> a2a_rpc(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                   std::string_view method, nlohmann::json params,
                                                   const async::CancellationToken& cancel) {
  auto request = a2a_rpc_request(runtime, agent, method, std::move(params), false);
  if (!request) return std::unexpected(std::move(request.error()));
  auto reply = a2a_post(std::move(*request), method, cancel);
  if (!reply) return reply;
  auto version = reply->is_object() ? reply->find("jsonrpc") : reply->end();
  // The order of the tests matters: get<std::string>() throws on a value of another type, so
  // is_string() must come before it.
  if (!reply->is_object() || version == reply->end() || !version->is_string() || version->get<std::string>() != "2.0")
    return std::unexpected(fmt::format(fmt::runtime(kRpcNotEnvelope), method));
  // The presence of the member decides, and it is looked at before "result": a reply with both is
  // a failure.
  if (auto error = reply->find("error"); error != reply->end()) {
    auto message = error->is_object() ? error->find("message") : error->end();
    // An error that is no object, or whose message is missing or not a string, such as
    // {"message":5}, gets the default text.
    const std::string text =
        error->is_object() && message != error->end() && message->is_string() ? message->get<std::string>()
                                                                                : std::string(kRpcErrorDefault);
    return std::unexpected(fmt::format(fmt::runtime(kRpcError), method, jsonrpc_error_code(*error), text));
  }
  // Only a missing member fails; a "result" of null is handed on as a null value.
  auto result = reply->find("result");
  if (result == reply->end()) return std::unexpected(fmt::format(fmt::runtime(kRpcNoResult), method));
  return std::move(*result);
}

std::expected<A2aTaskSnapshot, std::string> a2a_get_task(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                         const std::string& task_id,
                                                         const async::CancellationToken& cancel) {
  auto result = a2a_get_task_result(runtime, agent, task_id, cancel);
  if (!result) return std::unexpected(std::move(result.error()));
  // The error can therefore come from the call or from a result that does not parse as a task.
  return parse_a2a_task(std::move(*result));
}

std::expected<nlohmann::json, std::string> a2a_get_task_result(const A2aRuntime& runtime,
                                                               const A2aAgentRecord& agent,
                                                               const std::string& task_id,
                                                               const async::CancellationToken& cancel) {
  // The nested braces make a JSON object with the one member "id", not an array.
  return a2a_rpc(runtime, agent, "GetTask", {{"id", task_id}}, cancel);
}

std::expected<nlohmann::json, std::string> a2a_cancel_task(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                           const std::string& task_id) {
  // Fired before the request, so it happens even when the agent refuses the cancellation or cannot
  // be reached.
  runtime.fire_task_cancellation(task_id);
  // A fresh token that nothing else holds: no cancellation from elsewhere can stop the request
  // that carries this one.
  return a2a_rpc(runtime, agent, "CancelTask", {{"id", task_id}}, async::CancellationToken());
}

}  // namespace morvane::a2a
