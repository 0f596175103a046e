#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

inline std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace morvane::updates::testing
