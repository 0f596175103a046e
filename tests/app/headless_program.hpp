#pragma once

// The built program under --headless, and the database it leaves behind,
// for end-to-end tests of the commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "app/data_folder.hpp"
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

// `env` with each of `extra` replacing a variable of the same name or added.
inline std::vector<std::pair<std::string, std::string>> with_extra(
    std::vector<std::pair<std::string, std::string>> env, const std::vector<std::pair<std::string, std::string>>& extra) {
  for (const auto& [name, value] : extra) {
    auto same = std::find_if(env.begin(), env.end(), [&](const auto& entry) { return entry.first == name; });
    if (same != env.end()) {
      same->second = value;
    } else {
      env.emplace_back(name, value);
    }
  }
  return env;
}

class Program {
 public:
  explicit Program(const TempFolder& home, const std::vector<std::pair<std::string, std::string>>& extra_env = {})
      : child_(kProgram, {"--headless"}, with_extra(program_env(home), extra_env)) {}

  json ask(const std::string& command, const json& args = json::object()) {
    const int id = send(command, args);
    auto answer = receive();
    EXPECT_EQ(answer["id"], id) << raw_;
    return answer;
  }

  // A request without waiting for its answer; its id.
  int send(const std::string& command, const json& args = json::object()) {
    const int id = ++next_id_;
    child_.write(json({{"id", id}, {"cmd", command}, {"args", args}}).dump() + "\n");
    return id;
  }

  // The next line the program writes.
  json receive() {
    auto line = child_.read_line(kBound);
    EXPECT_TRUE(line.has_value()) << "no answer; " << child_.stderr_text();
    if (!line) return json();
    raw_ = *line;
    return json::parse(*line);
  }

  pid_t pid() const { return child_.pid(); }

  // What the program wrote on standard error so far.
  const std::string& stderr_text() const { return child_.stderr_text(); }

  // The last answer exactly as the program wrote it.
  const std::string& raw() const { return raw_; }

  void stop() {
    child_.close_stdin();
    EXPECT_EQ(child_.wait_exit(kBound), 0) << child_.stderr_text();
  }

 private:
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

// The data folder the program makes in `home`.
inline fs::path data_folder(const TempFolder& home) { return home.path() / "com.morvane.desktop"; }

// The first column of the first row of `sql`, read beside the running
// program: a read-only SQLite connection, which its own lock does not stop.
inline std::string read_beside(const TempFolder& home, const std::string& sql) {
  sqlite3* db = nullptr;
  const fs::path file = data_folder(home) / kDatabaseFileName;
  sqlite3_stmt* statement = nullptr;
  const bool read = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                    sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
                    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
                    sqlite3_step(statement) == SQLITE_ROW;
  EXPECT_TRUE(read) << sqlite3_errmsg(db);
  const auto* text = read ? sqlite3_column_text(statement, 0) : nullptr;
  std::string value = text ? reinterpret_cast<const char*>(text) : "";
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// Every byte the program left in its database files (the database and its log).
inline std::string database_bytes(const TempFolder& home) {
  std::string bytes;
  const fs::path base = home.path() / "com.morvane.desktop" / kDatabaseFileName;
  for (const std::string suffix : {"", "-wal"}) {
    std::ifstream file(base.string() + suffix, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(file), {});
  }
  return bytes;
}

// The value the Secret Service holds for a secret reference, as
// `secret-tool` reads it; empty when there is none.
inline std::string keyring_item(const std::string& reference) {
  std::string out;
  const std::string command = "secret-tool lookup service quillet account '" + reference + "' 2>/dev/null";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The reference under which the program keeps one secret of a record in the
// keyring; empty when there is none. Read while no program holds the database.
inline std::string secret_reference(const TempFolder& home, const std::string& owner_type,
                                    const std::string& owner_id, const std::string& kind, const std::string& label) {
  Database db(data_folder(home));
  return db.text(fmt::format(
      "SELECT COALESCE((SELECT id FROM secret_refs WHERE owner_type = '{}' AND owner_id = '{}' AND kind = '{}' AND "
      "label = '{}'), '')",
      owner_type, owner_id, kind, label));
}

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
