/*
 * Checks the functions that read and write secret reference rows, calling them directly inside
 * transactions instead of through the secret store. No credential entry is made or needed, so ids
 * and times can be plain literals such as "secret-1" and "t1". Writes go through in_write, which
 * runs a closure as one database write, and the outcome is then read back with the fixture's row
 * helpers.
 */
#include <gtest/gtest.h>

#include "secrets/secret_db_fixture.hpp"
#include "secrets/secret_ref_storage.hpp"

namespace morvane::secrets::testing {
namespace {

class SecretRefStorageTest : public SecretDbTest {
 protected:
  template <class F>
  auto in_write(F&& closure) {
    return db::db_write(db(), "test.secret_refs", "test", std::forward<F>(closure));
  }
};

TEST_F(SecretRefStorageTest, EmptyTableChangesNothingAndFindsNothing) {
  const SecretKey key = endpoint_key();
  auto done = in_write([key](db::Transaction& tx) -> std::expected<void, std::string> {
    auto found = find_secret_ref_id(tx, key);
    if (!found) return std::unexpected(found.error());
    EXPECT_FALSE(found->has_value());
    EXPECT_TRUE(list_secret_refs_for_owner(tx, key.owner_type, key.owner_id).value().empty());
    EXPECT_TRUE(list_secret_ref_ids_for_owner(tx, key.owner_type, key.owner_id).value().empty());
    EXPECT_TRUE(touch_secret_ref(tx, "t", "secret-none").has_value());
    // The last argument selects between updating an existing row (true) and inserting a new one
    // (false). An update that matches no row succeeds without creating one, which the final count
    // of 0 confirms.
    EXPECT_TRUE(persist_secret_ref(tx, "t", "secret-none", key, true).has_value());
    EXPECT_TRUE(delete_secret_ref(tx, "secret-none").has_value());
    EXPECT_TRUE(delete_secret_refs_for_owner(tx, key.owner_type, key.owner_id).has_value());
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(row_count(), 0);
}

TEST_F(SecretRefStorageTest, NullAndEmptyProviderAreOneKeyInTheIndex) {
  SecretKey without{"mcp_server", "s1", "variable", std::nullopt, "TOKEN"};
  SecretKey empty = without;
  // A plain SQLite unique index treats NULLs as distinct from each other and from an empty text.
  // The clash below shows that this index folds both into one value.
  empty.provider = std::string();
  ASSERT_TRUE(in_write([without](db::Transaction& tx) { return persist_secret_ref(tx, "t1", "secret-1", without, false); }));
  auto clash = in_write([empty](db::Transaction& tx) { return persist_secret_ref(tx, "t2", "secret-2", empty, false); });
  ASSERT_FALSE(clash.has_value());
  // SQLite names the index rather than the columns in this message when the index is built on an
  // expression.
  EXPECT_EQ(clash.error(), "UNIQUE constraint failed: index 'idx_secret_refs_lookup'");
  EXPECT_EQ(row_count(), 1);
  EXPECT_FALSE(row("secret-1")->provider.has_value());
}

TEST_F(SecretRefStorageTest, PersistAndTouchMoveOnlyTheirTimes) {
  const SecretKey key = endpoint_key();
  ASSERT_TRUE(in_write([key](db::Transaction& tx) { return persist_secret_ref(tx, "t1", "secret-1", key, false); }));
  auto created = row("secret-1");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->created_at, "t1");
  EXPECT_EQ(created->updated_at, "t1");
  EXPECT_FALSE(created->last_used_at);

  // Each call gets its own time, so the final row tells who wrote what: t1 from the insert, t2
  // from the touch, t3 from the update, which must leave the other two alone.
  ASSERT_TRUE(in_write([](db::Transaction& tx) { return touch_secret_ref(tx, "t2", "secret-1"); }));
  ASSERT_TRUE(in_write([key](db::Transaction& tx) { return persist_secret_ref(tx, "t3", "secret-1", key, true); }));
  auto changed = row("secret-1");
  EXPECT_EQ(changed->created_at, "t1");
  EXPECT_EQ(changed->updated_at, "t3");
  EXPECT_EQ(changed->last_used_at, "t2");
}

TEST_F(SecretRefStorageTest, UnreadableRowFailsTheWholeListing) {
  // X'00' is a blob, which SQLite stores as it is even in a text column. The first row is
  // readable, but neither listing may return it alone as a partial result.
  exec("INSERT INTO secret_refs (id, owner_type, owner_id, kind, provider, label, created_at, updated_at) "
       "VALUES ('secret-a', 'o', '1', 'k', NULL, 'a', 't', 't'), (X'00', 'o', '1', 'k', NULL, 'b', 't', 't')");
  auto listed = db::db_read(db(), "test.list", "1", [](db::Transaction& tx) {
    return list_secret_refs_for_owner(tx, "o", "1");
  });
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "Column 'id' of a secret reference is not a text");
  auto ids = db::db_read(db(), "test.ids", "1", [](db::Transaction& tx) {
    return list_secret_ref_ids_for_owner(tx, "o", "1");
  });
  ASSERT_FALSE(ids.has_value());
}

}  // namespace
}  // namespace morvane::secrets::testing
