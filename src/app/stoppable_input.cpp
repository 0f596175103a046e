/*
 * Feeds an istream by waiting in poll, without a timeout, on the input and the stop descriptor
 * together, then handing out what one read put in the buffer.
 */
#include "app/stoppable_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace morvane::app {

StoppableInput::int_type StoppableInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (!ended_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      break;
    }
    // A stop wins over input still arriving: nothing new is accepted.
    if ((fds[1].revents & POLLIN) != 0) {
      ended_ = true;
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    const auto got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got > 0) {
      setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
      return traits_type::to_int_type(*gptr());
    }
    // Both errors only mean trying again. A read of 0, the end of the input, or another error sets
    // ended_, so later calls return eof without polling.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    ended_ = true;
  }
  return traits_type::eof();
}

}  // namespace morvane::app
