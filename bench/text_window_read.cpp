// One window of a large text file: read whole every time, against a run
// that already knows the file's digest and reads only as far as the window.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "file_access/local_files/read_digest_cache.hpp"
#include "file_access/local_files/text_window.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane::file_access;

const std::string& large_file() {
  static const std::string path = [] {
    const std::string file = (morvane::bench::bench_folder("text_window") / "rows.txt").string();
    std::ofstream out(file, std::ios::binary);
    const std::string row(99, 'r');
    for (int i = 0; i < (256 << 20) / 100; ++i) out << row << '\n';
    return file;
  }();
  return path;
}

void read_once(int fd, ReadDigestCache* digests) {
  if (::lseek(fd, 0, SEEK_SET) != 0) morvane::bench::fail("seek failed");
  auto window = read_text_window_from(fd, TextWindowSource{"read_file", large_file(), std::nullopt},
                                      TextWindowRequest{}, [](std::string_view why) { return std::string(why); },
                                      digests);
  morvane::bench::check(window, "window");
  benchmark::DoNotOptimize(window);
}

void read_window(benchmark::State& state, ReadDigestCache* digests) {
  const int fd = ::open(large_file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) morvane::bench::fail("open failed");
  // The run's first read of the file is whole either way.
  read_once(fd, digests);
  for (auto _ : state) read_once(fd, digests);
  ::close(fd);
}

void BM_WindowOfAnUnknownFile(benchmark::State& state) { read_window(state, nullptr); }

void BM_WindowOfAFileReadBefore(benchmark::State& state) {
  ReadDigestCache digests;
  read_window(state, &digests);
}

BENCHMARK(BM_WindowOfAnUnknownFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowOfAFileReadBefore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
