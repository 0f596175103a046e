#include "platform/sandbox_network.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/piped_child.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::platform {
namespace {

constexpr int kReadyMs = 10'000;

// The end of what the helper wrote before it failed, bounded.
std::string helper_said(int fd) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  char buffer[1024];
  const off_t from = size > static_cast<off_t>(sizeof buffer) ? size - static_cast<off_t>(sizeof buffer) : 0;
  const ssize_t got = size > 0 ? ::pread(fd, buffer, sizeof buffer, from) : 0;
  std::string text(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("it reported nothing") : text;
}

}  // namespace

std::expected<void, std::string> sandbox_network_available() {
  if (::access(kNetworkHelperPath, X_OK) != 0)
    return std::unexpected(fmt::format(fmt::runtime(kNetworkHelperMissing), kNetworkHelperPath));
  // Root opens the device whatever its mode; anyone else needs the rights.
  if (::geteuid() != 0) {
    const ScopedFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tun.valid()) return std::unexpected(fmt::format(fmt::runtime(kNetworkTunMissing), system_error_text(errno)));
  }
  return {};
}

std::expected<pid_t, std::string> attach_sandbox_network(pid_t namespace_pid) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return std::unexpected(fmt::format(fmt::runtime(kNetworkHelperFailed), system_error_text(errno)));
  const ScopedFd ready_read(ready[0]);
  // Its output goes to a memory file: read only when it fails, it can
  // never fill up and stop the helper the way an unread pipe would.
  const ScopedFd output(::memfd_create("morvane-network-helper", MFD_CLOEXEC));
  if (!output.valid()) {
    ::close(ready[1]);
    return std::unexpected(fmt::format(fmt::runtime(kNetworkHelperFailed), system_error_text(errno)));
  }
  std::vector<std::string> argv{kNetworkHelperPath, "--configure", "--mtu=65520", "--disable-host-loopback",
                                "--ready-fd=" + std::to_string(ready[1])};
  if (::geteuid() != 0) argv.push_back(fmt::format("--userns-path=/proc/{}/ns/user", namespace_pid));
  argv.insert(argv.end(), {std::to_string(namespace_pid), "tap0"});
  auto helper = spawn_piped_child({.program = kNetworkHelperPath,
                                   .argv = std::move(argv),
                                   .environment = {},
                                   .working_dir = std::nullopt,
                                   .inherited_fds = {ready[1]},
                                   .data_limit_bytes = std::nullopt,
                                   .file_size_limit_bytes = std::nullopt,
                                   .no_new_privileges = true,
                                   .output_fd = output.get()});
  ::close(ready[1]);
  if (!helper) return std::unexpected(fmt::format(fmt::runtime(kNetworkHelperFailed), helper.error()));
  const ScopedFd in(helper->in);
  // slirp4netns writes "1" once the namespace is configured; an end of the
  // pipe or a silence means it failed.
  char answer = 0;
  pollfd wait{ready_read.get(), POLLIN, 0};
  int polled;
  while ((polled = ::poll(&wait, 1, kReadyMs)) < 0 && errno == EINTR) {
  }
  ssize_t got = 0;
  if (polled > 0)
    while ((got = ::read(ready_read.get(), &answer, 1)) < 0 && errno == EINTR) {
    }
  if (got == 1 && answer == '1') return helper->pid;
  ::kill(helper->pid, SIGKILL);
  while (::waitpid(helper->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::string said = helper_said(output.get());
  return std::unexpected(fmt::format(fmt::runtime(kNetworkHelperFailed), said));
}

}  // namespace morvane::platform
