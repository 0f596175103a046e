/*
 * Sends a prepared body to Google Gemini and returns the reply as JSON, whole or assembled from a
 * stream. An endpoint of another provider is refused before a request is built. The public
 * functions wrap the inner ones with a KeyRedaction that covers both the log lines and the result.
 * In a stream, events update a GeminiStreamState, which has to be finished before the closing Done
 * delta goes out and the reply is put together. Streamed replies are also test-decoded with
 * gemini_response before they are returned.
 */
#include "model/detail/clients/gemini_client.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "model/codecs/gemini_codec.hpp"
#include "model/detail/endpoint/model_endpoint_urls.hpp"
#include "model/stream/gemini_stream.hpp"
#include "model/transport/key_redaction.hpp"
#include "model/detail/transport/model_retry.hpp"
#include "model/detail/transport/model_transport.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::model {

namespace {

constexpr std::string_view gemini_log_target = "gemini";
constexpr std::string_view request_label = "Google Gemini";
constexpr std::size_t gemini_log_text_limit = 1500;

// The error names the endpoint's own provider, not Gemini, so the text shows which client should
// have been used.
std::expected<void, std::string> check_provider(const ProviderEndpoint& endpoint) {
  if (endpoint.provider != EndpointProvider::Gemini) {
    return std::unexpected(
        fmt::format("{} requests must use their matching client.", provider_label(endpoint.provider)));
  }
  return {};
}

// Shared by the plain and the streaming call with the same body handling. What sets the two apart
// is the URL passed in, not a member of the body.
ModelHttpRequest gemini_http_request(const ProviderEndpoint& endpoint, std::string url, const nlohmann::json& body,
                                     std::string_view body_text) {
  ModelHttpRequest request{
      .label = std::string(request_label),
      .url = std::move(url),
      .headers = net::HttpHeaders{{"x-goog-api-key", endpoint.api_key}},
      .body = {},
      .body_text = {},
      .body_view = {},
  };
  set_model_request_body(request, body, body_text);
  return request;
}

// Gives 0 for a missing member or one that is not an array, so the summary can be written for a
// body of unexpected shape.
std::size_t list_length(const nlohmann::json& body, std::string_view key) {
  const auto* value = json_member(body, key);
  return value != nullptr && value->is_array() ? value->size() : 0;
}

// Looks for error.message first, then for a "message" at the top level, and falls back to a fixed
// text. An "error" without a text message therefore does not end the search.
std::string error_detail(const nlohmann::json& response) {
  if (const auto* error = json_member(response, "error")) {
    if (const auto* message = json_text_member(*error, "message")) return *message;
  }
  if (const auto* message = json_text_member(response, "message")) return *message;
  return "Unknown Gemini provider error";
}

// Returns std::unexpected itself, so a failing step can return it directly from a function whose
// success type is JSON.
std::unexpected<std::string> stream_failure(std::string_view error) {
  return std::unexpected(streaming_failure("Google Gemini", error));
}

}  // namespace

std::string gemini_log_excerpt(std::string_view text) { return trimmed_excerpt(text, gemini_log_text_limit, "..."); }

// Holds sizes and presence flags only, no prompt text. The keys are matched exactly as spelled
// here, "system_instruction" with an underscore and "generationConfig" in camel case, so they must
// follow any change to the body's keys.
std::string gemini_request_summary(const nlohmann::json& body) {
  return fmt::format("contents={} tools={} system={} generation_config={}", list_length(body, "contents"),
                     list_length(body, "tools"), json_member(body, "system_instruction") != nullptr,
                     json_member(body, "generationConfig") != nullptr);
}

// Logs the counts as the provider gives them and adds nothing up. The cached count is part of the
// prompt count, so a prompt of 500 with 200 cached is written as total_input_tokens=500 and
// cached_input_tokens=200, not 700.
void gemini_usage_metadata(const nlohmann::json& response, std::string_view model, const KeyRedaction& redact) {
  const auto* metadata = json_member(response, "usageMetadata");
  if (metadata == nullptr) return;
  const auto prompt = json_count_member(*metadata, "promptTokenCount");
  const auto cached = json_count_member(*metadata, "cachedContentTokenCount");
  const auto candidates = json_count_member(*metadata, "candidatesTokenCount");
  const auto thoughts = json_count_member(*metadata, "thoughtsTokenCount");
  const auto total = json_count_member(*metadata, "totalTokenCount");
  // Metadata without a single usable count writes no line. If at least one is there, the others
  // are shown as 0, so a 0 in the line can also mean that the count was absent.
  if (!prompt && !cached && !candidates && !thoughts && !total) return;
  const auto* response_id = json_text_member(response, "responseId");
  redact.log(gemini_log_target,
             fmt::format("response usage id={} model={} input_tokens={} cache_read_input_tokens={} "
                         "cached_input_tokens={} total_input_tokens={} itpm_input_tokens={} output_tokens={} "
                         "reasoning_tokens={} total_tokens={}",
                         response_id != nullptr ? std::string_view(*response_id) : std::string_view("unknown"), model,
                         prompt.value_or(0), cached.value_or(0), cached.value_or(0), prompt.value_or(0),
                         prompt.value_or(0), candidates.value_or(0), thoughts.value_or(0), total.value_or(0)));
}

