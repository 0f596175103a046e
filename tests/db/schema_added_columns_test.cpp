/*
 * Checks that folding ALTER TABLE ADD COLUMN statements into the CREATE TABLE before them does not
 * change the database that results. One test runs hand-written scripts both as they stand and
 * folded, each on a new file, and compares the rows of sqlite_master. The other compares a file
 * made by create_or_migrate with one on which the creation script ran statement by statement.
 */
#include "db/schema/added_columns.hpp"
#include "db/schema/migrate.hpp"
#include "schema_fixtures.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvane::db {
namespace {

using schema_test::RawDb;
using schema_test::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;

// The root page and the stored SQL are part of the comparison, so equal names are not enough: the
// pages must be handed out in the same order and the texts must match to the letter.
constexpr std::string_view kObjects = "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master ORDER BY rowid";

// The objects a script makes on a file of its own.
std::vector<std::vector<std::string>> objects_made_by(const std::filesystem::path& path, std::string_view script) {
  // The path must be new, since objects already in the file would be listed as well.
  RawDb db(path);
  db.exec(script);
  return db.rows(kObjects);
}

// Each folded script makes exactly what SQLite makes of the original, stored
// texts and all; whether a statement was folded is told by its ALTER staying.
TEST(SchemaAddedColumns, FoldedScriptsMakeWhatSqliteMakesOfTheOriginal) {
  struct Case {
    const char* name;
    const char* script;
    // False means that at least one ALTER must remain. In the case with the comment, the later
    // column c has to stay as well, or it would come before b.
    bool folded;
  };
  const Case cases[] = {
      {"columns only", "CREATE TABLE u(x TEXT\n);\nALTER TABLE u ADD COLUMN y INTEGER;", true},
      {"before the table constraints, literals holding ';', ')' and ','",
       "CREATE TABLE   t (\n a TEXT,\n b INTEGER DEFAULT ')' ,\n CHECK (b <> ','),\n PRIMARY KEY(a)\n);\n"
       "ALTER TABLE t ADD COLUMN c TEXT NOT NULL DEFAULT 'x;y'\n    CHECK (c IN ('x;y', 'z'))  ;\n"
       "alter table t add column d INTEGER;",
       true},
      {"a trigger between", "CREATE TABLE t(a, PRIMARY KEY(a));\nCREATE TRIGGER g BEFORE UPDATE ON t BEGIN\n"
                            " SELECT RAISE(ABORT,'no; never');\nEND;\nCREATE INDEX ti ON t(a);\n"
                            "ALTER TABLE t ADD COLUMN b TEXT REFERENCES t(a);",
       true},
      {"rows written before the column", "CREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n"
                                         "ALTER TABLE t ADD COLUMN b INTEGER NOT NULL DEFAULT 7;",
       false},
      {"a table made elsewhere", "CREATE TABLE IF NOT EXISTS t(a);\nALTER TABLE t ADD COLUMN b;", false},
      {"ADD without COLUMN", "CREATE TABLE t(a);\nALTER TABLE t ADD b TEXT;", false},
      {"a table made again", "CREATE TABLE t(a);\nDROP TABLE t;\nCREATE TABLE t(z);\nALTER TABLE t ADD COLUMN b;",
       true},
      {"a comment in a definition stays, and keeps the later ones in order",
       "CREATE TABLE t(a);\nALTER TABLE t ADD COLUMN b /* kept */;\nALTER TABLE t ADD COLUMN c;", false},
  };
  TempFolder temp;
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folded = schema::fold_added_columns(c.script);
    // One script writes the keyword in lower case, so both spellings are searched; a fold counts
    // only when neither is left.
    EXPECT_EQ(folded.find("ALTER") == std::string::npos && folded.find("alter") == std::string::npos, c.folded)
        << folded;
    // Each run number gives two files of its own, so no case sees the objects of another.
    const auto expected = objects_made_by(temp.path() / fmt::format("plain-{}.sqlite", run), c.script);
    const auto actual = objects_made_by(temp.path() / fmt::format("folded-{}.sqlite", run), folded);
    ++run;
    EXPECT_EQ(actual, expected);
  }
}

// The schema of a new file, made with its added columns folded, is the one
// its statements make one by one, object by object and page by page.
TEST(SchemaAddedColumns, NewFileSchemaIsTheOneItsStatementsMake) {
  TempFolder temp;
  const auto created = temp.path() / "created.sqlite";
  ASSERT_TRUE(schema::create_or_migrate(created).has_value());
  const std::string script = schema::schema_creation_script();
  EXPECT_THAT(schema::fold_added_columns(script), Not(HasSubstr("ALTER TABLE"))) << "a column was not folded";

  const auto reference = temp.path() / "reference.sqlite";
  std::vector<std::vector<std::string>> expected;
  {
    RawDb db(reference);
    // auto_vacuum has to be set before the first table exists. It also changes how SQLite hands
    // out pages, so without the same mode here the root pages would differ.
    db.exec("PRAGMA auto_vacuum = INCREMENTAL; BEGIN;");
    db.exec(script);
    db.exec("COMMIT;");
    expected = db.rows(kObjects);
  }
  RawDb db(created);
  EXPECT_EQ(db.rows(kObjects), expected);
}

}  // namespace
}  // namespace morvane::db
