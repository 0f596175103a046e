/*
 * Gives the chat tests a database fixture with short helpers for conversations, messages and runs,
 * plus a read wrapper. Conversations and messages go through the storage functions inside a write
 * transaction, while runs are inserted with plain SQL. A conversation is created first, and the
 * other helpers then refer to it by id.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "chat/conversation_lifecycle.hpp"
#include "chat/transcript_storage.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "file_access/file_access_db_fixture.hpp"

namespace morvane::chat::testing {

// A created database with helpers that write rows the way the storage
// operations do, or directly where a test needs a row no operation makes.
class ChatDbTest : public file_access::testing::FileAccessDbTest {
 protected:
  void create(const std::string& id, const std::string& updated_at = "2026-01-01T00:00:00Z", bool hidden = false) {
    auto done = write([&](db::Transaction& tx) { return insert_conversation(tx, id, "T " + id, updated_at, hidden); });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  void add_message(const std::string& conversation, const std::string& id, const std::string& created_at,
                   const std::string& role = "user", std::optional<std::string> agent = std::nullopt,
                   const std::string& content = "hello") {
    // The fields are filled by position, so a change in the struct's order must be followed here.
    // The message brings its own id, which is why the id callback below returns a dummy.
    NewChatMessage message{role, content, created_at, {}, id, std::move(agent)};
    auto done = write([&](db::Transaction& tx) {
      return insert_chat_message(tx, conversation, {message}, [](std::string_view) { return std::string("unused"); });
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  void add_run(const std::string& conversation, const std::string& id, const std::string& status,
               const std::string& started_at = "2026-01-01T00:00:00Z") {
    exec("INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) VALUES ('" + id +
         "', '" + conversation + "', 'm', '" + status + "', '" + started_at + "')");
  }

  template <class F>
  auto read(F&& closure) {
    // Hands back the closure's result as db_read gives it, so a test can check both value and
    // error.
    return db::db_read(db(), "test.read", "test", std::forward<F>(closure));
  }
};

}  // namespace morvane::chat::testing
