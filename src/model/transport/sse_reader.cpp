/*
 * Cuts a chunked event stream into lines and the lines into events. push_chunk buffers bytes,
 * checks each finished line as UTF-8 and hands it to process_line, which collects fields until a
 * blank line makes take_event build the event. An unfinished line and half-built event stay in the
 * reader between calls.
 */
#include "model/transport/sse_reader.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::model {

namespace {

std::string_view trim_leading_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t scalar = next_scalar(text, next);
    if (!is_unicode_whitespace(scalar)) break;
    pos = next;
  }
  return text.substr(pos);
}

}  // namespace

std::expected<std::vector<SseEvent>, std::string> SseReader::push_chunk(std::string_view chunk) {
  // Counts the unfinished line held over plus the whole new chunk, even if that chunk holds many
  // short events.
  if (buffer_.size() + chunk.size() > SSE_PENDING_LIMIT_BYTES) {
    return std::unexpected(fmt::format("SSE event exceeded the {}-byte safety limit", SSE_PENDING_LIMIT_BYTES));
  }
  buffer_.append(chunk);
  std::vector<SseEvent> events;
  std::size_t start = 0;
  // Only the new bytes are scanned: a long line in small chunks stays linear.
  for (std::size_t i = scanned_; i < buffer_.size(); ++i) {
    const char c = buffer_[i];
    // In "data: x\r\n" the CR at 7 ends the line and the LF at 8 merely moves start to 9; taken as
    // a line end, it would dispatch the event early.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {
        start = i + 1;
        continue;
      }
    }
    if (c != '\n' && c != '\r') continue;
    after_cr_ = c == '\r';
    const std::string_view line(buffer_.data() + start, i - start);
    start = i + 1;
    if (auto valid = check_utf8(line); !valid) {
      // The reader is dead after a failure; what is left no longer matters.
      buffer_.erase(0, start);
      scanned_ = buffer_.size();
      return std::unexpected(valid.error());
    }
    process_line(line, events);
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  return events;
}

std::expected<std::optional<SseEvent>, std::string> SseReader::finish() {
  if (!buffer_.empty()) {
    if (auto valid = check_utf8(buffer_); !valid) return std::unexpected(valid.error());
    std::vector<SseEvent> ignored;
    // A line that is not empty adds fields but dispatches nothing, so ignored stays empty.
    process_line(buffer_, ignored);
    buffer_.clear();
  }
  return take_event();
}

void SseReader::process_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (auto event = take_event()) out.push_back(std::move(*event));
    return;
  }
  if (line.size() >= 6 && line.starts_with("event:")) {
    event_ = std::string(trim_leading_whitespace(line.substr(6)));
    return;
  }
  if (line.size() >= 5 && line.starts_with("data:")) {
    data_lines_.emplace_back(trim_leading_whitespace(line.substr(5)));
  }
}

std::optional<SseEvent> SseReader::take_event() {
  if (!event_ && data_lines_.empty()) return std::nullopt;
  SseEvent event;
  for (std::size_t i = 0; i < data_lines_.size(); ++i) {
    if (i > 0) event.data.push_back('\n');
    event.data += data_lines_[i];
  }
  event.event = std::move(event_);
  // Moving from an optional leaves it engaged; without the reset the next blank line would
  // dispatch another event.
  event_.reset();
  data_lines_.clear();
  return event;
}

}  // namespace morvane::model
