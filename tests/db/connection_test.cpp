/*
 * Runs the SQLite wrapper against real database files in temporary folders and reads results back
 * through the same wrapper. The fixture opens one connection with a four-column table; the tests
 * then take it through binding and reading, error codes, JSON checks, cached statements,
 * transaction helpers and the safety level. Much of the weight lies on state that outlives a call:
 * bindings left in a statement, a leased cache entry, a vouch in force, the last level set. The
 * last tests need no fixture and cover the process-wide memory setting and the checkpoint limits.
 */
#include "db/connection.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/checkpoint_policy.hpp"
#include "db/configure_connection.hpp"
#include "db/vouched_json.hpp"
#include "kernel_fixture.hpp"

namespace morvane::db {
namespace {

// Members are destroyed in reverse order, so the connection closes before the folder that holds
// its file goes away. Keep the folder declared first.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(folder_.path() / "c.sqlite");
    ASSERT_TRUE(opened.has_value());
    connection_ = std::move(*opened);
    ASSERT_TRUE(connection_.execute("CREATE TABLE v(i INTEGER, r REAL, t TEXT, b BLOB)").has_value());
  }
  testing::TempFolder folder_;
  Connection connection_;
};

TEST_F(ConnectionTest, NumberedParametersRoundTripEveryType) {
  auto insert = connection_.prepare("INSERT INTO v(i, r, t, b) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert.has_value());
  // The zero byte comes first, so a blob handled as a C string would come back empty.
  const std::byte bytes[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold: a detour through one would
  // return a neighbouring number. The text is 8 bytes long, since ï takes two in UTF-8 and the NUL
  // and the x after it count too. bind_all fills ?1 to ?3, which leaves ?4 for the blob.
  ASSERT_TRUE(insert->bind_all(std::int64_t{-9007199254740993}, 2.5, std::string("naïve\0x", 8)).has_value());
  ASSERT_TRUE(insert->bind_blob(4, bytes).has_value());
  ASSERT_TRUE(insert->run().has_value());
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and a reset
  // alone keeps the old values.
  insert->reset();
  // Without this the second row would repeat 2.5 and the text of the first. ?3 is not bound again,
  // and the null check on t below relies on that.
  insert->clear_bindings();
  ASSERT_TRUE(insert->bind(1, std::optional<std::int64_t>()).has_value());
  // A default span has a null data pointer, and sqlite3_bind_blob stores NULL for a null pointer
  // whatever the length. The empty blob therefore has to be bound in a way that keeps it apart
  // from NULL.
  ASSERT_TRUE(insert->bind_blob(4, std::span<const std::byte>()).has_value());
  ASSERT_TRUE(insert->run().has_value());

  auto select = connection_.prepare("SELECT i, r, t, b FROM v ORDER BY rowid");
  ASSERT_TRUE(select.has_value());
  ASSERT_TRUE(select->step_row().has_value());
  EXPECT_EQ(select->column_int64(0), -9007199254740993);
  EXPECT_DOUBLE_EQ(select->column_double(1), 2.5);
  EXPECT_EQ(select->column_text(2), std::string("naïve\0x", 8));
  EXPECT_EQ(select->column_blob(3), std::vector<std::byte>(std::begin(bytes), std::end(bytes)));
  EXPECT_EQ(select->column_name(2), "t");

  ASSERT_TRUE(select->step_row().has_value());
  EXPECT_EQ(select->column_optional_int64(0), std::nullopt);
  EXPECT_EQ(select->column_optional_text(2), std::nullopt);
  EXPECT_FALSE(select->column_is_null(3));  // an empty blob is not NULL
  EXPECT_TRUE(select->column_blob(3).empty());
  // The end of the rows is a successful step that yields false, not an error.
  EXPECT_EQ(select->step(), false);
}

// Four kinds of failure are told apart here: at prepare, at execution, at binding, and a query
// that ran well but found nothing.
TEST_F(ConnectionTest, FailuresCarrySqliteCodesAndMessages) {
  auto missing = connection_.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().extended_code, 1);
  EXPECT_EQ(missing.error().message, "no such table: nowhere");

  // One execute call runs both statements, so the index is in place before the first row goes in.
  ASSERT_TRUE(connection_.execute("CREATE UNIQUE INDEX v_i ON v(i); INSERT INTO v(i) VALUES (1)").has_value());
  auto duplicate = connection_.execute("INSERT INTO v(i) VALUES (1)");
  ASSERT_FALSE(duplicate.has_value());
  // An extended code carries the primary code in its low byte: 2067 = 8 * 256 + 19, where 19 is
  // SQLITE_CONSTRAINT and 2067 its UNIQUE variant.
  EXPECT_EQ(duplicate.error().extended_code, 2067);
  EXPECT_EQ(duplicate.error().primary_code(), 19);

  auto statement = connection_.prepare("SELECT ?1");
  ASSERT_TRUE(statement.has_value());
  // The statement has a single parameter and numbering starts at 1, so 2 is the first index out of
  // range.
  auto out_of_range = statement->bind(2, std::int64_t{1});
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().primary_code(), 25);  // SQLITE_RANGE

  auto none = connection_.query_int64("SELECT i FROM v WHERE i = 42");
  ASSERT_FALSE(none.has_value());
  // SQLite reported no failure here, so the origin, not a result code, tells callers that the row
  // was missing.
  EXPECT_EQ(none.error().origin, SqliteError::Origin::no_rows);
  EXPECT_EQ(none.error().message, "Query returned no rows");
}

