/*
 * Sends a prepared body to the Anthropic Messages endpoint, either as one blocking request or as
 * an event stream, and returns the reply as JSON. The two public functions build a KeyRedaction
 * from the endpoint's key, pass it down for the log lines and apply it to the result as well. The
 * inner functions log the request's shape, send it, and turn transport, parse and status failures
 * into labelled error texts. A stream feeds its events into an AnthropicStreamState, from which a
 * reply is assembled afterwards, so both ways end in the same usage line.
 */
#include "model/detail/clients/anthropic_client.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "model/codecs/anthropic_codec.hpp"
#include "model/detail/endpoint/model_endpoint_urls.hpp"
#include "model/stream/anthropic_stream.hpp"
#include "model/transport/key_redaction.hpp"
#include "model/detail/transport/model_retry.hpp"
#include "model/detail/transport/model_transport.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/log.hpp"
#include "utils/saturating.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::model {

namespace {

constexpr std::string_view log_target = "anthropic";
constexpr std::string_view label = "Anthropic";
constexpr std::size_t log_text_limit = 1500;

// Used for log lines only, which is why a body without a text "model" gives a placeholder here and
// no error.
std::string model_text(const nlohmann::json& body) {
  const std::string* model = json_text_member(body, "model");
  return model != nullptr ? *model : std::string("unknown");
}

// A missing member and one that is not an array both count as 0, so in the log they look the same
// as an empty array.
std::size_t array_size(const nlohmann::json& body, std::string_view key) {
  const nlohmann::json* member = json_member(body, key);
  return member != nullptr && member->is_array() ? member->size() : 0;
}

// Leaves the three body fields empty. The caller must fill them before sending, with
// set_model_request_body for a plain request or set_streamed_request_body for a stream.
ModelHttpRequest messages_request(const ProviderEndpoint& endpoint, std::string url) {
  return ModelHttpRequest{
      .label = std::string(label),
      .url = std::move(url),
      .headers = {{"x-api-key", endpoint.api_key},
                  {"anthropic-version", endpoint.api_version.value_or(std::string(anthropic_default_api_version))}},
      .body = {},
      .body_text = {},
      .body_view = {},
  };
}

// Accepts a null object so that an optional nested object, such as "cache_creation", can be passed
// straight from json_member without a check of its own.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json* object, std::string_view key) {
  return object != nullptr ? json_count_member(*object, key) : std::nullopt;
}

}  // namespace

std::string anthropic_body_summary(std::string_view text) {
  return trimmed_excerpt(text, log_text_limit, "…");
}

std::string anthropic_request_shape_summary(const nlohmann::json& body) {
  AnthropicShapeCounters counters;
  anthropic_request_shape_walk(body, counters);
  // Four base64 characters carry three bytes, so the estimate is chars * 3 / 4, rounded up. With
  // 10 characters, tripled is 30, 30 / 4 is 7 and the remainder adds 1, giving 8. A count whose
  // triple would not fit is held at the maximum instead of wrapping round to a small number.
  const auto tripled = counters.typed_media_base64_chars > std::numeric_limits<std::uint64_t>::max() / 3
                           ? std::numeric_limits<std::uint64_t>::max()
                           : counters.typed_media_base64_chars * 3;
  const auto estimated_bytes = tripled / 4 + (tripled % 4 != 0 ? 1 : 0);
  return fmt::format(
      "messages={} tools={} system={} thinking={} text_chars={} typed_media_count={} typed_media_base64_chars={} "
      "typed_media_est_bytes={} suspected_inline_base64_chars={}",
      array_size(body, "messages"), array_size(body, "tools"), json_member(body, "system") != nullptr,
      json_member(body, "thinking") != nullptr, counters.text_chars, counters.typed_media_count,
      counters.typed_media_base64_chars, estimated_bytes, counters.suspected_inline_base64_chars);
}

