#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/app_test_support.hpp"
#include "utils/semantic_version.hpp"

// Files of the update tests, in a fresh temporary folder.
namespace morvane::updates::testing {

using app::testing::TempFolder;

// The version the tests run as.
inline const SemanticVersion kRunning = parse_semantic_version("0.1.9").value();

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// In one read: test code is built unoptimised, and an installer of hundreds
// of MB took seconds byte by byte.
inline std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (!in || error) return {};
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace morvane::updates::testing
