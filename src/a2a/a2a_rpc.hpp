#pragma once

// One JSON-RPC 2.0 call to a remote agent's selected interface: the POST,
// its status and body, and the envelope. Every text here is matched by the
// run-control decision's retry rules, so their wording is fixed. All calls
// block; never call them from an io thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "a2a/a2a_records.hpp"
#include "a2a/a2a_runtime.hpp"
#include "a2a/a2a_task_model.hpp"
#include "a2a/jsonrpc_error.hpp"
#include "net/http_types.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::a2a {

inline constexpr const char* kRpcCancelled = "operation.cancelled: A2A {} cancelled";
inline constexpr const char* kRpcTransportFailed = "A2A {} transport failed: {}";
inline constexpr const char* kRpcAuthFailed = "A2A {} authentication failed with HTTP {}";
inline constexpr const char* kRpcHttpStatus = "A2A {} returned HTTP {}";
inline constexpr const char* kRpcNotJson = "A2A {} response was not valid JSON: {}";
inline constexpr const char* kRpcNotEnvelope = "A2A {} response is not a JSON-RPC 2.0 envelope";
inline constexpr const char* kRpcError = "A2A {} JSON-RPC error {}: {}";
inline constexpr const char* kRpcErrorDefault = "Remote agent returned an error";
inline constexpr const char* kRpcNoResult = "A2A {} response did not include result";
inline constexpr const char* kPermitCancelled = "operation.cancelled: network operation cancelled";
inline constexpr const char* kReplyTooLarge = "the reply is larger than 16 MiB";


// A POST of the JSON-RPC body to the agent's endpoint: its configured
// headers, then "A2A-Version", `accept`, "Content-Type" (and "Cache-Control"
// for a stream) and a fresh traceparent, timed by the agent's timeoutSeconds.
std::expected<net::HttpRequest, std::string> a2a_rpc_request(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                             std::string_view method, nlohmann::json params,
                                                             bool stream);

// The exchange: a permit and the reply head race the token; the body does not.
std::expected<nlohmann::json, std::string> a2a_post(net::HttpRequest request, std::string_view method,
                                                    const async::CancellationToken& cancel);

// The "result" of the call, or its error text.
std::expected<nlohmann::json, std::string> a2a_rpc(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                   std::string_view method, nlohmann::json params,
                                                   const async::CancellationToken& cancel);

std::expected<A2aTaskSnapshot, std::string> a2a_get_task(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                         const std::string& task_id,
                                                         const async::CancellationToken& cancel);
std::expected<nlohmann::json, std::string> a2a_get_task_result(
    const A2aRuntime& runtime, const A2aAgentRecord& agent, const std::string& task_id,
    const async::CancellationToken& cancel = async::CancellationToken());

// Ends this process's wait on the task, then asks the agent to cancel it.
std::expected<nlohmann::json, std::string> a2a_cancel_task(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                           const std::string& task_id);

}  // namespace morvane::a2a
