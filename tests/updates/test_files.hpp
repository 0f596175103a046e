#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/app_test_support.hpp"

// Files of the update tests, in a fresh temporary folder.
namespace morvane::updates::testing {

using app::testing::TempFolder;

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace morvane::updates::testing