// Adds up the token counts of a reply for the log. Cached tokens are counted apart from
// input_tokens, so the total input is the sum of three counts. With input 100, cache creation 20,
// cache read 300 and output 50, the line shows cached_input_tokens=320, total_input_tokens=420,
// itpm_input_tokens=120 and total_tokens=470. Counts that are absent are written as 0.
void anthropic_usage_line(const nlohmann::json& reply, const KeyRedaction& redact) {
  const nlohmann::json* usage = json_member(reply, "usage");
  if (usage == nullptr || !usage->is_object()) return;
  const auto input = unsigned_member(usage, "input_tokens");
  const auto cache_read = unsigned_member(usage, "cache_read_input_tokens");
  const auto cache_creation = unsigned_member(usage, "cache_creation_input_tokens");
  // The 5m and 1h counts are a breakdown of the cache creation count. They are logged beside it
  // and must not be added to the total, which would count those tokens twice.
  const nlohmann::json* creation = json_member(*usage, "cache_creation");
  const auto creation_5m = unsigned_member(creation, "ephemeral_5m_input_tokens");
  const auto creation_1h = unsigned_member(creation, "ephemeral_1h_input_tokens");
  const auto output = unsigned_member(usage, "output_tokens");
  const auto i = input.value_or(0);
  const auto r = cache_read.value_or(0);
  const auto c = cache_creation.value_or(0);
  // The counts come from the reply, so the sums saturate: an extreme value stays at the limit and
  // does not wrap.
  const auto total_input = saturating_add(saturating_add(i, c), r);
  const std::string* id = json_text_member(reply, "id");
  redact.log(log_target,
             fmt::format("response usage id={} input_tokens={} cache_creation_input_tokens={} "
                         "cache_creation_5m_input_tokens={} cache_creation_1h_input_tokens={} "
                         "cache_read_input_tokens={} cached_input_tokens={} total_input_tokens={} "
                         "itpm_input_tokens={} output_tokens={} total_tokens={}",
                         id != nullptr ? *id : std::string("unknown"), i, c, creation_5m.value_or(0),
                         creation_1h.value_or(0), r, saturating_add(r, c), total_input, saturating_add(i, c),
                         output.value_or(0), saturating_add(total_input, output.value_or(0))));
}

