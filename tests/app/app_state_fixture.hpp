/*
 * Gives a test one built AppState, with helpers that run raw SQL through its storage in a write or
 * a read transaction. The constructor fills state_; the destructor closes the storage first and
 * stops the runtime last.
 */
#pragma once

// A whole application state in a temporary data folder, with the in-memory
// credential store, shut down in order at the end of the test.

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/shutdown_storage.hpp"
#include "app_test_support.hpp"
#include "db/db_facade.hpp"
#include "platform/memory_credential_store.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::app::testing {

class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest() {
    auto built = build_app_state(folder_.path() / "data", runtime_, platform::make_memory_credential_store());
    EXPECT_TRUE(built.has_value()) << built.error();
    state_.emplace(std::move(*built));
  }
  ~AppStateTest() override {
    // The shutdown is handed the runtime, so it has to come before the runtime stops.
    shutdown_storage(runtime_, *state_);
    runtime_.stop();
  }

  void exec(const std::string& sql) {
    auto done = db::db_write(state_->storage, "test.exec", "test", [sql](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto ran = tx.execute(sql); !ran) return std::unexpected(ran.error().message);
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::string text(const std::string& sql) {
    auto value = db::db_read(state_->storage, "test.text", "test", [sql](db::Transaction& tx) -> std::expected<std::string, std::string> {
      auto t = tx.query_text(sql);
      if (!t) return std::unexpected(t.error().message);
      return *t;
    });
    EXPECT_TRUE(value.has_value()) << value.error();
    // A failed read is already recorded as a test failure here; the empty string only lets the
    // caller go on.
    return value.value_or("");
  }

  // Declared first and so destroyed last: the folder is removed only after the state and the
  // runtime are gone.
  TempFolder folder_;
  async::Runtime runtime_{async::RuntimeOptions{2, 2}};
  std::optional<AppState> state_;
};

}  // namespace morvane::app::testing