TEST_F(ConnectionTest, ConfiguredConnectionNumbersParametersUpTo32766AndChecksJson) {
  ASSERT_TRUE(configure_connection(connection_).has_value());
  // SQLite limits the number written after the question mark, not how many parameters appear: two
  // are enough to reach the top, and one higher fails at prepare.
  auto widest = connection_.prepare("SELECT ?1, ?32766");
  ASSERT_TRUE(widest.has_value()) << widest.error().message;
  EXPECT_FALSE(connection_.prepare("SELECT ?32767").has_value());

  // A schema with json_valid() in a CHECK stays usable with an untrusted schema.
  ASSERT_TRUE(connection_.execute("CREATE TABLE docs(body TEXT CHECK (json_valid(body)))").has_value());
  // With trusted_schema off, SQLite lets a CHECK call only functions marked innocuous. A
  // json_valid registered without that mark would make even this valid document fail.
  EXPECT_TRUE(connection_.execute("INSERT INTO docs VALUES ('{\"a\":[1,2]}')").has_value());
  auto bad = connection_.execute("INSERT INTO docs VALUES ('{a:1')");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().primary_code(), 19);
  // Broken JSON is an answer of 0, not an error. The fallback of -1 keeps a failed query from
  // passing as that 0.
  EXPECT_EQ(connection_.query_int64("SELECT json_valid('[1,')").value_or(-1), 0);
  EXPECT_EQ(connection_.query_int64("PRAGMA trusted_schema").value_or(-1), 0);
}

// A vouched text skips the parse only for its own bytes and only while
// vouched; every other value is still checked, during the vouch and after it.
TEST_F(ConnectionTest, AVouchedJsonTextPassesTheCheckOnlyAsItsOwnBytes) {
  ASSERT_TRUE(configure_connection(connection_).has_value());
  ASSERT_TRUE(connection_.execute("CREATE TABLE docs(body TEXT CHECK (json_valid(body)))").has_value());
  // Any failure counts as a refusal, whether at prepare, bind or run, so the accepted inserts are
  // what show that the statement itself works.
  auto insert = [&](const std::string& body) {
    auto statement = connection_.prepare("INSERT INTO docs VALUES (?1)");
    return statement.has_value() && statement->bind(1, body).has_value() && statement->run().has_value();
  };
  const std::string unchecked = "{\"a\":[1,";  // what a faulty writer could vouch for
  {
    // The vouch lasts as long as this object, hence the inner blocks that end it at a known point.
    const VouchedJsonText vouched(unchecked);
    EXPECT_TRUE(insert(unchecked));
    // Near misses: the vouched bytes plus a space, the same bytes without the first, and the same
    // bytes plus a bracket. Neither a shared beginning nor a shared ending is enough.
    EXPECT_FALSE(insert(unchecked + " "));
    EXPECT_FALSE(insert(unchecked.substr(1)));
    EXPECT_FALSE(insert("{\"a\":[1,]"));
    // Valid JSON that nobody vouched for still goes through the ordinary parse and passes.
    EXPECT_TRUE(insert("{\"b\":2}"));
    {
      // The inner vouch replaces the outer one instead of adding to it, so the outer text is
      // refused until this block ends and is accepted again after it.
      const VouchedJsonText inner("[");
      EXPECT_TRUE(insert("["));
      EXPECT_FALSE(insert(unchecked));
    }
    EXPECT_TRUE(insert(unchecked));
  }
  EXPECT_FALSE(insert(unchecked));
  EXPECT_FALSE(insert("["));
  // The four rows are the unchecked text twice, the object with b, and the lone bracket. Refused
  // inserts leave nothing behind.
  EXPECT_EQ(connection_.query_int64("SELECT COUNT(*) FROM docs").value_or(-1), 4);
}

