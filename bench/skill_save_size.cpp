// A skill body and a binary resource over their limits, sent through the
// headless program at 4 and 32 MiB: the refusal's cost in processor time and
// peak memory must grow no faster than the size. The goal: the time per MiB
// and the peak's growth per byte at 32 MiB are at most twice those at 4 MiB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "utils/base64.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "headless_program.hpp"

namespace {

using namespace morvane;
using nlohmann::json;

constexpr double kGoal = 2.0;

// User and system time of the process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double peak_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024;
  return 0;
}

json skill_body(std::size_t size) {
  return {{"input", {{"name", "big"}, {"description", "d"}, {"body", std::string(size, 'b')}, {"enabled", true}}}};
}

json resource(std::size_t size) {
  return {{"input", {{"skillId", "res"}, {"path", "big.bin"}, {"contentBase64", base64_encode(std::string(size, 'z'))}}}};
}

struct Cost {
  double seconds_per_mib = 0;
  double peak_per_byte = 0;
};

// One refused request of `size` in a program of its own, after a first
// small request has set its baseline: processor time per MiB, and the
// growth of the peak per byte of the request line.
template <class Args>
Cost refusal_cost(const char* command, Args&& args_of, std::size_t size) {
  static int program_count = 0;
  bench::HeadlessProgram program(bench::bench_folder("skill-save") / std::to_string(++program_count));
  program.value("save_skill", {{"input", {{"name", "res"}, {"description", "d"}, {"body", "b"}, {"enabled", true}}}});
  (void)program.answer(command, args_of(1024));
  const json args = args_of(size);
  const double sent = static_cast<double>(args.dump().size());
  const double peak_before = peak_bytes(program.pid());
  const double before = cpu_seconds(program.pid());
  const json answer = program.answer(command, args);
  if (answer["ok"] != false) bench::fail(std::string(command) + " was not refused");
  return {(cpu_seconds(program.pid()) - before) / (static_cast<double>(size) / (1 << 20)),
          (peak_bytes(program.pid()) - peak_before) / sent};
}

template <class Args>
void measure(benchmark::State& state, const char* command, Args&& args_of) {
  double small_time = 0, large_time = 0, small_memory = 0, large_memory = 0;
  for (auto _ : state) {
    const Cost small = refusal_cost(command, args_of, 4 << 20);
    const Cost large = refusal_cost(command, args_of, 32 << 20);
    small_time += small.seconds_per_mib;
    large_time += large.seconds_per_mib;
    small_memory = std::max(small_memory, small.peak_per_byte);
    large_memory = std::max(large_memory, large.peak_per_byte);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double time_ratio = large_time / small_time;
  const double memory_ratio = large_memory / small_memory;
  state.counters["s_per_MiB_4"] = small_time / iterations;
  state.counters["s_per_MiB_32"] = large_time / iterations;
  state.counters["peak_per_byte_4"] = small_memory;
  state.counters["peak_per_byte_32"] = large_memory;
  if (time_ratio > kGoal)
    bench::fail(std::string(command) + ": time per MiB grows " + std::to_string(time_ratio) + " times");
  if (memory_ratio > kGoal)
    bench::fail(std::string(command) + ": peak per byte grows " + std::to_string(memory_ratio) + " times");
}

void BM_RefusedSkillBodyBySize(benchmark::State& state) { measure(state, "save_skill", skill_body); }
void BM_RefusedResourceBySize(benchmark::State& state) { measure(state, "write_skill_resource_binary", resource); }

BENCHMARK(BM_RefusedSkillBodyBySize)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefusedResourceBySize)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
