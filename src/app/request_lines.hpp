#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::app {

// Splits the bytes of a file descriptor into request lines without ever
// holding more than one line's limit of them: a line longer than the limit
// is reported by its start and its remainder skipped as it arrives. A line
// ends at "\n"; a "\r" before it is dropped; the last line needs no end.
class RequestLines {
 public:
  // The bytes of an overlong line that are kept to report it.
  static constexpr std::size_t kOverlongStartBytes = 64 * 1024;

  explicit RequestLines(std::size_t max_line_bytes) : max_line_(max_line_bytes) {}

  struct Line {
    enum class Kind { complete, overlong };
    Kind kind = Kind::complete;
    // The line, or the first bytes of an overlong one. Valid until the next call.
    std::string_view text;
  };

  // The next line among the bytes read so far; nothing when more input is
  // needed (or, after the end of input, when no line is left).
  std::optional<Line> next();

  // Reads what `fd` has to give, once. False at the end of input or on a
  // read error, after which next() also yields an unterminated last line.
  bool fill(int fd);

  bool ended() const noexcept { return ended_; }

 private:
  void reserve_for(std::size_t size);
  void release_if_idle();

  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // no line end before this byte (from start_)
  std::string overlong_start_;
  bool skipping_ = false;    // inside the rest of an overlong line
  bool ended_ = false;
};

}  // namespace morvane::app
