/*
 * Sends one prepared request body to an OpenAI or Azure OpenAI Responses endpoint, either as a
 * single exchange or as a stream, and returns the provider's reply as undecoded JSON or an error
 * text. Both paths take the same steps: check the protocol, build a one-line summary of the body,
 * log it, pick the credential header, run the blocking transport call, then sort the outcome into
 * a reply or an error. The public entry points build one key redaction per call, which the inner
 * functions use for their log lines and the entry points apply to the result. The shape helpers
 * measure the body only for those lines and do not alter what is sent.
 */
#include "model/detail/clients/openai_responses_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "model/detail/codecs/media_payload.hpp"
#include "model/detail/codecs/openai_item_shape.hpp"
#include "model/detail/endpoint/model_endpoint_urls.hpp"
#include "model/stream/openai_stream.hpp"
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

constexpr std::string_view openai_log_target = "openai";
constexpr std::size_t openai_log_text_limit = 1500;

using Clock = std::chrono::steady_clock;

// The result is used only in log lines, so a body without a textual "model" is logged as "unknown"
// and is not refused here.
std::string openai_model_text(const nlohmann::json& body) {
  const std::string* model = json_text_member(body, "model");
  return model != nullptr ? *model : std::string("unknown");
}

// Both request paths call this first, so an endpoint with another protocol fails before any line
// is logged or any header is built.
std::expected<void, std::string> check_protocol(const ProviderEndpoint& endpoint) {
  if (endpoint.protocol != EndpointProtocol::OpenAiResponses) {
    return std::unexpected(
        fmt::format("{} uses unsupported protocol for the Responses API client.", provider_label(endpoint.provider)));
  }
  return {};
}

// OpenAI takes the key as a bearer token and Azure OpenAI takes it in its own "api-key" header.
// The last return covers every provider not tested above it, so a provider added to the enum needs
// its own branch before that point.
std::expected<net::HttpHeaders, std::string> credential_headers(const ProviderEndpoint& endpoint) {
  if (endpoint.provider == EndpointProvider::OpenAi) {
    return net::HttpHeaders{{"authorization", fmt::format("Bearer {}", endpoint.api_key)}};
  }
  if (endpoint.provider == EndpointProvider::AzureOpenAi) return net::HttpHeaders{{"api-key", endpoint.api_key}};
  if (endpoint.provider == EndpointProvider::Anthropic) {
    return std::unexpected(std::string("Anthropic requests must use the Anthropic client."));
  }
  return std::unexpected(std::string("Gemini requests must use the Gemini client."));
}

// A line that ends with the request's shape, some KB for a long history:
// its head formatted, then the shape appended once into storage of its size
// (fmt::format would grow a buffer and copy it out).
template <class... T>
std::string shape_line(std::string_view shape, fmt::format_string<T...> head, T&&... args) {
  std::string line = fmt::format(head, std::forward<T>(args)...);
  line.reserve(line.size() + shape.size());
  line += shape;
  return line;
}

// Measured on the steady clock, so a change of the system's wall time during a request cannot
// distort the duration.
long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The second name is tried only when the lookup of the first finds nothing. A first member that is
// present but holds no usable value still wins.
const nlohmann::json* first_present(const nlohmann::json& object, std::string_view first, std::string_view second) {
  const nlohmann::json* value = json_member(object, first);
  return value != nullptr ? value : json_member(object, second);
}

// The decimal digits right after the first "HTTP " of a transport error.
std::string status_of_error(std::string_view text) {
  const std::size_t at = text.find("HTTP ");
  if (at == std::string_view::npos) return "unknown";
  // Skips the five characters of "HTTP ". In "HTTP 503 from host" the digits run from index 5 to
  // 8, which gives "503"; with no digit right after the space, `end` does not move and the result
  // is "unknown".
  std::size_t end = at + 5;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at + 5) return "unknown";
  return std::string(text.substr(at + 5, end - at - 5));
}

