#include "utils/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace morvane {

// getrandom rather than a library's generator: nothing to set up, and one
// call for a token.
void fill_secure_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "no random bytes from the kernel");
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace morvane
