/*
 * Checks how one active room is stored, read, replaced and deleted, with its text in the
 * credential store and a reference row in the database. The row's id is the key to the text, which
 * lets the tests read or overwrite the text behind the functions' back. A read has two layers: the
 * outer result says whether reading worked, the inner optional whether there is a room. The last
 * test leaves storage out and looks only at how a record is read from JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "companion/varrel_room.hpp"
#include "platform/memory_credential_store.hpp"
#include "secrets/secret_db_fixture.hpp"
#include "utils/json/codec.hpp"

namespace morvane::companion {
namespace {

const std::string kToken(32, 't');
const std::string kKey(43, 'k');
const std::string kHash(64, 'a');

VarrelRoomRecord room(std::string id = "room-1") { return VarrelRoomRecord{std::move(id), kToken, kKey, kHash, ""}; }

class VarrelRoomTest : public secrets::testing::SecretDbTest {
 protected:
  // Expects exactly one reference for the owner. It uses EXPECT and falls back to an empty id
  // because gtest's ASSERT macros can't be used in a function that returns a value.
  std::string stored_id() {
    auto refs = secrets::secret_list_for_owner(store(), "varrel", "desktop");
    EXPECT_TRUE(refs.has_value() && refs->size() == 1u);
    return refs && !refs->empty() ? refs->front().id : std::string();
  }
  // Puts `text` in the credential store in the room's place, as another
  // program could.
  void replace_stored_text(const std::string& text) {
    ASSERT_TRUE(credentials_->write(stored_id(), text).has_value());
  }
};

TEST_F(VarrelRoomTest, StoresOneRoomAsCompactJsonAndReplacesIt) {
  auto none = read_active_varrel_room(store());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store_active_varrel_room(store(), room("room-1")).has_value());
  const std::string id = stored_id();
  auto text = credentials_->read(id);
  ASSERT_TRUE(text.has_value());
  // Pins the exact text, including the order of the members and the absence of spaces.
  EXPECT_EQ(*text, R"({"roomId":"room-1","roomToken":")" + kToken + R"(","key":")" + kKey + R"(","codeHash":")" +
                       kHash + R"(","createdAt":""})");
  auto ref = row(id);
  ASSERT_TRUE(ref.has_value());
  EXPECT_FALSE(ref->provider.has_value());

  ASSERT_TRUE(store_active_varrel_room(store(), room("room-2")).has_value());
  EXPECT_EQ(row_count(), 1);
  auto read = read_active_varrel_room(store());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, room("room-2"));
  // The id was taken before the second store, so finding its row here shows that replacing a room
  // keeps the row and its id. The read just above is what sets last_used_at.
  EXPECT_TRUE(this->row(id)->last_used_at.has_value());

  ASSERT_TRUE(delete_active_varrel_room(store()).has_value());
  EXPECT_EQ(row_count(), 0);
  EXPECT_FALSE(credentials_->read(id).has_value());
  // Deleting when there is nothing to delete succeeds, and the read after it reports no room
  // rather than an error.
  EXPECT_TRUE(delete_active_varrel_room(store()).has_value());
  EXPECT_FALSE(read_active_varrel_room(store())->has_value());
}

TEST_F(VarrelRoomTest, RefusedRoomsLeaveTheEarlierOne) {
  ASSERT_TRUE(store_active_varrel_room(store(), room("kept")).has_value());
  struct Case {
    const char* what;
    VarrelRoomRecord room;
  };
  // Each case breaks one rule and keeps the other fields valid. The blank id mixes a space, a tab
  // and U+3000, so blank means more than ASCII spaces.
  const Case refused[] = {
      {"hash of 63", {"r", kToken, kKey, std::string(63, 'a'), ""}},
      {"hash of 65", {"r", kToken, kKey, std::string(65, 'a'), ""}},
      {"token of 31", {"r", std::string(31, 't'), kKey, kHash, ""}},
      {"key of 31", {"r", kToken, std::string(31, 'k'), kHash, ""}},
      {"blank id", {" \t\u3000", kToken, kKey, kHash, ""}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto stored = store_active_varrel_room(store(), c.room);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), kVarrelRoomInvalid);
  }
  EXPECT_EQ((*read_active_varrel_room(store()))->room_id, "kept");

  // Lengths count bytes: 32 bytes of two-byte characters pass, and any createdAt does.
  VarrelRoomRecord edge{"r", std::string(16, 'x') + std::string(8, 'y') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", kToken,
                        kHash, "not a time"};
  // The token is 16 + 8 + 4 × 2 = 32 bytes but only 28 characters, so counting characters would
  // refuse it. The key is kToken, whose 32 bytes are one more than the refused 31.
  EXPECT_TRUE(store_active_varrel_room(store(), edge).has_value());
}

TEST_F(VarrelRoomTest, AnInvalidStoredRoomFailsEveryReadAndNeverShowsItsCredentials) {
  ASSERT_TRUE(store_active_varrel_room(store(), room()).has_value());
  const std::string whole = json::to_json_text(room());
  struct Case {
    const char* what;
    std::string stored;
    std::string error_start;
  };
  // Encoding `whole` a second time makes it a JSON string, a valid document of the wrong type. The
  // text that isn't JSON carries the token, to catch a parser message that quotes its input; only
  // the start of that error is pinned.
  const Case cases[] = {
      {"no codeHash", R"({"roomId":"r","roomToken":")" + kToken + R"(","key":")" + kKey + R"(","createdAt":""})",
       "Stored Varrel room is invalid: missing field `codeHash`"},
      {"the room as one string", json::to_json_text(whole),
       "Stored Varrel room is invalid: invalid type: string, expected struct VarrelRoomRecord"},
      {"not JSON", "room " + kToken, "Stored Varrel room is invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replace_stored_text(c.stored);
    // The second round shows that a failed read leaves the stored text as it was and fails the
    // same way again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto read = read_active_varrel_room(store());
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().starts_with(c.error_start)) << read.error();
      EXPECT_EQ(read.error().find(kToken), std::string::npos) << read.error();
      EXPECT_EQ(read.error().find(kKey), std::string::npos) << read.error();
    }
  }
  // A room that can't be read can still be deleted, which is the way out of this state.
  ASSERT_TRUE(delete_active_varrel_room(store()).has_value());
  EXPECT_FALSE(read_active_varrel_room(store())->has_value());
}

TEST(VarrelRoomRecordTest, ReadsBothFormsAndNamesAStringByItsKindOnly) {
  // In the array form position alone decides the field: id, token, key, hash, createdAt.
  auto positional = json::from_json_text<VarrelRoomRecord>(
      R"(["room-1",")" + kToken + R"(",")" + kKey + R"(",")" + kHash + R"(",""])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(*positional, room());

  const std::string secret_text = "token " + kToken;
  // A string is reported without its content because it may hold a credential, whereas the integer
  // below is shown as `7`.
  auto from_value = json::from_json_value<VarrelRoomRecord>(nlohmann::json(secret_text));
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error(), "invalid type: string, expected struct VarrelRoomRecord");
  EXPECT_EQ(json::from_json_value<VarrelRoomRecord>(nlohmann::json(7)).error(),
            "invalid type: integer `7`, expected struct VarrelRoomRecord");
  EXPECT_EQ(json::from_json_value<VarrelRoomRecord>(nlohmann::json::array()).error(),
            "invalid length 0, expected struct VarrelRoomRecord with 5 elements");
}

}  // namespace
}  // namespace morvane::companion
