/*
 * Puts real SQLite files through the step to schema 14 and asks whether the rebuilt full-text
 * mirror and two partial indexes still serve their readers. One test writes a schema 13 file,
 * collects the answers to a fixed set of searches, migrates the file and wants the same answers
 * back. The other two start from a new file: one appends events singly and looks each of them up,
 * the other inspects the index of process-node runs. Index use is judged by the query plan, since
 * a lost index would leave the results as they are.
 */
#include "db/schema/migrate.hpp"
#include "schema_fixtures.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace morvane::db {
namespace {

using schema_test::build_old_schema;
using schema_test::insert_event;
using schema_test::RawDb;
using schema_test::TempFolder;
using Rows = std::vector<std::vector<std::string>>;

// Searches of every form the full-text module offers, with the rowid, the
// rank and the marked text, so that a rebuilt mirror must give each answer
// exactly, in the same order.
const std::vector<std::string> kSearches = {
    "SELECT rowid,session_id,seq,payload FROM agent_event_search ORDER BY rowid",
    "SELECT rowid,seq FROM agent_event_search WHERE agent_event_search MATCH 'alpha'",
    "SELECT rowid,seq,bm25(agent_event_search) FROM agent_event_search WHERE agent_event_search MATCH 'alpha OR "
    "bravo' ORDER BY rank",
    "SELECT seq,highlight(agent_event_search,2,'[',']') FROM agent_event_search WHERE agent_event_search MATCH "
    "'\"alpha bravo\"'",
    "SELECT seq,snippet(agent_event_search,2,'<','>','...',3) FROM agent_event_search WHERE agent_event_search "
    "MATCH 'char*' ORDER BY rank",
    "SELECT seq FROM agent_event_search WHERE agent_event_search MATCH 'NEAR(alpha charlie, 2)'",
    "SELECT seq FROM agent_event_search WHERE agent_event_search MATCH 'oldhash'",
    "SELECT seq FROM agent_event_search WHERE agent_event_search MATCH 'alpha NOT delta' ORDER BY rowid DESC",
};

// Each row gets the first 40 characters of its query in front, so that a mismatch shows where it
// came from. Three searches share the prefix "SELECT seq FROM agent_event_search WHERE"; only the
// order of kSearches, kept here, tells those apart. A search that finds nothing leaves no row.
Rows all_answers(RawDb& db) {
  Rows out;
  for (const auto& sql : kSearches) {
    for (auto& row : db.rows(sql)) {
      row.insert(row.begin(), sql.substr(0, 40));
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Reads of events by kind, as the journal makes them: each must keep finding
// its rows through the kind index, which holds only the kinds so looked up.
const std::vector<std::string> kKindReads = {
    "SELECT seq FROM agent_events WHERE session_id=?1 AND kind='user' ORDER BY seq DESC LIMIT 1",
    "SELECT EXISTS(SELECT 1 FROM agent_events WHERE session_id=?1 AND kind='user' AND seq>=?2 AND seq<=?3)",
    "SELECT COALESCE(max(seq),0) FROM agent_events WHERE session_id=?1 AND kind='user'",
    "SELECT payload FROM agent_events WHERE session_id=?1 AND kind='environment' ORDER BY seq DESC LIMIT 1",
    "SELECT payload FROM agent_events WHERE session_id=?1 AND kind='progress' ORDER BY seq DESC LIMIT 1",
    "SELECT EXISTS(SELECT 1 FROM agent_events WHERE session_id=?1 AND kind='legacy' AND seq>=?2)",
    "SELECT max(seq) FROM agent_events WHERE session_id=?1 AND kind='turn_end'",
    "SELECT seq FROM agent_events WHERE session_id=?1 AND kind='tool_outcome' AND seq>?2 ORDER BY seq DESC",
};

// EXPLAIN QUERY PLAN describes a statement without running it, so an UPDATE passed here changes
// nothing and ?1 can stay unbound. The readable step is the last column of each row.
std::string plan_of(RawDb& db, const std::string& sql) {
  std::string plan;
  for (const auto& row : db.rows("EXPLAIN QUERY PLAN " + sql)) plan += row.back() + "; ";
  return plan;
}

std::string definition(RawDb& db, std::string_view name) {
  return db.text(fmt::format("SELECT sql FROM sqlite_master WHERE name='{}'", name));
}

// A file of schema 13 that holds searchable rows, bookkeeping rows, and a
// bookkeeping row its schema 11 past indexed.
void build_indexed_file(const std::filesystem::path& path) {
  RawDb db(path);
  build_old_schema(db, 11);
  db.exec("INSERT INTO agent_sessions(id,next_seq) VALUES('s',1),('t',1)");
  // This insert has to come before chunk F: from schema 12 on the insert trigger passes over
  // progress rows, and the search for 'oldhash' would then have nothing to find.
  insert_event(db, "s", 1, "progress-1", "progress", R"({"seen":["oldhash"],"stagnant":0})");
  db.exec(schema::kChunkFSql);
  db.exec(schema::kChunkGSql);
  db.exec("PRAGMA user_version = 13");
  const std::vector<std::tuple<std::string, std::string, std::string>> events = {
      {"s", "user", "alpha bravo charlie"},
      {"t", "provider", "alpha alpha delta"},
      {"s", "tool_start", "alpha startword"},
      {"s", "tool_outcome", "bravo charming alpha"},
      {"t", "environment", "charlie alpha bravo bravo"},
      {"s", "turn_end", "alpha endword"},
      {"s", "result", "alpha echo foxtrot golf charlie"},
  };
  // Counting starts at 2 because seq 1 in session s is the progress row. The one counter serves
  // both sessions, so the events get 2 to 8 and the delete below, for seq 3, hits just the
  // provider event of session t.
  std::int64_t seq = 1;
  for (const auto& [session, kind, text] : events) {
    insert_event(db, session, ++seq, fmt::format("{}-{}", kind, seq), kind, text);
  }
  // A gap in the mirror's rowids, as deleted events leave.
  db.exec("DELETE FROM agent_events WHERE seq=3");
}

TEST(SchemaChunkH, AMigratedMirrorAnswersEverySearchAsBefore) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  build_indexed_file(path);
  Rows before;
  {
    RawDb db(path);
    before = all_answers(db);
    // Guards against comparing two nearly empty results. The first search alone gives five rows:
    // the old progress row and events 2, 5, 6 and 8, with the tool_start and turn_end rows left
    // out of the mirror.
    ASSERT_GT(before.size(), 12u);
  }

  ASSERT_TRUE(schema::create_or_migrate(path).has_value());
  RawDb db(path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 14);
  EXPECT_EQ(all_answers(db), before);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM agent_event_search_config WHERE k='automerge' AND v=2"), 1);
  db.exec("INSERT INTO agent_event_search(agent_event_search) VALUES('integrity-check')");
  EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
  // FTS5 keeps a docsize table unless the mirror is declared with columnsize=0. Without it bm25
  // has to count tokens from the text itself, which is why the rank values are part of the answers
  // compared above.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sqlite_master WHERE name='agent_event_search_docsize'"), 0);

  // The mirror and its triggers are those of a new file.
  ASSERT_TRUE(schema::create_or_migrate(temp.path() / "fresh.sqlite").has_value());
  RawDb fresh(temp.path() / "fresh.sqlite");
  for (const char* name : {"agent_event_kind", "agent_event_search", "agent_event_search_insert",
                           "agent_event_search_delete", "idx_execution_runs_process_node_started"}) {
    EXPECT_EQ(definition(db, name), definition(fresh, name)) << name;
  }

  // The triggers still keep the mirror in step both ways.
  db.exec("PRAGMA foreign_keys = ON");
  insert_event(db, "t", 20, "user-20", "user", "alpha hotel");
  insert_event(db, "t", 21, "turn_end-21", "turn_end", "hotel india");
  EXPECT_EQ(db.rows("SELECT seq FROM agent_event_search WHERE agent_event_search MATCH 'hotel'"), (Rows{{"20"}}));
  db.exec("DELETE FROM agent_sessions WHERE id='s'");
  EXPECT_EQ(db.rows("SELECT DISTINCT session_id FROM agent_event_search"), (Rows{{"t"}}));
  db.exec("INSERT INTO agent_event_search(agent_event_search) VALUES('integrity-check')");
}

// One commit per event, as the journal appends them, through enough flushes
// and merges of the mirror's segments that every level of them is used.
TEST(SchemaChunkH, EveryEventAppendedInItsOwnCommitIsFoundAndReadByKindThroughTheIndex) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  ASSERT_TRUE(schema::create_or_migrate(path).has_value());
  RawDb db(path);
  db.exec("PRAGMA foreign_keys = ON; INSERT INTO agent_sessions(id) VALUES('s')");
  const std::vector<std::string> kinds = {"user",        "environment", "provider", "tool_start", "tool_outcome",
                                          "result",      "progress",    "provider", "turn_end"};
  constexpr int kEvents = 900;
  for (int seq = 1; seq <= kEvents; ++seq) {
    // Nine entries are dealt out in turn, so 900 events give 100 per entry and 200 for provider,
    // which is listed twice. Seq 1 is user, seq 9 is turn_end and seq 10 is user again.
    const auto& kind = kinds[(seq - 1) % kinds.size()];
    insert_event(db, "s", seq, fmt::format("{}-{}", kind, seq), kind, fmt::format("word{} common", seq));
  }
  db.exec("INSERT INTO agent_event_search(agent_event_search) VALUES('integrity-check')");
  EXPECT_EQ(db.rows("SELECT k,v FROM agent_event_search_config WHERE k<>'version' ORDER BY k"),
            (Rows{{"automerge", "2"}, {"crisismerge", "64"}, {"pgsz", "2000"}}));

  std::vector<std::string> searchable;
  for (int seq = 1; seq <= kEvents; ++seq) {
    const auto& kind = kinds[(seq - 1) % kinds.size()];
    const bool indexed = kind != "tool_start" && kind != "progress" && kind != "turn_end";
    if (indexed) searchable.push_back(std::to_string(seq));
    const auto found = db.rows(fmt::format("SELECT seq FROM agent_event_search WHERE agent_event_search MATCH 'word{}'", seq));
    EXPECT_EQ(found, indexed ? Rows{{std::to_string(seq)}} : Rows{}) << seq;
  }
  std::vector<std::string> common;
  for (auto& row : db.rows("SELECT seq FROM agent_event_search WHERE agent_event_search MATCH 'common'"))
    common.push_back(row[0]);
  EXPECT_EQ(common, searchable);

  // The kinds are literals in these queries because the planner uses a partial index only where it
  // can prove that the query implies the index's condition. The opening bracket in the text looked
  // for matters too: SQLite prints it when the index narrows the search, not when the whole index
  // is scanned. Both plain and covering use match.
  for (const auto& sql : kKindReads) {
    const std::string plan = plan_of(db, sql);
    EXPECT_NE(plan.find("INDEX agent_event_kind ("), std::string::npos) << plan << sql;
  }
  // Environment is the second of the nine entries, so its last event is 2 + 9 * 99 = 893.
  EXPECT_EQ(db.text("SELECT seq FROM agent_events WHERE session_id='s' AND kind='environment' ORDER BY seq DESC LIMIT 1"),
            "893");
  // INDEXED BY makes SQLite reject the statement if the index cannot serve it, so the count of 100
  // comes from the index's own entries and not from a table scan.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM agent_events INDEXED BY agent_event_kind WHERE session_id='s' AND "
                       "kind='tool_outcome'"),
            kEvents / 9);
}