namespace {

std::expected<nlohmann::json, std::string> generate_content_unredacted(
    const ModelHttpClient& client, const ProviderEndpoint& endpoint, const nlohmann::json& body,
    std::string_view body_text, const async::CancellationToken& cancel, const KeyRedaction& redact) {
  if (auto checked = check_provider(endpoint); !checked) return std::unexpected(checked.error());
  // The url is copied into the request, not moved, because the failure lines below still print it.
  auto url = model_endpoint_url(endpoint);
  const auto summary = gemini_request_summary(body);
  const auto request = gemini_http_request(endpoint, url, body, body_text);

  auto answer = run_model_request_blocking(client, request, cancel);
  if (!answer) return std::unexpected(answer.error());

  // Parsing comes before the status check so that error_detail can read the reason from a failed
  // reply.
  auto response = morvane::json::parse_json_text(answer->body);
  if (!response) {
    redact.log(gemini_log_target,
               fmt::format("Gemini invalid JSON status={} url={} model={} summary={} body={}", answer->status, url,
                           endpoint.model, summary, gemini_log_excerpt(answer->body)));
    // For a body that is not JSON, a status outside 200 to 299 decides the error and the raw body
    // serves as its detail. Only with a success status is the parse error itself returned.
    if (answer->status < 200 || answer->status > 299)
      return std::unexpected(failed_status_error("Google Gemini", answer->status, answer->body));
    return std::unexpected(fmt::format("Google Gemini response was invalid JSON: {}", response.error()));
  }
  if (answer->status < 200 || answer->status > 299) {
    const auto detail = error_detail(*response);
    redact.log(gemini_log_target,
               fmt::format("Gemini error status={} url={} model={} summary={} detail={} body={}", answer->status, url,
                           endpoint.model, summary, detail, gemini_log_excerpt(answer->body)));
    return std::unexpected(failed_status_error("Google Gemini", answer->status, detail));
  }
  // Reached only with a success status and valid JSON, so failed requests leave no usage line.
  gemini_usage_metadata(*response, endpoint.model, redact);
  redact.log(gemini_log_target,
             fmt::format("Gemini response status={} model={} summary={}", answer->status, endpoint.model, summary));
  return std::move(*response);
}

std::expected<nlohmann::json, std::string> stream_generate_content_unredacted(
    const ModelHttpClient& client, const ProviderEndpoint& endpoint, const nlohmann::json& body,
    std::string_view body_text, const async::CancellationToken& cancel, TurnStreamSink& sink,
    const KeyRedaction& redact) {
  if (auto checked = check_provider(endpoint); !checked) return std::unexpected(checked.error());
  const auto request = gemini_http_request(endpoint, gemini_stream_url(endpoint), body, body_text);
  // Keeps what the events bring until the reply is assembled. It is built on sink and captured by
  // reference in the callback below, so it has to live through the whole blocking call.
  GeminiStreamState state(sink);

  std::string plain;
  auto streamed = run_model_stream_blocking(
      client, request, cancel, [&state](SseEvent event) { return parse_gemini_stream_chunk(state, std::move(event)); },
      &plain);
  if (!streamed) return stream_failure(streamed.error());
  // Text in plain is handled as a complete JSON reply, and this branch returns without using the
  // stream state.
  if (!plain.empty()) {
    auto whole = morvane::json::parse_json_text(plain);
    if (!whole) return stream_failure(whole.error());
    // The decoding serves as a check: its result is dropped and the JSON is what gets returned. A
    // reply that gemini_response rejects thus fails here as a stream failure, before its usage is
    // logged.
    if (auto decoded = gemini_response(*whole); !decoded) return stream_failure(decoded.error());
    gemini_usage_metadata(*whole, endpoint.model, redact);
    return std::move(*whole);
  }
  // Finishing comes before Done, so a stream that cannot be finished returns its error without a
  // Done delta.
  if (auto finished = finish_gemini_stream(state); !finished) return stream_failure(finished.error());
  // Done marks the end of the deltas, not the success of the call. The decode check below can
  // still fail, so a caller has to go by the returned result.
  if (auto done = next_delta_sequence(sink, ModelStreamDelta{ModelStreamDelta::Done{}}); !done) {
    return stream_failure(done.error());
  }

  // The assembled reply passes the same check and usage logging as a whole one, so callers get
  // JSON that gemini_response accepts from either branch.
  auto response = gemini_streamed_reply(state);
  if (auto decoded = gemini_response(response); !decoded) return stream_failure(decoded.error());
  gemini_usage_metadata(response, endpoint.model, redact);
  return response;
}

}  // namespace

std::expected<nlohmann::json, std::string> gemini_generate_content_request(const ModelHttpClient& client,
                                                                           const ProviderEndpoint& endpoint,
                                                                           const nlohmann::json& body,
                                                                           const async::CancellationToken& cancel,
                                                                           std::string_view body_text) {
  // Lives until the inner result has been redacted. The inner function gets it by reference for
  // its log lines, and the same object then cleans the value or error that is returned.
  const KeyRedaction redact(endpoint.api_key);
  return redact(generate_content_unredacted(client, endpoint, body, body_text, cancel, redact));
}

std::expected<nlohmann::json, std::string> gemini_stream_generate_content(
    const ModelHttpClient& client, const ProviderEndpoint& endpoint, const nlohmann::json& body,
    const async::CancellationToken& cancel, TurnStreamSink& sink, std::string_view body_text) {
  const KeyRedaction redact(endpoint.api_key);
  return redact(stream_generate_content_unredacted(client, endpoint, body, body_text, cancel, sink, redact));
}

}  // namespace morvane::model
