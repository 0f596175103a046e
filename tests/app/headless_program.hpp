#pragma once

// The built program under --headless, and the database it leaves behind,
// for end-to-end tests of the commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app_test_support.hpp"
#include "child_process.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"

namespace morvane::app::testing {

using nlohmann::json;
namespace fs = std::filesystem;

inline std::vector<std::pair<std::string, std::string>> program_env(const TempFolder& home) {
  return program_env(home.path());
}

class Program {
 public:
  explicit Program(const TempFolder& home) : child_(kProgram, {"--headless"}, program_env(home)) {}
  // With `overrides` replacing or adding variables of the usual environment.
  Program(const TempFolder& home, const std::vector<std::pair<std::string, std::string>>& overrides)
      : child_(kProgram, {"--headless"}, with_overrides(program_env(home), overrides)) {}

  json ask(const std::string& command, const json& args = json::object()) {
    const int id = ++next_id_;
    child_.write(json({{"id", id}, {"cmd", command}, {"args", args}}).dump() + "\n");
    auto line = child_.read_line(kBound);
    EXPECT_TRUE(line.has_value()) << command << ": no answer; " << child_.stderr_text();
    if (!line) return json();
    raw_ = *line;
    auto answer = json::parse(*line);
    EXPECT_EQ(answer["id"], id) << *line;
    return answer;
  }

  pid_t pid() const { return child_.pid(); }

  // The last answer exactly as the program wrote it.
  const std::string& raw() const { return raw_; }

  void stop() {
    child_.close_stdin();
    EXPECT_EQ(child_.wait_exit(kBound), 0) << child_.stderr_text();
  }

 private:
  static std::vector<std::pair<std::string, std::string>> with_overrides(
      std::vector<std::pair<std::string, std::string>> env,
      const std::vector<std::pair<std::string, std::string>>& overrides) {
    for (const auto& [name, value] : overrides) {
      auto same = std::find_if(env.begin(), env.end(), [&](const auto& entry) { return entry.first == name; });
      if (same != env.end()) {
        same->second = value;
      } else {
        env.emplace_back(name, value);
      }
    }
    return env;
  }

  ChildProcess child_;
  int next_id_ = 0;
  std::string raw_;
};

// Runs statements on the database while no program holds it.
class Database {
 public:
  explicit Database(const fs::path& data) {
    auto db = db::open_database(data / kDatabaseFileName);
    EXPECT_TRUE(db.has_value()) << db.error();
    if (db) db_ = *db;
  }
  ~Database() {
    if (db_) (void)db::shutdown_storage(*db_);
  }

  template <class F>
  void write(F&& closure) {
    auto done = db::db_write(*db_, "test.write", "test", std::forward<F>(closure));
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  void exec(const std::string& sql) {
    write([sql](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto ran = tx.execute(sql); !ran) return std::unexpected(ran.error().message);
      return {};
    });
  }

  std::string text(const std::string& sql) {
    auto value = db::db_read(*db_, "test.read", "test", [sql](db::Transaction& tx) -> std::expected<std::string, std::string> {
      auto t = tx.query_text(sql);
      if (!t) return std::unexpected(t.error().message);
      return *t;
    });
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or("");
  }

  // Rows naming the conversation in any table with a conversation column.
  std::int64_t rows_naming(const std::string& id) {
    auto value = db::db_read(*db_, "test.read", "test", [id](db::Transaction& tx) -> std::expected<std::int64_t, std::string> {
      auto tables = tx.prepare(
          "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = 'table' AND "
          "p.name IN ('conversation_id', 'workspace_thread_id', 'id') AND m.name IN (SELECT m2.name FROM "
          "sqlite_master m2 JOIN pragma_table_info(m2.name) p2 WHERE p2.name IN ('conversation_id', "
          "'workspace_thread_id') OR m2.name = 'conversations')");
      if (!tables) return std::unexpected(tables.error().message);
      std::int64_t total = 0;
      while (*tables->step()) {
        const std::string table = tables->column_text(0);
        const std::string column = tables->column_text(1);
        if (column == "id" && table != "conversations") continue;
        auto n = tx.query_int64(fmt::format("SELECT COUNT(*) FROM \"{}\" WHERE \"{}\" = '{}'", table, column, id));
        if (!n) return std::unexpected(n.error().message);
        total += *n;
      }
      return total;
    });
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or(-1);
  }

 private:
  std::optional<db::DbHandle> db_;
};

// Lets the program create its database in `home`, then runs `sql` on it
// while no program holds it; the data folder.
inline fs::path prepared_data_folder(const TempFolder& home, const std::string& sql) {
  {
    Program program(home);
    EXPECT_EQ(program.ask("list_conversations")["ok"], true) << program.raw();
    program.stop();
  }
  const fs::path data = home.path() / "com.morvane.desktop";
  Database db(data);
  db.exec(sql);
  return data;
}

}  // namespace morvane::app::testing