// A list of one entry per input item, whole while it is short; past that its
// first and last entries with the size of what is left out between them, so
// that a long history does not make every request's line grow with it.
constexpr std::size_t shape_list_limit = 4096;
// Head and tail together must stay below shape_list_limit. A list is cut only from 4097 bytes on,
// so the head ends at 1024 at the latest and the tail starts at 2049 or later; the two cannot
// overlap and `tail - head` cannot wrap around.
constexpr std::size_t shape_list_head = 1024;
constexpr std::size_t shape_list_tail = 2048;

void append_bounded_list(std::string& out, std::string_view list) {
  if (list.size() <= shape_list_limit) {
    out += list;
    return;
  }
  // Cut after whole entries: the head ends before a comma, the tail starts
  // after one.
  const std::size_t head_end = list.rfind(',', shape_list_head);
  // For a list of 10000 bytes the search starts at 7952. With commas at 1000 and 7960, the head
  // keeps bytes 0 to 999, the tail starts at 7961 and the marker reports 6961 bytes left out,
  // counting both commas, which the marker replaces with its own.
  const std::size_t before_tail = list.find(',', list.size() - shape_list_tail);
  // An entry too long to end within the head's or the tail's window leaves that side empty, so no
  // entry is ever shown in part. If both sides are empty, the marker alone stands for the list.
  const std::size_t head = head_end == std::string_view::npos ? 0 : head_end;
  const std::size_t tail = before_tail == std::string_view::npos ? list.size() : before_tail + 1;
  out += list.substr(0, head);
  fmt::format_to(std::back_inserter(out), ",...[{} bytes left out]...,", tail - head);
  out += list.substr(tail);
}

}  // namespace

std::size_t data_url_payload_chars(std::string_view text) { return payload_base64_chars(text); }

// Takes the content value itself, whereas openai_content_chars takes the whole item and looks up
// its "content".
std::vector<std::size_t> openai_image_part_sizes(const nlohmann::json& content) {
  return openai_content_shape(&content).image_sizes;
}

std::size_t openai_content_chars(const nlohmann::json& item) {
  return openai_content_shape(json_member(item, "content")).chars;
}

