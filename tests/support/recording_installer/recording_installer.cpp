// Stands for the release's installer in the update tests: records how it
// was started into the file named by MORVANE_TEST_INSTALLER_RECORD and ends.
// Built twice, with different markers, so that a test can tell which build
// ran.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#ifndef RECORDING_INSTALLER_MARKER
#error "RECORDING_INSTALLER_MARKER names this build"
#endif

namespace {

bool is_dev_null(int fd) {
  struct stat open_file {};
  struct stat null_device {};
  return ::fstat(fd, &open_file) == 0 && ::stat("/dev/null", &null_device) == 0 &&
         S_ISCHR(open_file.st_mode) && open_file.st_rdev == null_device.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("MORVANE_TEST_INSTALLER_RECORD");
  if (record == nullptr || *record == '\0') return 2;
  nlohmann::json arguments = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  const nlohmann::json seen = {
      {"arguments", arguments},
      {"stdinIsDevNull", is_dev_null(STDIN_FILENO)},
      {"stdoutIsDevNull", is_dev_null(STDOUT_FILENO)},
      {"sessionLeader", ::getsid(0) == ::getpid()},
      {"marker", RECORDING_INSTALLER_MARKER},
  };
  // Renamed into place, so that a reader never sees half a record.
  const std::string partial = std::string(record) + ".partial";
  std::FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return 3;
  const std::string text = seen.dump();
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) return 3;
  return std::rename(partial.c_str(), record) == 0 ? 0 : 3;
}
