/*
 * Cuts the bytes of an event stream into events and turns each event into a typed payload. The
 * reader keeps the partial line and the open event between chunks, so chunk borders may fall
 * anywhere; the end of the body has to be signalled with finish() to get an unclosed event out.
 * Each event's lines then go to the envelope check, which passes the result on to the payload
 * check. Only tasks and status updates are parsed into a snapshot.
 */
#include "a2a/task_stream_events.hpp"

#include <fmt/format.h>

#include "a2a/jsonrpc_error.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::a2a {

std::expected<std::vector<std::vector<std::string>>, std::string> A2aStreamReader::push_chunk(std::string_view chunk) {
  pending_.append(chunk);
  std::vector<std::vector<std::string>> events;
  std::size_t start = 0;
  // Takes whole lines only: after "data: a\nda" the text "da" stays pending for the next chunk.
  // Each line is a view into pending_, so nothing may be erased before the loop ends.
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(pending_.data() + start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // A blank line closes the event, but several in a row add no empty ones. Fields other than
      // "data:" are skipped.
      if (!data_.empty()) events.push_back(std::exchange(data_, {}));
      data_bytes_ = 0;
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      // The extra byte stands for the line feed that later joins the lines, and makes empty data
      // lines count towards the cap as well: "data: ab" adds 3.
      data_bytes_ += line.size() + 1;
      data_.push_back(decode_utf8_lossy(line));
    }
  }
  pending_.erase(0, start);
  // Counts the open event plus the partial line, so a line that never ends is capped too. On this
  // error the events closed by the same chunk are not returned.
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
    // A null member counts as absent: {"task": {}, "message": null} holds one payload, while two
    // objects give a count of 2 and an error.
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
  // One JSON text may be spread over several data lines, so they are joined with line feeds before
  // parsing.
  for (std::size_t i = 0; i < data_lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += data_lines[i];
  }
  const auto trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() || trimmed == "[DONE]") return std::nullopt;
  auto envelope = json::parse_json_text(text);
  if (!envelope) return std::unexpected(fmt::format(fmt::runtime(kEventNotJson), envelope.error()));
  // The iterator may be read only after the object and end tests below have passed; a missing,
  // non-string or different version gives the same error.
  auto version = envelope->is_object() ? envelope->find("jsonrpc") : envelope->end();
  if (!envelope->is_object() || version == envelope->end() || !version->is_string() ||
      version->get<std::string>() != "2.0")
    return std::unexpected(std::string(kEventNotEnvelope));
  // Looked at before the result, so an envelope that has both is reported as an error. A message
  // that is missing or not a string is replaced by the default text.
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

}  // namespace morvane::a2a
