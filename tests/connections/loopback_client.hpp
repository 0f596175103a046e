#pragma once

// A browser's side of the sign-in redirect: one raw request to the
// program's loopback listener, and the reply read to its end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace morvane::connections::testing {

inline std::string send_to_listener(std::uint16_t port, const std::string& request,
                                    std::chrono::milliseconds delay = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  // The limit applies to each read, not to the whole exchange.
  timeval wait{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // The delay falls after the connect, so the listener holds an open but silent connection
  // meanwhile.
  std::this_thread::sleep_for(delay);
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero is the peer's close; a negative count is an error or the timeout. Either way the bytes
    // read so far are returned.
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

inline std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace morvane::connections::testing
