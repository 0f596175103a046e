#include "app/request_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace morvane::app {

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<RequestLines::Line> RequestLines::next() {
  if (skipping_) return std::nullopt;
  if (scanned_ < buffer_.size()) {
    const void* end = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
    if (end != nullptr) {
      const std::size_t at = static_cast<const char*>(end) - buffer_.data();
      std::string_view line(buffer_.data() + start_, at - start_);
      start_ = scanned_ = at + 1;
      return Line{Line::Kind::complete, without_cr(line)};
    }
    scanned_ = buffer_.size();
  }
  const std::size_t pending = buffer_.size() - start_;
  if (pending > max_line_) {
    // No line end within the limit: keep its start to report it and skip
    // the rest as it comes, holding none of it.
    overlong_start_.assign(buffer_, start_, std::min(pending, kOverlongStartBytes));
    std::string().swap(buffer_);
    start_ = scanned_ = 0;
    skipping_ = true;
    return Line{Line::Kind::overlong, overlong_start_};
  }
  if (ended_ && pending > 0) {
    std::string_view line(buffer_.data() + start_, pending);
    start_ = scanned_ = buffer_.size();
    return Line{Line::Kind::complete, without_cr(line)};
  }
  return std::nullopt;
}

bool RequestLines::fill(int fd) {
  if (ended_) return false;
  if (skipping_) {
    std::array<char, kReadBytes> scratch;
    ssize_t got;
    do {
      got = ::read(fd, scratch.data(), scratch.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0 && errno == EAGAIN) return true;
      ended_ = true;
      skipping_ = false;
      return false;
    }
    const void* end = std::memchr(scratch.data(), '\n', static_cast<std::size_t>(got));
    if (end != nullptr) {
      const auto after = static_cast<const char*>(end) + 1;
      buffer_.assign(after, static_cast<const char*>(scratch.data()) + got);
      skipping_ = false;
    }
    return true;
  }

  release_if_idle();
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  // Never more than one byte past the limit: that byte tells an overlong line.
  const std::size_t room = max_line_ + 1 - std::min(buffer_.size(), max_line_ + 1);
  const std::size_t want = std::min(kReadBytes, room);
  if (want == 0) return true;
  const std::size_t before = buffer_.size();
  reserve_for(before + want);
  buffer_.resize(before + want);
  ssize_t got;
  do {
    got = ::read(fd, buffer_.data() + before, want);
  } while (got < 0 && errno == EINTR);
  buffer_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got < 0 && errno == EAGAIN) return true;
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  return true;
}

// Grows by halves of the largest size a line can need, so that a line near
// the limit costs one copy of half of it, not a doubling past the limit.
void RequestLines::reserve_for(std::size_t size) {
  if (size <= buffer_.capacity()) return;
  std::size_t capacity = max_line_ + 1;
  while (capacity / 2 >= size && capacity / 2 >= kReadBytes) capacity /= 2;
  buffer_.reserve(std::max(capacity, size));
}

// After a long line, give its memory back.
void RequestLines::release_if_idle() {
  const std::size_t pending = buffer_.size() - start_;
  if (buffer_.capacity() > 4 * kReadBytes && pending < kReadBytes) {
    std::string rest(buffer_, start_);
    buffer_.swap(rest);
    scanned_ -= start_;
    start_ = 0;
  }
}

}  // namespace morvane::app
