/*
 * Gives each journal test a fresh database in its own folder, with short helpers to seed, write
 * and read it. SetUp opens the database, and TearDown shuts it down before deleting the folder.
 * The helpers run a job against a transaction and hand back its result, or turn a failure into a
 * test failure or a fallback value. The constants at the end describe one tiny image as bytes,
 * base64 text and stored digest, so tests can compare what the journal keeps with what it returns.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "journal/journal.hpp"

namespace morvane::journal::testing {

// A real database file at the current schema, opened through the kernel.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel test processes, and the random number separates tests
    // within one process.
    std::random_device seed;
    folder_ = std::filesystem::temp_directory_path() /
              ("morvane-journal-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(folder_);
    auto handle = db::open_database(folder_ / "app.sqlite");
    // On failure this leaves SetUp with handle_ still empty, which is why TearDown checks it.
    ASSERT_TRUE(handle.has_value()) << handle.error();
    handle_ = *handle;
  }

  void TearDown() override {
    if (handle_) (void)db::shutdown_storage(*handle_);
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Needs a successful SetUp, since dereferencing an empty optional is undefined.
  const db::DbHandle& handle() const { return *handle_; }

  template <class F>
  auto write(F&& job) {
    return db::db_write(handle(), "test.journal.write", "test", std::forward<F>(job));
  }
  template <class F>
  auto read(F&& job) {
    return db::db_read(handle(), "test.journal.read", "test", std::forward<F>(job));
  }

  // A session row with its initial epoch.
  void make_session(const std::string& session, const std::string& prefix_json = "{\"instructions\":null,"
                                                                                 "\"messages\":[],\"tools\":[],"
                                                                                 "\"deferred_tools\":null,"
                                                                                 "\"tool_choice\":\"Auto\","
                                                                                 "\"response_format\":null}") {
    // Both inserts share one job, the session row first and then its epoch 0, and the first
    // failing step returns its message.
    auto made = write([&](db::Transaction& tx) -> std::expected<void, std::string> {
      auto stmt = tx.prepare("INSERT INTO agent_sessions(id) VALUES(?1)");
      if (!stmt) return std::unexpected(stmt.error().message);
      if (auto done = stmt->bind(1, session); !done) return std::unexpected(done.error().message);
      if (auto done = stmt->run(); !done) return std::unexpected(done.error().message);
      auto epoch = tx.prepare(
          "INSERT INTO agent_epochs(session_id,epoch,prefix_json,config_hash,retained_seq,reason) "
          "VALUES(?1,0,?2,'cfg',1,'initial')");
      if (!epoch) return std::unexpected(epoch.error().message);
      if (auto done = epoch->bind_all(session, prefix_json); !done) return std::unexpected(done.error().message);
      if (auto done = epoch->run(); !done) return std::unexpected(done.error().message);
      return {};
    });
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(made.has_value()) << made.error();
  }

  // On success the value is the new event's sequence number.
  std::expected<std::int64_t, std::string> append(const std::string& session, const std::string& source,
                                                  const std::string& kind, const std::string& payload) {
    return write([=](db::Transaction& tx) { return journal_append_event(tx, session, source, kind, payload); });
  }

  // One column of one row, as text ("" when no row).
  std::string query_text(const std::string& sql) {
    auto value = read([=](db::Transaction& tx) -> std::expected<std::string, std::string> {
      auto text = tx.query_text(sql);
      if (!text) return std::unexpected(text.error().message);
      return *text;
    });
    // A failed query also gives "", so bad SQL looks the same as a missing row.
    return value.value_or("");
  }
  std::int64_t query_int(const std::string& sql) {
    auto value = read([=](db::Transaction& tx) -> std::expected<std::int64_t, std::string> {
      auto n = tx.query_int64(sql);
      if (!n) return std::unexpected(n.error().message);
      return *n;
    });
    EXPECT_TRUE(value.has_value()) << value.error();
    // A failure is recorded above, and -1 lets the test continue with a value that no count can
    // equal.
    return value.value_or(-1);
  }
  // The string may hold several statements separated by semicolons.
  std::expected<void, std::string> exec(const std::string& sql) {
    return write([=](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto done = tx.execute(sql); !done) return std::unexpected(done.error().message);
      return {};
    });
  }

  std::filesystem::path folder_;
  std::optional<db::DbHandle> handle_;
};

// Eight bytes of a PNG signature and a chunk length: enough to be an image here.
inline const std::string kPngBytes("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
// Twelve bytes make four groups of three, hence sixteen characters and no padding.
inline constexpr std::string_view kPngBase64 = "iVBORw0KGgoAAAAN";
// Holds for these bytes as image/png only; the same bytes stored as image/jpeg get another
// reference.
inline constexpr std::string_view kPngDigest = "0b0d9283d1f04ed4c1553515bdcfd81d9c2ff3a026d906f847e3266da5a30a7a";

}  // namespace morvane::journal::testing
