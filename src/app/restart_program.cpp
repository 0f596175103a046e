#include "app/restart_program.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/log.hpp"

namespace morvane::app {

void restart_program(char** argv) {
  // Whatever the old process buffered belongs before the new one's output.
  std::fflush(nullptr);
  // Ignored dispositions would pass to the new program.
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) std::signal(signal, SIG_DFL);
  ::execv("/proc/self/exe", argv);
  log_line("app", std::string("restart failed: ") + std::strerror(errno));
}

}  // namespace morvane::app