namespace {

// Both the url and the summary are kept until the end, because the failure lines below repeat them
// to tie a failure to its request. The caller applies redaction to the returned error, so the
// texts built here may still quote the provider's body as received.
std::expected<nlohmann::json, std::string> messages_request_unredacted(
    const ModelHttpClient& client, const ProviderEndpoint& endpoint, const nlohmann::json& body,
    std::string_view body_text, const async::CancellationToken& cancel, const KeyRedaction& redact) {
  const auto url = model_endpoint_url(endpoint);
  const auto model = model_text(body);
  const auto summary = anthropic_request_shape_summary(body);
  redact.log(log_target,
             fmt::format("Anthropic request shape temporary=true url={} model={} summary={}", url, model, summary));
  ModelHttpRequest request = messages_request(endpoint, url);
  set_model_request_body(request, body, body_text);
  const auto response = run_model_request_blocking(client, request, cancel);
  if (!response) return std::unexpected(fmt::format("{} request failed: {}", label, response.error()));
  // The body is parsed before the status is looked at, since a failed request can carry its reason
  // as JSON under "error".
  auto reply = morvane::json::parse_json_text(response->body);
  if (!reply) {
    redact.log(log_target, fmt::format("Anthropic invalid JSON status={} url={} model={} summary={} body={}",
                                       response->status, url, model, summary, anthropic_body_summary(response->body)));
    // When the body is not JSON, a bad status takes precedence over the parse error. A 502 with an
    // HTML page is reported as status 502 with that page, while a 200 with broken JSON is reported
    // as invalid JSON.
    if (response->status < 200 || response->status > 299)
      return std::unexpected(failed_status_error(label, response->status, response->body));
    return std::unexpected(
        fmt::format("{} request failed: Anthropic response was invalid JSON: {}", label, reply.error()));
  }
  if (response->status < 200 || response->status > 299) {
    // The message is taken from error.message. If either part is missing, the fixed unknown-error
    // text stands in, and the raw body is still found in the log line.
    const nlohmann::json* error = json_member(*reply, "error");
    const std::string* message = error != nullptr ? json_text_member(*error, "message") : nullptr;
    const std::string detail = message != nullptr ? *message : std::string(anthropic_unknown_error);
    redact.log(log_target, fmt::format("Anthropic error status={} url={} model={} summary={} detail={} body={}",
                                       response->status, url, model, summary, anthropic_body_summary(detail),
                                       anthropic_body_summary(response->body)));
    return std::unexpected(failed_status_error(label, response->status, detail));
  }
  anthropic_usage_line(*reply, redact);
  return std::move(*reply);
}

std::expected<nlohmann::json, std::string> messages_stream_unredacted(
    const ModelHttpClient& client, const ProviderEndpoint& endpoint, const nlohmann::json& body,
    std::string_view body_text, const async::CancellationToken& cancel, TurnStreamSink& sink,
    const KeyRedaction& redact) {
  // Checked ahead of everything else, so a body of another kind is refused before anything is
  // logged or sent.
  if (!body.is_object()) return std::unexpected(std::string(anthropic_body_object_error));
  // The summary and the model do not read "stream".
  const auto url = model_endpoint_url(endpoint);
  redact.log(log_target, fmt::format("Anthropic streaming request shape temporary=true url={} model={} summary={}", url,
                                     model_text(body), anthropic_request_shape_summary(body)));
  // Here a missing model becomes an empty string, not the "unknown" of the log lines, so the
  // placeholder does not get into the stream state.
  const std::string* body_model = json_text_member(body, "model");
  AnthropicStreamState state(sink, body_model != nullptr ? *body_model : std::string());
  std::string plain;
  ModelHttpRequest request = messages_request(endpoint, url);
  set_streamed_request_body(request, body, body_text);
  // The callback holds state by reference, and state in turn is built on sink, so both must
  // outlive this call. Each event is moved into the parser, whose result is handed back to the
  // transport.
  const auto streamed = run_model_stream_blocking(
      client, request, cancel,
      [&state](SseEvent event) { return parse_anthropic_stream_event(state, std::move(event)); }, &plain);
  if (!streamed) return std::unexpected(streaming_failure(label, streamed.error()));
  // A non-empty plain text means the answer is read as one whole JSON reply. It is returned as
  // parsed, and the stream state is not consulted.
  if (!plain.empty()) {
    auto whole = morvane::json::parse_json_text(plain);
    if (!whole) return std::unexpected(fmt::format("{} streaming request failed: {}", label, whole.error()));
    anthropic_usage_line(*whole, redact);
    return std::move(*whole);
  }
  // Assembly can fail even though the transport succeeded, and that failure gets the same
  // streaming prefix as a parse failure above.
  auto reply = anthropic_streamed_reply(state);
  if (!reply) return std::unexpected(fmt::format("{} streaming request failed: {}", label, reply.error()));
  anthropic_usage_line(*reply, redact);
  return reply;
}

}  // namespace

std::expected<nlohmann::json, std::string> anthropic_messages_request(const ModelHttpClient& client,
                                                                      const ProviderEndpoint& endpoint,
                                                                      const nlohmann::json& body,
                                                                      const async::CancellationToken& cancel,
                                                                      std::string_view body_text) {
  // Must be built before the inner call, which uses it for logging, and is then applied to the
  // outcome, so that a key echoed back by the provider is removed from the returned value too.
  const KeyRedaction redact(endpoint.api_key);
  return redact(messages_request_unredacted(client, endpoint, body, body_text, cancel, redact));
}

std::expected<nlohmann::json, std::string> anthropic_messages_stream(const ModelHttpClient& client,
                                                                     const ProviderEndpoint& endpoint,
                                                                     const nlohmann::json& body,
                                                                     const async::CancellationToken& cancel,
                                                                     TurnStreamSink& sink, std::string_view body_text) {
  const KeyRedaction redact(endpoint.api_key);
  return redact(messages_stream_unredacted(client, endpoint, body, body_text, cancel, sink, redact));
}

}  // namespace morvane::model