// Gives one shape per item in input order, so an index here matches the index in `input`. Anything
// but an array gives an empty list.
std::vector<std::string> openai_message_shapes(const nlohmann::json& input) {
  std::vector<std::string> shapes;
  if (!input.is_array()) return shapes;
  for (const nlohmann::json& item : input) {
    const nlohmann::json* content = json_member(item, "content");
    std::string shape;
    append_openai_item_shape(shape, item, content, openai_content_shape(content));
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

// For callers without a ready tally: it is built here by walking the body's "input". A missing or
// non-array "input" leaves the tally as constructed, and the summary is still written.
std::string openai_request_shape_summary(const nlohmann::json& body) {
  OpenAiInputShape input;
  if (const nlohmann::json* items = json_member(body, "input"); items != nullptr && items->is_array())
    for (const nlohmann::json& item : *items) input.add_item(item);
  return openai_request_shape_summary(body, input);
}

// Everything about the input comes from the tally and not from `body`, which may lack "input"
// altogether. Only tools, instructions, reasoning and text are read from the body.
std::string openai_request_shape_summary(const nlohmann::json& body, const OpenAiInputShape& input) {
  const nlohmann::json* tools = json_member(body, "tools");
  const std::string* instructions = json_text_member(body, "instructions");
  // Instructions are sent outside "input", so their characters are added here. Blank instructions
  // still count, although the summary then prints instructions=false.
  const std::size_t input_chars = (instructions != nullptr ? openai_char_count(*instructions) : 0) + input.chars;
  const std::uint64_t media_chars = input.media_chars;
  // Four base64 characters carry three bytes, so the estimate is three quarters of the characters.
  // The product is capped at the largest 64-bit value instead of wrapping round to a small,
  // misleading number.
  const std::uint64_t product = media_chars > std::numeric_limits<std::uint64_t>::max() / 3
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : media_chars * 3;
  // Rounds up through the remainder, since adding 3 before the division could overflow a capped
  // product. For example, 1001 characters give 3003, then 750 with remainder 3, so 751 bytes.
  const std::uint64_t media_bytes = product / 4 + (product % 4 != 0 ? 1 : 0);

  std::string summary = fmt::format(
      "input_messages={} tools={} instructions={} reasoning={} text_format={} input_chars={} message_shapes=",
      input.items, tools != nullptr && tools->is_array() ? tools->size() : 0,
      instructions != nullptr && !trim_unicode_whitespace(*instructions).empty(),
      json_member(body, "reasoning") != nullptr, json_member(body, "text") != nullptr, input_chars);
  const std::string media =
      fmt::format(" media_count={} media_base64_chars={} media_est_bytes={} media_by_message=", input.media_count,
                  media_chars, media_bytes);
  // Reserves an upper bound so that the appends need no further growth. A whole list has at most
  // 4096 bytes, and a cut one at most 1024 plus 2048 and a marker of fewer than 64 bytes.
  summary.reserve(summary.size() + std::min(input.shapes.size(), shape_list_limit + 64) + media.size() +
                  std::min(input.media_by_message.size(), shape_list_limit + 64));
  append_bounded_list(summary, input.shapes);
  summary += media;
  append_bounded_list(summary, input.media_by_message);
  return summary;
}

std::string truncate_log_summary(std::string_view text) { return trimmed_excerpt(text, openai_log_text_limit, "…"); }

void openai_usage_line(const nlohmann::json& reply, const KeyRedaction& redact) {
  const nlohmann::json* usage = json_member(reply, "usage");
  if (usage == nullptr) return;
  // Either pair of names is accepted for the input and output counts, with the "input_tokens" and
  // "output_tokens" spelling taking precedence.
  const nlohmann::json* input_member = first_present(*usage, "input_tokens", "prompt_tokens");
  const std::optional<std::uint64_t> input = json_count(input_member);
  if (!input) return;
  const nlohmann::json* input_details = json_member(*usage, "input_tokens_details");
  const std::uint64_t cached =
      json_count(input_details != nullptr ? json_member(*input_details, "cached_tokens") : nullptr).value_or(0);
  const std::uint64_t output =
      json_count(first_present(*usage, "output_tokens", "completion_tokens")).value_or(0);
  const nlohmann::json* output_details = json_member(*usage, "output_tokens_details");
  // Kept optional, unlike the cached and output counts, which become 0 when missing: the line then
  // tells a reported zero from no report at all.
  const std::optional<std::uint64_t> reasoning =
      json_count(output_details != nullptr ? json_member(*output_details, "reasoning_tokens") : nullptr);

  // With 120 input and 30 output tokens and no details, the line ends "input_tokens=120
  // cached_input_tokens=0 output_tokens=30"; a reported reasoning count is added after that.
  const std::string tail = reasoning ? fmt::format("output_tokens={} reasoning_tokens={}", output, *reasoning)
                                     : fmt::format("output_tokens={}", output);
  if (const std::string* id = json_text_member(reply, "id")) {
    redact.log(openai_log_target, fmt::format("response usage id={} input_tokens={} cached_input_tokens={} {}", *id,
                                              *input, cached, tail));
  } else {
    redact.log(openai_log_target,
               fmt::format("response usage input_tokens={} cached_input_tokens={} {}", *input, cached, tail));
  }
}

namespace {

// Log lines written here already pass through `redact`, but the returned reply or error does not.
// Call it only through openai_responses_request, which cleans the result on every return path.
std::expected<nlohmann::json, std::string> responses_request_unredacted(const ModelHttpClient& client,
                                                                        const ProviderEndpoint& endpoint,
                                                                        const nlohmann::json& body,
                                                                        const SharedText& body_text,
                                                                        const OpenAiInputShape* input,
                                                                        const async::CancellationToken& cancel,
                                                                        const KeyRedaction& redact) {
  if (auto checked = check_protocol(endpoint); !checked) return std::unexpected(std::move(checked.error()));
  const std::string_view label = provider_label(endpoint.provider);
  const std::string url = model_endpoint_url(endpoint);
  const std::string summary =
      input != nullptr ? openai_request_shape_summary(body, *input) : openai_request_shape_summary(body);
  const std::string model = openai_model_text(body);
  // Logged before the credentials are chosen, so a provider that credential_headers refuses still
  // leaves its shape line, while a wrong protocol leaves none.
  redact.log(openai_log_target,
             shape_line(summary, "{} request shape temporary=true url={} model={} summary=", label, url, model));

  auto headers = credential_headers(endpoint);
  if (!headers) return std::unexpected(std::move(headers.error()));

  // The duration covers setting the body, the blocking call and parsing the reply, but not the
  // building of the summary.
  const Clock::time_point start = Clock::now();
  ModelHttpRequest request{std::string(label), url, std::move(*headers), {}, {}};
  set_model_request_body(request, body, body_text);
  auto response = run_model_request_blocking(client, request, cancel);
  // A call that yields no response is passed on without an error line from this function, unlike
  // in the streaming path.
  if (!response) return std::unexpected(std::move(response.error()));

  // Parsed before the status is looked at, because a failed request usually explains itself in a
  // JSON body whose message is wanted below.
  auto reply = json::parse_json_text(response->body);
  if (!reply) {
    redact.log(openai_log_target,
               fmt::format("{} invalid JSON status={} url={} model={} summary={} body={}", label, response->status, url,
                           model, summary, truncate_log_summary(response->body)));
    // An unparsable body with a failing status, such as an HTML page sent with a 502, is reported
    // as that status with the raw body. Only a 2xx status makes the invalid JSON itself the error.
    if (response->status < 200 || response->status > 299)
      return std::unexpected(failed_status_error(label, response->status, response->body));
    return std::unexpected(fmt::format("{} response was invalid JSON: {}", label, reply.error()));
  }
  if (response->status >= 200 && response->status <= 299) {
    redact.log(openai_log_target,
               shape_line(summary, "{} response timing temporary=true status={} duration_ms={} summary=", label,
                          response->status, elapsed_ms(start)));
    openai_usage_line(*reply, redact);
    return std::move(*reply);
  }
  // Reached only with parsed JSON and a status outside 200 to 299. Without a textual error.message
  // a generic detail takes its place, and the logged body still shows what arrived.
  const nlohmann::json* error = json_member(*reply, "error");
  const std::string* message = error != nullptr ? json_text_member(*error, "message") : nullptr;
  const std::string detail = message != nullptr ? *message : std::string("Unknown model provider error");
  redact.log(openai_log_target,
             fmt::format("{} error status={} url={} model={} summary={} detail={} body={}", label, response->status,
                         url, model, summary, truncate_log_summary(detail), truncate_log_summary(response->body)));
  return std::unexpected(failed_status_error(label, response->status, detail));
}

// As in the plain request, the result leaves here unredacted and openai_responses_stream cleans
// it. Deltas already given to `sink` are not taken back when a later step fails.
std::expected<nlohmann::json, std::string> responses_stream_unredacted(
    const ModelHttpClient& client, const ProviderEndpoint& endpoint, const nlohmann::json& body,
    std::string_view body_text, const OpenAiInputShape* input, const async::CancellationToken& cancel,
    TurnStreamSink& sink, const KeyRedaction& redact) {
  if (auto checked = check_protocol(endpoint); !checked) return std::unexpected(std::move(checked.error()));
  // Required even when `body_text` is given, and checked before anything is logged or sent.
  if (!body.is_object()) return std::unexpected(std::string("Model request body must be an object"));

  // The summary and the model do not read "stream".
  const std::string_view label = provider_label(endpoint.provider);
  const std::string url = model_endpoint_url(endpoint);
  const std::string summary =
      input != nullptr ? openai_request_shape_summary(body, *input) : openai_request_shape_summary(body);
  const std::string model = openai_model_text(body);
  redact.log(
      openai_log_target,
      shape_line(summary, "{} streaming request shape temporary=true url={} model={} summary=", label, url, model));

  auto headers = credential_headers(endpoint);
  if (!headers) return std::unexpected(std::move(headers.error()));

  const Clock::time_point start = Clock::now();
  // The event callback holds this state by reference, and the state in turn is built on the
  // caller's sink, so both must outlive the transport call below.
  OpenAiStreamState state(sink, endpoint.provider);
  std::string plain;
  ModelHttpRequest request{std::string(label), url, std::move(*headers), {}, {}};
  set_streamed_request_body(request, body, body_text);
  auto status = run_model_stream_blocking(
      client, request, cancel,
      [&state](SseEvent event) { return parse_openai_responses_event(state, std::move(event)); }, &plain);

  std::string inner;
  // Text collected in `plain` is read as one complete JSON reply and takes precedence over the
  // stream state. This path logs usage but no timing line, and its parse error is returned without
  // the streaming_failure wrapping.
  if (status && !plain.empty()) {
    auto reply = json::parse_json_text(plain);
    if (!reply) return std::unexpected(fmt::format("{} response was invalid JSON: {}", label, reply.error()));
    openai_usage_line(*reply, redact);
    return std::move(*reply);
  }
  if (status) {
    // A transport success alone is not enough: the reply comes from the completed response held in
    // the state. A stream that ends without one is a failure, even if its deltas have already
    // reached the sink.
    if (state.completed_response) {
      redact.log(openai_log_target,
                 shape_line(summary, "{} streaming response timing temporary=true status={} duration_ms={} summary=",
                            label, *status, elapsed_ms(start)));
      openai_usage_line(*state.completed_response, redact);
      return std::move(*state.completed_response);
    }
    inner = fmt::format("{} streaming response ended before a completed response event.", label);
  } else {
    // Moved out before logging because the line needs the text twice, as the detail and as the
    // source of the status, which is searched for in the error's wording.
    inner = std::move(status.error());
    redact.log(
        openai_log_target,
        fmt::format("{} streaming error status={} duration_ms={} url={} model={} summary={} detail={}", label,
                    status_of_error(inner), elapsed_ms(start), url, model, summary, truncate_log_summary(inner)));
  }
  // Shared by both failures, the stream that ended early and the transport error, so callers get
  // them in the same form.
  return std::unexpected(streaming_failure(label, inner));
}

}  // namespace

// One redaction object serves both the log lines inside and the returned value, so a new return
// path in the inner function is covered without further work. With a null `input`, the summary is
// tallied from `body`, which must then hold the "input" for its counts to be right.
std::expected<nlohmann::json, std::string> openai_responses_request(const ModelHttpClient& client,
                                                                    const ProviderEndpoint& endpoint,
                                                                    const nlohmann::json& body,
                                                                    const async::CancellationToken& cancel,
                                                                    const SharedText& body_text,
                                                                    const OpenAiInputShape* input) {
  const KeyRedaction redact(endpoint.api_key);
  return redact(responses_request_unredacted(client, endpoint, body, body_text, input, cancel, redact));
}

// Wraps the streaming path in the same way; the reply and the error text both pass through the
// redaction before the caller sees them.
std::expected<nlohmann::json, std::string> openai_responses_stream(const ModelHttpClient& client,
                                                                   const ProviderEndpoint& endpoint,
                                                                   const nlohmann::json& body,
                                                                   const async::CancellationToken& cancel,
                                                                   TurnStreamSink& sink, std::string_view body_text,
                                                                   const OpenAiInputShape* input) {
  const KeyRedaction redact(endpoint.api_key);
  return redact(responses_stream_unredacted(client, endpoint, body, body_text, input, cancel, sink, redact));
}

}  // namespace morvane::model
