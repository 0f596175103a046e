/*
 * Checks how a tier is read from a database column. Each case is an SQL expression selected inside
 * a read transaction, so text, numbers, blobs and NULL can be fed to the column reader without a
 * table. Values other than the three exact texts must come back as the conversion error.
 */
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "file_access/file_access_db_fixture.hpp"
#include "file_access/detail/file_access_tier_column.hpp"

namespace morvane::file_access::testing {
namespace {

class TierColumnTest : public FileAccessDbTest {
 protected:
  // The expression is pasted into the statement, so text values need their own SQL quotes, as in
  // "'read'". A failed step and an empty result both end as "no row".
  std::expected<FileAccessTier, std::string> read(const std::string& select_expression) {
    auto read = db::db_read(db(), "test.tier", "test",
                            [&](db::Transaction& tx) -> std::expected<FileAccessTier, std::string> {
                              auto statement = tx.bound("SELECT " + select_expression);
                              if (!statement) return std::unexpected(statement.error());
                              auto row = statement->step();
                              if (!row || !*row) return std::unexpected(std::string("no row"));
                              return read_file_access_tier_column(*statement, 0);
                            });
    return read;
  }
};

TEST_F(TierColumnTest, OnlyTheThreeExactTextsRead) {
  EXPECT_EQ(read("'read'"), FileAccessTier::Read);
  EXPECT_EQ(read("'write'"), FileAccessTier::Write);
  EXPECT_EQ(read("'delete'"), FileAccessTier::Delete);
  // Another case, another column type or no value is the conversion failure.
  for (const char* refused : {"'Write'", "' read'", "''", "2", "1.5", "NULL", "X'7265616400'"}) {
    auto tier = read(refused);
    ASSERT_FALSE(tier) << refused;
    EXPECT_EQ(tier.error(), kTierConversionFailed) << refused;
  }
  // The cast makes this a text value, so it gets past the type check, but the byte FF cannot occur
  // in UTF-8.
  auto broken = read("CAST(X'77FF' AS TEXT)");
  ASSERT_FALSE(broken);
  // rfind with position 0 tests for a prefix; the detail about the encoding follows it.
  EXPECT_EQ(broken.error().rfind(kTierConversionFailed, 0), 0u) << broken.error();
  EXPECT_GT(broken.error().size(), std::string(kTierConversionFailed).size()) << "the UTF-8 error is named";
}

}  // namespace
}  // namespace morvane::file_access::testing
