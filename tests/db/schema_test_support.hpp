/*
 * Gives database tests a temporary folder, a thin SQLite connection and small file helpers. A test
 * usually creates a TempFolder, opens a RawDb on a path inside it, builds its fixture with exec
 * and reads results back as text through rows, text or integer. Problems are reported as
 * GoogleTest failures, so the helpers belong inside a running test. Declare the folder before the
 * connection, so that reverse destruction closes the database before its files are removed.
 */
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::db::schema_test {

// A private folder under the system temporary folder, removed afterwards.
class TempFolder {
public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-schema-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer itself, which is why pattern must be
    // writable and holds the real folder name afterwards.
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal here instead of throwing, as an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A plain connection for building fixtures and looking at results.
class RawDb {
public:
  explicit RawDb(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    // Waits up to 5 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    // Fixtures need no durability; this keeps the tests fast.
    sqlite3_exec(db_, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  // The handle has one owner; a copy would close it a second time.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* get() const { return db_; }

  void exec(std::string_view sql) {
    char* message = nullptr;
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    // ASSERT leaves only this function, so the calling test carries on unless it checks for the
    // failure itself.
    ASSERT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\nin: " << text.substr(0, 400);
  }

  // The error text of a statement that must fail.
  std::string exec_error(std::string_view sql) {
    char* message = nullptr;
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    // Copied before the free below, since the message buffer belongs to SQLite's allocator. The
    // "<succeeded>" text makes a comparison with an expected error fail visibly.
    std::string out = rc == SQLITE_OK ? std::string("<succeeded>") : std::string(message ? message : "");
    sqlite3_free(message);
    return out;
  }

  // Every row as texts (NULL as "<null>").
  std::vector<std::vector<std::string>> rows(std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so no terminated copy is needed. Only the first statement in the text
    // is compiled.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db_) << " in " << sql;
    if (rc != SQLITE_OK) {
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // Must come before sqlite3_column_bytes: this call may convert the value to text, and the
        // byte count then refers to that text. Using the count also keeps embedded zero bytes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
                              : std::string("<null>"));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string text(std::string_view sql) {
    auto all = rows(sql);
    EXPECT_FALSE(all.empty()) << sql;
    // The first column of the first row; further rows are ignored.
    return all.empty() || all[0].empty() ? std::string("<none>") : all[0][0];
  }

  std::int64_t integer(std::string_view sql) { return std::stoll(text(sql)); }

private:
  sqlite3* db_ = nullptr;
};

// Reads without newline translation, so contents can be compared byte for byte. A file that cannot
// be opened gives an empty string.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files in the folder whose names contain `part`.
inline std::vector<std::filesystem::path> files_containing(const std::filesystem::path& folder,
                                                           std::string_view part) {
  std::vector<std::filesystem::path> out;
  // Looks at direct entries only, subfolders included but not entered. The order is unspecified,
  // so sort before comparing lists.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().find(part) != std::string::npos) {
      out.push_back(entry.path());
    }
  }
  return out;
}

}  // namespace morvane::db::schema_test