// Bound in place, a text is read where it lies: the row holds its bytes, the
// vouched text passes at its own address or as a copy elsewhere, and other
// bytes are still checked.
TEST_F(ConnectionTest, ATextBoundInPlaceIsStoredAsItsBytesAndCheckedAsAnyOther) {
  ASSERT_TRUE(configure_connection(connection_).has_value());
  ASSERT_TRUE(connection_.execute("CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT CHECK (json_valid(body)))").has_value());
  // The bound text is read from the caller's string, which must stay alive and unchanged until the
  // run is over. The statement is destroyed before the lambda returns, so it cannot outlast the
  // string.
  auto insert = [&](const std::string& body) {
    auto statement = connection_.prepare("INSERT INTO docs (body) VALUES (?1)");
    return statement.has_value() && statement->bind(1, TextInPlace{body}).has_value() && statement->run().has_value();
  };
  const std::string unchecked = "{\"a\":[1,";
  // Equal bytes at another address: the vouch has to match by content when the address differs.
  const std::string copy = unchecked;
  // 100004 bytes of valid JSON that is not vouched for, so a large text bound in place is shown to
  // be parsed and stored whole.
  const std::string large = "[\"" + std::string(100000, 'x') + "\"]";
  {
    const VouchedJsonText vouched(unchecked);
    EXPECT_TRUE(insert(unchecked));
    EXPECT_TRUE(insert(copy));
    EXPECT_FALSE(insert(unchecked.substr(1)));
    EXPECT_TRUE(insert(large));
  }
  EXPECT_FALSE(insert(unchecked));
  // A NUL inside does not end the text.
  ASSERT_TRUE(connection_.execute("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)").has_value());
  // The explicit length keeps all three bytes; built from the literal alone, the string would stop
  // at the NUL.
  const std::string with_nul("a\0b", 3);
  {
    auto statement = connection_.prepare("INSERT INTO notes (body) VALUES (?1)");
    ASSERT_TRUE(statement.has_value() && statement->bind(1, TextInPlace{with_nul}).has_value() && statement->run().has_value());
  }
  // SQLite's column text is valid only until the next step, so each view is copied into a string
  // at once. An error ends the loop just as the last row does, and the list then comes out short
  // and fails the comparison.
  auto bodies_of = [&](const char* sql) {
    std::vector<std::string> bodies;
    auto read = connection_.prepare(sql);
    while (read.has_value() && read->step().value_or(false)) bodies.emplace_back(read->column_text_view(0));
    return bodies;
  };
  // The first two rows are the original and its copy. The text without its first byte and the
  // insert after the vouch ended are absent.
  EXPECT_EQ(bodies_of("SELECT body FROM docs ORDER BY id"), (std::vector<std::string>{unchecked, unchecked, large}));
  EXPECT_EQ(bodies_of("SELECT body FROM notes"), std::vector<std::string>{with_nul});
}

