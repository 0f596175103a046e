#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::model {

// One dispatched server-sent event.
struct SseEvent {
  std::string data;
  std::optional<std::string> event;

  bool operator==(const SseEvent&) const = default;
};

inline constexpr std::size_t SSE_PENDING_LIMIT_BYTES = 1'048'576;

// Turns the chunks of one "text/event-stream" body into events as they
// arrive. Only "event:" and "data:" lines count; the value loses its leading
// white space. Lines end at CRLF, LF or CR alone; a chunk may split the
// stream anywhere, also between the CR and LF of one line end.
class SseReader {
 public:
  std::expected<std::vector<SseEvent>, std::string> push_chunk(std::string_view chunk);
  // Called once at the end of the body; the event still being built, if any.
  std::expected<std::optional<SseEvent>, std::string> finish();

 private:
  void process_line(std::string_view line, std::vector<SseEvent>& out);
  std::optional<SseEvent> take_event();

  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for a line end
  bool after_cr_ = false;    // the last line ended at a CR: a LF next belongs to it
  std::vector<std::string> data_lines_;
  std::optional<std::string> event_;
};

}  // namespace morvane::model
