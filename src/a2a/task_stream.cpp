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

std::string content_type_of(const net::HttpHeaders& headers) {
  auto value = net::find_header(headers, "content-type");
  if (!value) return {};
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  return ascii_lower(*value);
}

}  // namespace

std::expected<std::vector<std::vector<std::string>>, std::string> A2aStreamReader::push_chunk(std::string_view chunk) {
  pending_.append(chunk);
  std::vector<std::vector<std::string>> events;
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(pending_.data() + start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!data_.empty()) events.push_back(std::exchange(data_, {}));
      data_bytes_ = 0;
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      data_bytes_ += line.size() + 1;
      data_.push_back(decode_utf8_lossy(line));
    }
  }
  pending_.erase(0, start);
  if (data_bytes_ + pending_.size() > kReplyByteLimit)
    return std::unexpected(fmt::format(fmt::runtime(kStreamReadFailed), kEventTooLarge));
  return events;
}

std::optional<std::vector<std::string>> A2aStreamReader::finish() {
  pending_.clear();
  if (data_.empty()) return std::nullopt;
  data_bytes_ = 0;
  return std::exchange(data_, {});
}

std::expected<A2aStreamEvent, std::string> parse_stream_payload(const nlohmann::json& result) {
  if (!result.is_object()) return std::unexpected(std::string(kEventNotStreamResponse));
  static constexpr std::pair<const char*, A2aStreamEvent::Kind> kinds[] = {
      {"task", A2aStreamEvent::Kind::Task},
      {"message", A2aStreamEvent::Kind::Message},
      {"statusUpdate", A2aStreamEvent::Kind::StatusUpdate},
      {"artifactUpdate", A2aStreamEvent::Kind::ArtifactUpdate}};
  std::size_t count = 0;
  const std::pair<const char*, A2aStreamEvent::Kind>* found = nullptr;
  for (const auto& kind : kinds) {
    auto it = result.find(kind.first);
    if (it == result.end() || it->is_null()) continue;
    ++count;
    found = &kind;
  }
  if (count != 1) return std::unexpected(fmt::format(fmt::runtime(kEventPayloadCount), count));
  const auto& payload = result[found->first];
  if (!payload.is_object()) return std::unexpected(fmt::format(fmt::runtime(kEventPayloadNotObject), found->first));
  A2aStreamEvent event;
  event.kind = found->second;
  event.raw = payload;
  if (event.kind == A2aStreamEvent::Kind::Task || event.kind == A2aStreamEvent::Kind::StatusUpdate)
    event.snapshot = parse_a2a_task(payload);
  return event;
}

std::expected<std::optional<A2aStreamEvent>, std::string> parse_subscribe_event(
    const std::vector<std::string>& data_lines) {
  std::string text;
  for (std::size_t i = 0; i < data_lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += data_lines[i];
  }
  const auto trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() || trimmed == "[DONE]") return std::nullopt;
  auto envelope = json::parse_json_text(text);
  if (!envelope) return std::unexpected(fmt::format(fmt::runtime(kEventNotJson), envelope.error()));
  auto version = envelope->is_object() ? envelope->find("jsonrpc") : envelope->end();
  if (!envelope->is_object() || version == envelope->end() || !version->is_string() ||
      version->get<std::string>() != "2.0")
    return std::unexpected(std::string(kEventNotEnvelope));
  if (auto error = envelope->find("error"); error != envelope->end()) {
    auto message = error->is_object() ? error->find("message") : error->end();
    const std::string said = error->is_object() && message != error->end() && message->is_string()
                                 ? message->get<std::string>()
                                 : std::string(kEventErrorDefault);
    return std::unexpected(fmt::format(fmt::runtime(kEventError), jsonrpc_error_code(*error), said));
  }
  auto result = envelope->find("result");
  if (result == envelope->end()) return std::unexpected(std::string(kEventNoResult));
  auto event = parse_stream_payload(*result);
  if (!event) return std::unexpected(std::move(event.error()));
  return std::optional<A2aStreamEvent>(std::move(*event));
}

std::expected<std::optional<A2aTaskSnapshot>, std::string> consume_task_stream(const A2aStreamEvent& event,
                                                                               const A2aRuntime::ProgressHook& hook) {
  if (event.kind != A2aStreamEvent::Kind::Task && event.kind != A2aStreamEvent::Kind::StatusUpdate)
    return std::nullopt;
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
  async::assert_not_io_thread("subscribe_to_task");
  if (!runtime.advertises_streaming(agent)) return std::unexpected(fmt::format(fmt::runtime(kNoStreaming), agent.name));
  auto request = a2a_rpc_request(runtime, agent, "SubscribeToTask", {{"id", task_id}}, true);
  if (!request) return std::unexpected(std::move(request.error()));
  auto permit = cancel.is_cancelled() ? std::nullopt : net::network_semaphore().acquire(cancel);
  if (!permit) return std::unexpected(std::string(kPermitCancelled));
  auto exchange = net::HttpEngine::shared().start(std::move(*request), std::move(*permit));
  if (!exchange) return std::unexpected(fmt::format(fmt::runtime(kStreamTransportFailed), exchange.error().message));
  auto head = (*exchange)->wait_head();
  if (!head) return std::unexpected(fmt::format(fmt::runtime(kStreamTransportFailed), head.error().message));
  if (head->status == 401 || head->status == 403)
    return std::unexpected(fmt::format(fmt::runtime(kStreamAuthFailed), head->status));
  if (head->status < 200 || head->status > 299)
    return std::unexpected(fmt::format(fmt::runtime(kStreamHttpStatus), head->status));
  if (const std::string type = content_type_of(head->headers); !type.starts_with("text/event-stream"))
    return std::unexpected(fmt::format(fmt::runtime(kStreamContentType), type));

  A2aStreamReader reader;
  auto dispatch = [&](const std::vector<std::string>& lines) -> std::expected<std::optional<A2aTaskSnapshot>, std::string> {
    auto event = parse_subscribe_event(lines);
    if (!event) return std::unexpected(std::move(event.error()));
    if (!*event) return std::nullopt;
    return consume_task_stream(**event, hook);
  };
  for (;;) {
    auto chunk = (*exchange)->wait_chunk(cancel);
    if (!chunk) {
      if (chunk.error().kind == net::HttpErrorKind::cancelled) return std::unexpected(std::string(kStreamCancelled));
      return std::unexpected(fmt::format(fmt::runtime(kStreamReadFailed), chunk.error().message));
    }
    if (!*chunk) break;
    auto events = reader.push_chunk(**chunk);
    if (!events) return std::unexpected(std::move(events.error()));
    for (const auto& lines : *events) {
      auto outcome = dispatch(lines);
      if (!outcome || *outcome) return outcome;
    }
  }
  if (auto last = reader.finish()) return dispatch(*last);
  return std::nullopt;
}

}  // namespace morvane::a2a