TEST_F(ConnectionTest, CachedStatementsAreReusedAndComeBackResetAndCleared) {
  ASSERT_TRUE(connection_.execute("INSERT INTO v(i, t) VALUES (1, 'one'), (2, 'two')").has_value());
  constexpr std::string_view kSql = "SELECT t FROM v WHERE i = ?1";
  // The native handle serves as the statement's identity: equal pointers mean that the cache
  // handed out the same prepared statement.
  sqlite3_stmt* first = nullptr;
  {
    auto statement = connection_.cached(kSql);
    ASSERT_TRUE(statement.has_value());
    first = statement->native();
    ASSERT_TRUE(statement->bind(1, std::int64_t{2}).has_value());
    ASSERT_TRUE(statement->step_row().has_value());
    EXPECT_EQ(statement->column_text(0), "two");
    // The same text while it is leased: a statement of its own.
    auto nested = connection_.cached(kSql);
    ASSERT_TRUE(nested.has_value());
    EXPECT_NE(nested->native(), first);
    ASSERT_TRUE(nested->bind(1, std::int64_t{1}).has_value());
    ASSERT_TRUE(nested->step_row().has_value());
    EXPECT_EQ(nested->column_text(0), "one");
  }
  // Both leases have ended, yet one statement is kept. The nested one is destroyed first, and
  // still the handle below is that of the first lease.
  EXPECT_EQ(connection_.cached_statements(), 1u);
  auto again = connection_.cached(kSql);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->native(), first);
  // Busy means stepped but neither finished nor reset. The first lease stopped on a row, so a zero
  // here shows that the reset took place when it was returned.
  EXPECT_TRUE(sqlite3_stmt_isexplain(again->native()) == 0 && sqlite3_stmt_busy(again->native()) == 0);
  // Bindings were cleared: ?1 is NULL and finds nothing.
  EXPECT_EQ(again->step(), false);
}

// Texts are first looked for by where they lie: a buffer that held one text
// and now holds another gets the other's statement, and the same text from
// elsewhere gets the statement already prepared for it.
TEST_F(ConnectionTest, ACachedStatementIsTheOneOfTheTextWhereverItLies) {
  ASSERT_TRUE(connection_.execute("INSERT INTO v(i, t) VALUES (1, 'one'), (2, 'two')").has_value());
  // The lease ends when the lambda returns, so each later call finds the statement free for reuse.
  // The text is returned as a string of its own for the same reason.
  auto text_for = [&](const std::string& sql) {
    auto statement = connection_.cached(sql);
    if (!statement || !statement->step_row()) return std::string("failed");
    return statement->column_text(0);
  };
  // At 27 characters the text is longer than the usual small-string buffer. The test depends only
  // on the address staying put, which it asserts after each change that matters.
  std::string buffer = "SELECT t FROM v WHERE i = 1";
  const char* where = buffer.data();
  EXPECT_EQ(text_for(buffer), "one");
  // Address and length stay the same and one byte changes. A lookup that trusted the address alone
  // would run the old statement and answer "one".
  buffer[buffer.size() - 1] = '2';
  ASSERT_EQ(buffer.data(), where);
  EXPECT_EQ(text_for(buffer), "two");
  EXPECT_EQ(connection_.cached_statements(), 2u);
  const std::string elsewhere = "SELECT t FROM v WHERE i = 1";
  EXPECT_EQ(text_for(elsewhere), "one");
  // This address last stood for the other text, so the lookup must notice the change again and
  // find the first statement without preparing a third.
  buffer[buffer.size() - 1] = '1';
  EXPECT_EQ(text_for(buffer), "one");
  EXPECT_EQ(connection_.cached_statements(), 2u);
  // A shorter text at the same place.
  buffer = "SELECT 3";
  EXPECT_EQ(buffer.data(), where);
  auto short_text = connection_.cached(buffer);
  ASSERT_TRUE(short_text.has_value() && short_text->step_row().has_value());
  EXPECT_EQ(short_text->column_int64(0), 3);
}

TEST_F(ConnectionTest, TransactionHelpersBindRunAndReadRows) {
  Transaction tx(connection_);
  // An empty optional binds NULL, which gives row 2 a null t for the checks that follow.
  ASSERT_TRUE(tx.run("INSERT INTO v(i, t) VALUES (?1, ?2), (?3, ?4)", 1, "one", 2, std::optional<std::string>()).has_value());
  auto text_of = [](const Statement& row) { return row.column_optional_text(0); };
  EXPECT_EQ(tx.query_rows("SELECT t FROM v ORDER BY i", text_of),
            (std::vector<std::optional<std::string>>{"one", std::nullopt}));
  // The outer optional says whether a row was found, the inner one whether its value was NULL. No
  // row has i = 3, so the outer one is empty.
  EXPECT_EQ(tx.query_optional("SELECT t FROM v WHERE i = ?1", text_of, 3), std::optional<std::optional<std::string>>());
  // The same missing row is an error for query_one, with the text used for a query without rows.
  EXPECT_EQ(tx.query_one("SELECT t FROM v WHERE i = ?1", text_of, 3).error(), "Query returned no rows");
  // A row function may return an expected. Its error becomes the result of the whole query, and
  // the value from row one is dropped.
  auto refused = tx.query_rows("SELECT i FROM v", [](const Statement& row) -> std::expected<int, std::string> {
    if (row.column_int64(0) == 2) return std::unexpected("row two refused");
    return 1;
  });
  EXPECT_EQ(refused.error(), "row two refused");
  EXPECT_EQ(tx.run("INSERT INTO nowhere VALUES (1)").error(), "no such table: nowhere");
  // A failed step leaves the cached statement usable.
  ASSERT_TRUE(tx.run("CREATE UNIQUE INDEX v_i ON v(i)").has_value());
  EXPECT_EQ(tx.run("INSERT INTO v(i) VALUES (?1)", 1).error(), "UNIQUE constraint failed: v.i");
  // The same SQL text as the failed insert above, with a value that is free.
  EXPECT_TRUE(tx.run("INSERT INTO v(i) VALUES (?1)", 3).has_value());
}

