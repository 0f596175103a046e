#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "file_access/file_access_db_fixture.hpp"

namespace morvane::file_access::testing {

// A database plus a real folder tree to grant, pin and remove.
class FileAccessFsTest : public FileAccessDbTest {
 protected:
  void SetUp() override {
    FileAccessDbTest::SetUp();
    root_ = std::filesystem::canonical(folder_) / "tree";
    std::filesystem::create_directories(root_);
  }

  // The absolute path of a name inside the tree.
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

  std::string make_folder(const std::string& relative) {
    std::filesystem::create_directories(root_ / relative);
    return at(relative);
  }

  std::string make_file(const std::string& relative, const std::string& text = "x") {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
    return at(relative);
  }

  std::filesystem::path root_;
};

}  // namespace morvane::file_access::testing
