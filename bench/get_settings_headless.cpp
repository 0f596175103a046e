// 10,000 pipelined get_settings requests through `morvane --headless`: the
// program's CPU time for them (user and system, all threads) and the wall
// time, after one answered request has warmed it up. The program is taken
// from MORVANE_BIN, or from ../src/morvane beside this benchmark's folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Runs the program as a child with its input and output on pipes, sends one request and waits for
// the answer, then sends the rest from a second thread while the main thread reads. CPU time is
// the difference of two readings from /proc, taken around the same stretch as the wall clock.
constexpr int kCalls = 10000;

std::filesystem::path program_path() {
  if (const char* bin = std::getenv("MORVANE_BIN")) return bin;
  // Going up twice leaves the executable's own folder: /build/bench/x gives /build, then
  // /build/src/morvane.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "src" / "morvane";
}

// User plus system time of a live process, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0;
  unsigned long stime = 0;
  // Counting starts at 3 because the pid and the command name, fields 1 and 2, were cut off; user
  // time is field 14 and system time field 15.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// It has no destructor: closing both pipe ends and waiting for the child is left to the caller.
struct Headless {
  pid_t pid = -1;
  int to_child = -1;
  FILE* from_child = nullptr;
};

Headless start(const std::filesystem::path& data_home) {
  int in[2];
  int out[2];
  // Close-on-exec drops the original pipe ends in the new program, while the dup2 copies on 0 and
  // 1 stay open. Otherwise the child would hold the write end of its own input and never see it
  // end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const std::string program = program_path().string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copy of the write end is closed by now, so a child that exits, or fails to exec,
  // shows up as end of file here and not as an endless wait.
  return Headless{pid, in[1], ::fdopen(out[0], "r")};
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from where it stopped. With
    // SIGPIPE ignored, a child that is gone gives -1 here.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

// Reads `count` answer lines; false when the program ended first.
bool read_answers(FILE* from, int count) {
  // getline allocates this buffer and grows it as needed; it is reused for each line and freed
  // once.
  char* line = nullptr;
  std::size_t size = 0;
  int seen = 0;
  while (seen < count && ::getline(&line, &size, from) > 0) {
    // An answer without "ok":true ends the reading, so one failed call makes the whole count fall
    // short.
    if (std::string_view(line).find("\"ok\":true") == std::string_view::npos) break;
    ++seen;
  }
  std::free(line);
  return seen == count;
}

void BM_GetSettingsPipelined(benchmark::State& state) {
  const auto data_home = std::filesystem::temp_directory_path() / ("morvane-bench-headless-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data_home);
  ::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    Headless child = start(data_home);
    write_all(child.to_child, "{\"id\":0,\"cmd\":\"get_settings\",\"args\":{}}\n");
    if (!read_answers(child.from_child, 1)) {
      state.SkipWithError("the headless program gave no answer");
      break;
    }
    std::string requests;
    // Id 0 went to the warm-up. The text is built before the clocks are read, so making it is not
    // measured.
    for (int i = 1; i <= kCalls; ++i) {
      requests += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"get_settings\",\"args\":{}}\n";
    }
    const double cpu_before = process_cpu_seconds(child.pid);
    const auto wall_start = std::chrono::steady_clock::now();
    // Writing and reading must overlap: a pipe holds little, and a single thread could block on
    // the child's full input while the child blocks on its full output.
    std::thread writer([&] { write_all(child.to_child, requests); });
    const bool answered = read_answers(child.from_child, kCalls);
    writer.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // Read before waitpid, since a reaped process no longer has a /proc entry.
    const double cpu = process_cpu_seconds(child.pid) - cpu_before;
    ::close(child.to_child);
    std::fclose(child.from_child);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (!answered) {
      state.SkipWithError("not every request was answered");
      break;
    }
    state.SetIterationTime(wall);
    state.counters["calls_per_wall_second"] = kCalls / wall;
    // A short run can show zero ticks, hence the guard. For scale, 0.5 CPU seconds over 10,000
    // calls is 50 microseconds a call.
    state.counters["calls_per_cpu_second"] = cpu > 0 ? kCalls / cpu : 0;
    state.counters["cpu_us_per_call"] = cpu * 1e6 / kCalls;
  }
  std::error_code ec;
  std::filesystem::remove_all(data_home, ec);
}
BENCHMARK(BM_GetSettingsPipelined)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
