/*
 * Gives each test its own skill folder with a SQLite database inside, and exposes the service as a
 * SkillSource for runs. The constructor sets everything up and the destructor takes it down, so
 * one object should live as long as the test's use of its source.
 */
#pragma once

// A skill service over a fresh data folder and database, for tests of the
// executors that read skills as runs do.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "orchestrator/executors/skill_source.hpp"
#include "skills/skills.hpp"

namespace morvane::orchestrator::testing {

class SkillServiceFolder {
 public:
  explicit SkillServiceFolder(const std::string& name)
      : data_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    // Clears anything left by an earlier process that had the same name and process id.
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    auto db = db::open_database(data_ / "skills.sqlite");
    EXPECT_TRUE(db.has_value()) << db.error();
    db_ = *db;
    auto service = skills::ensure_skills_folder(data_, db_);
    EXPECT_TRUE(service.has_value()) << service.error();
    service_ = *service;
  }
  // Storage is shut down before the folder is deleted, because the database file lies inside it.
  ~SkillServiceFolder() {
    (void)db::shutdown_storage(db_);
    std::filesystem::remove_all(data_);
  }

  const std::filesystem::path& root() const { return service_.root; }
  const skills::SkillService& service() const { return service_; }
  std::shared_ptr<const SkillSource> source() const { return service_skill_source(service_); }

 private:
  std::filesystem::path data_;
  db::DbHandle db_;
  skills::SkillService service_;
};

}  // namespace morvane::orchestrator::testing
