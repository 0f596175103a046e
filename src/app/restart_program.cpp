#include "app/restart_program.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "utils/log.hpp"
#include "utils/own_environment.hpp"

namespace morvane::app {

void restart_program(char** argv) {
  // Whatever the old process buffered belongs before the new one's output.
  std::fflush(nullptr);
  // Ignored dispositions would pass to the new program.
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) std::signal(signal, SIG_DFL);
  // The new program starts with the environment this one was given: what it
  // set for itself it sets again, and remembers as its own.
  const std::vector<std::string> environment = environment_without_own_variables();
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  ::execve("/proc/self/exe", argv, envp.data());
  log_line("app", std::string("restart failed: ") + std::strerror(errno));
}

}  // namespace morvane::app