// The level is set only when it differs from the last one set, so a set
// that failed must not be taken for done.
TEST_F(ConnectionTest, TheSafetyLevelInForceIsTheLastOneSetThatTookEffect) {
  // Asks SQLite itself, not the wrapper's memory of the last set: 2 is FULL, 1 is NORMAL, and -1 a
  // failed query.
  auto level = [&] { return connection_.query_int64("PRAGMA synchronous").value_or(-1); };
  ASSERT_TRUE(connection_.set_synchronous(Synchronous::Full).has_value());
  EXPECT_EQ(level(), 2);
  ASSERT_TRUE(connection_.execute("BEGIN").has_value());
  // SQLite does not change the safety level inside a transaction, which makes this a dependable
  // way to get a failed set.
  EXPECT_FALSE(connection_.set_synchronous(Synchronous::Normal).has_value());
  ASSERT_TRUE(connection_.execute("COMMIT").has_value());
  EXPECT_EQ(level(), 2);
  // Had the failed call been recorded as done, this one would be skipped as a repeat and the level
  // would stay at 2.
  ASSERT_TRUE(connection_.set_synchronous(Synchronous::Normal).has_value());
  EXPECT_EQ(level(), 1);
  ASSERT_TRUE(connection_.set_synchronous(Synchronous::Normal).has_value());
  EXPECT_EQ(level(), 1);
  ASSERT_TRUE(connection_.set_synchronous(Synchronous::Full).has_value());
  EXPECT_EQ(level(), 2);
}

TEST(SqliteProcessTest, MemoryStatisticsAreOff) {
  testing::TempFolder folder;
  auto connection = Connection::open(folder.path() / "m.sqlite");
  ASSERT_TRUE(connection.has_value());
  // The large blob makes SQLite allocate memory, so a count of 0 cannot mean that nothing was
  // used.
  ASSERT_TRUE(connection->execute("CREATE TABLE t(v); INSERT INTO t VALUES (randomblob(100000))").has_value());
  // With statistics off SQLite does not count its memory at all.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(CheckpointPolicyTest, IntervalSizeAndAgeBoundaries) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::chrono::steady_clock::duration since_attempt;
    bool allowed;
  };
  // The limit is inclusive: 4999 ms is refused and exactly 5 s is allowed.
  for (const auto& c : {Case{milliseconds(4999), false}, Case{seconds(5), true}, Case{seconds(60), true}}) {
    EXPECT_EQ(checkpoint_attempt_allowed(c.since_attempt), c.allowed);
  }
  struct Due {
    std::uint64_t wal;
    std::chrono::steady_clock::duration since_completed;
    bool due;
  };
  // Size and age each suffice alone. 33,554,432 bytes is 32 MiB and is due at age zero, while one
  // byte less at 29 s is not; an empty log becomes due at exactly 30 s.
  const Due dues[] = {
      {33'554'431, seconds(29), false}, {33'554'432, seconds(0), true},
      {0, milliseconds(29'999), false}, {0, seconds(30), true},
  };
  for (const auto& d : dues) {
    EXPECT_EQ(checkpoint_called_for(d.wal, d.since_completed), d.due) << d.wal;
  }
}

TEST(CheckpointPolicyTest, MissingWalMeasuresZero) {
  testing::TempFolder folder;
  // A file that does not exist counts as an empty log instead of an error.
  EXPECT_EQ(wal_file_bytes(folder.path() / "absent.sqlite"), 0u);
}

}  // namespace
}  // namespace morvane::db
