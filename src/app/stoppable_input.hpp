#pragma once

#include <array>
#include <streambuf>

namespace morvane::app {

// The bytes of the file descriptor `fd` for an istream, ending as at end of
// input once `stop_fd` becomes readable (a negative `stop_fd` never stops
// it). Bytes read before the stop are still delivered. Not owning either.
class StoppableInput : public std::streambuf {
 public:
  StoppableInput(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  int stop_fd_;
  bool ended_ = false;
  std::array<char, 65536> buffer_{};
};

}  // namespace morvane::app
