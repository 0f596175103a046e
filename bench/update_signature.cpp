// The installer's signature check must cost no more than minisign's own
// check of the same file: verify_update_signature over the installer's bytes
// in memory (as a download or a read staged file holds them) is timed beside
// `minisign -Vm` on one 256 MiB file signed once (the file stays in the page
// cache). Compare the two rows; within 1.2x is the goal.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>
#include <fstream>
#include <string>

#include "bench_check.hpp"
#include "release_fake/release_fake.hpp"
#include "updates/update_signature.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kInstallerBytes = 256u << 20;

struct SignedFile {
  fs::path folder = fs::temp_directory_path() / ("morvane-bench-update-" + std::to_string(::getpid()));
  fs::path file = folder / "setup.exe";
  std::unique_ptr<morvane::testing::MinisignKey> key;
  std::string signature;

  SignedFile() {
    fs::create_directories(folder);
    {
      std::string bytes(kInstallerBytes, '\0');
      std::uint64_t x = 88172645463325252ull;
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
      }
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    key = std::make_unique<morvane::testing::MinisignKey>(folder / "keys");
    signature = key->sign(file);
  }
  ~SignedFile() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const SignedFile& signed_file() {
  static const SignedFile made;
  return made;
}

void bench_verify_update_signature(benchmark::State& state) {
  const auto& input = signed_file();
  const std::string public_key = input.key->public_key_base64();
  // The installer is in memory when it is checked: downloaded, or read once.
  std::string bytes(fs::file_size(input.file), '\0');
  std::ifstream(input.file, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  for (auto _ : state) {
    morvane::bench::check(morvane::updates::verify_update_signature(public_key, input.signature, bytes),
                          "verify_update_signature");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

void bench_minisign_verify(benchmark::State& state) {
  const auto& input = signed_file();
  const std::vector<std::string> argv = {"minisign", "-Vm", input.file.string(), "-p",
                                         input.key->public_key_file().string(), "-q"};
  for (auto _ : state) {
    if (morvane::testing::run_program(argv, input.folder / "minisign-verify.log") != 0) {
      morvane::bench::fail("minisign -Vm refused the file");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

}  // namespace

BENCHMARK(bench_verify_update_signature)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(bench_minisign_verify)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
