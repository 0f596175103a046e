#pragma once

// A fresh folder per test, files written and read whole, and ZIP archives
// made by Python's zipfile from a few lines of its code.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "skills/skills.hpp"

namespace morvane::skills::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("morvane-skills-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

// The bytes of a ZIP that `body` writes with `z`, a zipfile.ZipFile open for
// writing (deflated by default); `zipfile` and `os` are imported.
inline std::string python_zip(const fs::path& folder, const std::string& body) {
  const fs::path script = folder / "make_zip.py";
  const fs::path out = folder / "made.zip";
  write_file(script, "import os, zipfile\nwith zipfile.ZipFile('" + out.string() +
                         "', 'w', compression=zipfile.ZIP_DEFLATED) as z:\n" + body);
  EXPECT_EQ(run("python3 '" + script.string() + "'"), 0) << body;
  std::string bytes = read_file(out);
  fs::remove(out);
  fs::remove(script);
  return bytes;
}

// Entry names of a ZIP in archive order, as unzip lists them.
inline std::vector<std::string> zip_names(const fs::path& folder, const std::string& bytes) {
  const fs::path zip = folder / "listed.zip";
  const fs::path names = folder / "names.txt";
  write_file(zip, bytes);
  EXPECT_EQ(run("unzip -Z1 '" + zip.string() + "' > '" + names.string() + "'"), 0);
  std::vector<std::string> out;
  std::istringstream lines(read_file(names));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  fs::remove(zip);
  fs::remove(names);
  return out;
}

// A skill service over a data folder and database of its own.
class ServiceFolder {
 public:
  ServiceFolder() {
    auto db = db::open_database(data_.path() / "skills.sqlite");
    EXPECT_TRUE(db.has_value()) << db.error();
    db_ = *db;
    auto made = ensure_skills_folder(data_.path(), db_);
    EXPECT_TRUE(made.has_value()) << made.error();
    service_ = *made;
  }
  ~ServiceFolder() { (void)db::shutdown_storage(db_); }

  const SkillService& service() const { return service_; }
  const fs::path& root() const { return service_.root; }
  const fs::path& data() const { return data_.path(); }
  const db::DbHandle& db() const { return db_; }

  // A skill folder with a SKILL.md naming it `name`.
  fs::path add_skill(const std::string& id, const std::string& name, const std::string& body = "Body\n") const {
    write_file(root() / id / "SKILL.md", "---\nname: " + name + "\ndescription: About " + name + "\n---\n" + body);
    return root() / id;
  }

 private:
  TempDir data_;
  db::DbHandle db_;
  SkillService service_;
};

}  // namespace morvane::skills::testing