// A chat run belongs to a conversation, so the index of process-node runs
// holds none of them; each read of a node's runs still finds them there.
TEST(SchemaChunkH, OnlyProcessNodeRunsHaveEntriesInTheirIndexAndItsReadsUseIt) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  ASSERT_TRUE(schema::create_or_migrate(path).has_value());
  RawDb db(path);
  db.exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c','t','x','x');"
          "INSERT INTO execution_runs(id,conversation_id,status,started_at) VALUES('r1','c','running','x'),"
          "('r2','c','completed','y')");
  // Both runs have no process node, and dbstat counts the cells on the index's pages. An empty
  // index still owns its root page, so the sum is 0 and not NULL.
  EXPECT_EQ(db.integer("SELECT SUM(ncell) FROM dbstat WHERE name='idx_execution_runs_process_node_started'"), 0);
  const std::vector<std::string> reads = {
      "SELECT id FROM execution_runs WHERE process_node_run_id = ?1 ORDER BY started_at DESC, rowid DESC LIMIT 1",
      "SELECT run.id FROM process_node_runs node_run JOIN execution_runs run ON run.process_node_run_id = "
      "node_run.id WHERE node_run.run_id = ?1",
      "UPDATE execution_runs SET status = 'cancelled' WHERE process_node_run_id IN (SELECT id FROM "
      "process_node_runs WHERE run_id = ?2) AND status IN ('running', 'waiting')",
  };
  for (const auto& sql : reads) {
    const std::string plan = plan_of(db, sql);
    // An equality or IN test on process_node_run_id can't hold for NULL, which lets the planner
    // use an index without the chat runs. The bracket again tells a narrowed search from a full
    // index scan.
    EXPECT_NE(plan.find("USING INDEX idx_execution_runs_process_node_started ("), std::string::npos) << plan << sql;
  }
}

}  // namespace
}  // namespace morvane::db
