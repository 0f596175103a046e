/*
 * Runs a producer on a raw pthread, since std::thread has no way to set the stack size. A `Job` on
 * the caller's stack carries the function in and the result out; the join keeps it alive for the
 * thread and makes the result readable without a lock.
 */
#include "app/configuration_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <optional>
#include <source_location>

#include "utils/async/panic.hpp"

namespace morvane::app {

namespace {

struct Job {
  const std::function<ProcessConfig()>* produce;
  std::optional<ProcessConfig> result;
};

void* configuration_entry(void* data) {
  auto* job = static_cast<Job*>(data);
  // An exception leaving a thread's entry function would terminate the process, so it has to end
  // here; `result` then stays empty.
  async::run_guarded([job] { job->result = (*job->produce)(); });
  return nullptr;
}

}  // namespace

std::expected<ProcessConfig, int> produce_configuration(const std::function<ProcessConfig()>& produce,
                                                        std::size_t stack_bytes) {
  Job job{&produce, std::nullopt};
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = pthread_attr_init(&attributes) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
              pthread_create(&thread, &attributes, &configuration_entry, &job) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    async::report_panic(async::format_location(std::source_location::current()), kConfigurationThreadFailed);
    return std::unexpected(kFatalExitStatus);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "%s\n", kConfigurationPanicked);
    return std::unexpected(kFatalExitStatus);
  }
  return std::move(*job.result);
}

}  // namespace morvane::app
