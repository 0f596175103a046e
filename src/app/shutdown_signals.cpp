#include "app/shutdown_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "utils/log.hpp"

namespace morvane::app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_write_end{-1};

// Only async-signal-safe calls: one byte into a non-blocking pipe; a full
// pipe already says everything.
void on_signal(int) {
  const int saved = errno;
  const int fd = g_write_end.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

void set_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

void request_orderly_exit() { on_signal(0); }

ShutdownSignals::ShutdownSignals() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_line("app", std::string("no pipe for the end signals: ") + std::strerror(errno));
    return;
  }
  read_end_ = ends[0];
  g_write_end.store(ends[1]);
  set_action(&on_signal);
}

ShutdownSignals::~ShutdownSignals() {
  if (read_end_ < 0) return;
  // Ignored before the pipe goes, so that no handler writes to a closed or
  // reused descriptor.
  set_action(SIG_IGN);
  ::close(g_write_end.exchange(-1));
  ::close(read_end_);
}

}  // namespace morvane::app
