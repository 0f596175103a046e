#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "model/transport/model_http.hpp"
#include "model/transport/sse_reader.hpp"
#include "net/http_engine.hpp"
#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/shared_text.hpp"

namespace morvane::model {

// The provider stream parser: takes each event in stream order.
using SseEventHandler = std::function<std::expected<void, std::string>(SseEvent)>;

// The request as it goes out: POST, "content-type: application/json", the
// compact body, "accept: text/event-stream" when streaming, then the
// caller's headers in order.
net::HttpRequest build_model_request(const ModelHttpClient& client, const ModelHttpRequest& request, bool streaming);

// Gives `request` the written text when there is one (the caller holds it
// until the call returns), else a copy of `body`.
void set_model_request_body(ModelHttpRequest& request, const nlohmann::json& body, std::string_view body_text);
// The same with a text shared with the caller, which no attempt copies.
void set_model_request_body(ModelHttpRequest& request, const nlohmann::json& body, const SharedText& body_text);

// The same with "stream": true added: written into the text where the writer
// would place it, so the body is neither copied nor written again.
void set_streamed_request_body(ModelHttpRequest& request, const nlohmann::json& body, std::string_view body_text);

// Posts with at most three attempts (after a failure to connect, or after
// 408, 425, 429, 502, 503 or 504) and returns the status and whole body of
// the answer that ended the call, whatever its status. The calling thread
// (never an io thread) drives the transfer.
std::expected<ModelHttpResponse, std::string> run_model_request_blocking(const ModelHttpClient& client,
                                                                        const ModelHttpRequest& request,
                                                                        const async::CancellationToken& cancel);

// The same, reading a 2xx answer as server-sent events handed to `on_event`
// as they arrive, from a thread of the call's own while the caller waits;
// returns the status. Any other final status is an error. Some compatible
// servers ignore "stream" and answer with one JSON body: with `plain_body`
// given, such an answer's whole body lands there instead.
std::expected<std::uint16_t, std::string> run_model_stream_blocking(const ModelHttpClient& client,
                                                                   const ModelHttpRequest& request,
                                                                   const async::CancellationToken& cancel,
                                                                   SseEventHandler on_event,
                                                                   std::string* plain_body = nullptr);

// Whether an answer's Content-Type names JSON (a plain reply, not a stream).
bool is_json_answer(const net::HttpHeaders& headers);

// Reads a whole body of at most 16 MiB, as UTF-8 text, from an exchange
// started with `start_blocking`.
std::expected<std::string, std::string> read_model_response_body(net::HttpExchange& exchange,
                                                                 const async::CancellationToken& cancel);

}  // namespace morvane::model
