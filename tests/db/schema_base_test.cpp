/*
 * Runs the base schema script and chunk A on in-memory SQLite databases and checks the result
 * through SQLite's own catalog and through real inserts and deletes. A small wrapper runs the SQL
 * and gives each value back as text or as nothing for NULL, so expectations are written as strings
 * such as "1". The fixture applies both scripts, in that order, before each of its tests; the
 * table-driven tests build a new database per case instead, so that rows from one case cannot
 * disturb the next. Tests about the base script alone, or about upgrading old rows, apply the
 * scripts themselves.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema/base_script.hpp"
#include "db/schema/chunk_a.hpp"
#include "db/schema_expectations.hpp"

namespace morvane::db::schema {
namespace {

using Row = std::vector<std::optional<std::string>>;

// sqlite3_close refuses to close a connection that still has open statements, so the methods of
// SchemaDb finalize every statement they prepare before they return.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// Owns one private in-memory database; two objects never share data, because each open of
// ":memory:" makes a new one. Errors are recorded as test failures and not thrown, except that
// exec hands its error to the caller, for statements that are meant to fail.
class SchemaDb {
 public:
  SchemaDb() {
    sqlite3* raw = nullptr;
    if (sqlite3_open(":memory:", &raw) != SQLITE_OK) {
      // SQLite can hand out a connection even when the open fails, and it has to be closed all the
      // same.
      sqlite3_close(raw);
      ADD_FAILURE() << "cannot open an in-memory database";
      return;
    }
    db_.reset(raw);
    // SQLite enforces foreign keys per connection and usually leaves them off, so without this
    // line the delete tests would see no cascades and no refusals.
    exec_ok("PRAGMA foreign_keys = ON;");
  }

  // Returns the error text, or nothing when the batch ran.
  std::optional<std::string> exec(std::string_view sql) {
    char* err = nullptr;
    // sqlite3_exec needs text that ends in a zero byte, which a string_view does not promise,
    // hence the copy.
    const std::string text(sql);
    // The batch stops at the first statement that fails. Without a transaction, the statements
    // before it keep their effect.
    if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
    // The message belongs to SQLite's allocator, so it is copied first and then released with
    // sqlite3_free.
    std::string message = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    return message;
  }

  // The assertion leaves only this method. The calling test is marked as failed but runs on, so a
  // broken script can cause further failures after the first.
  void exec_ok(std::string_view sql) {
    const auto err = exec(sql);
    ASSERT_FALSE(err.has_value()) << *err << "\nin: " << sql;
  }

  // Runs a script one statement at a time and returns each statement's
  // leading keyword in upper case.
  std::vector<std::string> run_statements(std::string_view script) {
    std::vector<std::string> verbs;
    // The copy has to live as long as the loop, since next and tail point into it.
    const std::string text(script);
    const char* next = text.c_str();
    while (*next != '\0') {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      // Compiles one statement and sets tail to the text after it. Each statement is run before
      // the next is compiled, because an ALTER or CREATE INDEX needs the table made earlier.
      if (sqlite3_prepare_v2(db_.get(), next, -1, &stmt, &tail) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db_.get());
        return verbs;
      }
      next = tail;
      // White space or a comment at the end compiles to no statement and no error. There is
      // nothing to run or finalize then, and the loop ends once tail reaches the zero byte.
      if (stmt == nullptr) continue;
      std::string verb;
      // Skips everything before the first letter and stops at the first character after the word
      // that is not a letter: "\nCREATE TABLE t" gives "CREATE". Comments are not recognised, so a
      // word in a comment ahead of a statement would be taken as its verb.
      for (const char* c = sqlite3_sql(stmt); *c != '\0'; ++c) {
        // The cast is needed because isalpha is undefined for negative values, which a plain char
        // can have for bytes above 127.
        if (std::isalpha(static_cast<unsigned char>(*c)) != 0) {
          verb += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        } else if (!verb.empty()) {
          break;
        }
      }
      verbs.push_back(verb);
      // Schema and data statements finish in one step. A statement that returned a row, such as a
      // SELECT, would be reported here.
      if (sqlite3_step(stmt) != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_.get());
      sqlite3_finalize(stmt);
    }
    return verbs;
  }

  std::vector<Row> query(std::string_view sql) {
    std::vector<Row> rows;
    sqlite3_stmt* stmt = nullptr;
    // The length is passed along, so the view needs no zero byte at its end. Only the first
    // statement of the text is compiled; anything after it is ignored.
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_.get()) << "\nin: " << sql;
      return rows;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // NULL is kept apart from an empty string, which the tests on defaults rely on. The type
        // is asked before the text, because fetching the text can convert the value.
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          // SQLite turns numbers into text here, so the integer 1 arrives as "1". The pointer is
          // good only until the next step, and the string makes a copy.
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        }
      }
      rows.push_back(std::move(row));
    }
    // The loop also ends on an error, so anything but SQLITE_DONE is reported; the rows read until
    // then are still returned.
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_.get()) << "\nin: " << sql;
    sqlite3_finalize(stmt);
    return rows;
  }

  std::vector<std::string> column(std::string_view sql) {
    std::vector<std::string> values;
    // Takes the first column of each row. NULL becomes the text "<null>", which a stored value of
    // the same text would look like.
    for (const auto& row : query(sql)) values.push_back(row.at(0).value_or("<null>"));
    return values;
  }

  std::string scalar(std::string_view sql) {
    const auto rows = query(sql);
    // No row and several rows are both failures, so a query that matches too much does not pass by
    // its first row. Columns after the first are ignored.
    if (rows.size() != 1 || rows[0].empty()) {
      ADD_FAILURE() << "expected one value from: " << sql;
      return {};
    }
    return rows[0][0].value_or("<null>");
  }

 private:
  std::unique_ptr<sqlite3, SqliteCloser> db_;
};

// A new file runs the base script and then chunk A (B and C follow, and are
// not this file's subject).
class SchemaBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chunk A comes second because it changes file_access_grants, a table that the base script
    // makes.
    db.exec_ok(kBaseSchemaSql);
    db.exec_ok(kChunkASql);
  }

  SchemaDb db;
};

std::vector<std::string> user_tables(SchemaDb& db) {
  // Row order in sqlite_master is creation order here, as these scripts drop nothing. The filter
  // removes SQLite's own tables.
  return db.column(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
}

std::vector<std::string> table_columns(SchemaDb& db, const std::string& table) {
  std::vector<std::string> names;
  // The second column of table_info is the name. The table name goes in unquoted, so it must be a
  // plain identifier. An unknown table gives no rows and so an empty list, not an error.
  for (const auto& row : db.query("PRAGMA table_info(" + table + ")")) names.push_back(row.at(1).value());
  return names;
}

TEST_F(SchemaBaseTest, CreatesEveryTableInCreationOrder) {
  // The order matters as much as the names. The first 48 come from the base script and the last
  // two from chunk A.
  const std::vector<std::string> expected = {
      "a2a_agents",
      "agent_policies",
      "app_settings",
      "compaction_artifacts",
      "conversations",
      "delegation_artifacts",
      "delegation_decisions",
      "delegation_events",
      "delegation_messages",
      "delegation_plans",
      "delegation_resource_reservations",
      "delegation_task_dependencies",
      "delegation_tasks",
      "document_index",
      "domain_events",
      "enterprise_sync_generations",
      "enterprise_artifacts",
      "enterprise_artifact_revisions",
      "enterprise_connections",
      "enterprise_process_run_report_state",
      "file_access_grants",
      "file_jobs",
      "internal_tool_connections",
      "mcp_servers",
      "mcp_tools",
      "message_attachments",
      "model_endpoints",
      "execution_artifacts",
      "execution_messages",
      "execution_pending_approvals",
      "execution_runs",
      "execution_steps",
      "pending_chat_steers",
      "process_groups",
      "process_model_usage_events",
      "process_node_runs",
      "process_runs",
      "process_trigger_bindings",
      "process_versions",
      "processes",
      "process_edit_batches",
      "settings_sections",
      "secret_refs",
      "skill_settings",
      "trigger_events",
      "trigger_poll_state",
      "process_dispatch_slots",
      "triggers",
      "enterprise_file_access_policies",
      "enterprise_file_access_state",
  };
  EXPECT_EQ(user_tables(db), expected);
}

TEST(SchemaBaseScript, AloneHoldsGrantsWithoutTierColumnsAndNoPolicyTables) {
  SchemaDb db;
  db.exec_ok(kBaseSchemaSql);
  // The two columns missing here compared with the upgraded table, tier and migrated_legacy, come
  // from chunk A.
  EXPECT_EQ(table_columns(db, "file_access_grants"),
            (std::vector<std::string>{"id", "path", "display_path", "recursive", "created_at", "updated_at", "kind"}));
  const auto tables = user_tables(db);
  EXPECT_EQ(tables.size(), 48u);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "enterprise_file_access_policies"), 0);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "enterprise_file_access_state"), 0);
}

TEST(SchemaBaseScript, HoldsOnlySchemaAndDataStatements) {
  // Transaction control and PRAGMAs belong to the caller that runs the batch.
  SchemaDb db;
  std::set<std::string> verbs;
  // The scripts run one after the other on the same database, since the second needs the tables of
  // the first.
  for (const auto script : {kBaseSchemaSql, kChunkASql}) {
    for (const auto& verb : db.run_statements(script)) verbs.insert(verb);
  }
  // The sets must be equal, so a new kind of statement fails the test, and so does one that
  // disappears.
  EXPECT_EQ(verbs, (std::set<std::string>{"ALTER", "CREATE", "UPDATE"}));
}

TEST_F(SchemaBaseTest, MatchesTheFinalExpectationsOfItsTables) {
  // Chunks B to F only add journal tables, columns and indexes, so the tables
  // made here are in their final form but for the columns chunk G adds.
  const std::set<std::pair<std::string_view, std::string_view>> added_later = {{"process_runs", "parent_run_id"}};
  const auto tables = user_tables(db);
  const auto& expected = expected::final_tables();
  // The final list must start with the tables made here, in the same order, because the loop pairs
  // them by position. This check keeps the index within the list.
  ASSERT_GE(expected.size(), tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& table = expected[i];
    SCOPED_TRACE(std::string(table.name));
    EXPECT_EQ(tables[i], table.name);
    std::vector<Row> wanted;
    for (const auto& c : table.columns) {
      if (added_later.contains({table.name, c.name})) continue;
      // Builds the row in the form the query below returns: "1" or "0" for not null, nothing for a
      // column without a default, and the place in the primary key counted from 1. The second
      // column of a two-column key has "2", and a column outside the key has "0".
      wanted.push_back({std::string(c.name), std::string(c.type), c.not_null ? "1" : "0",
                        c.default_sql ? std::optional<std::string>(std::string(*c.default_sql)) : std::nullopt,
                        std::to_string(c.primary_key_position)});
    }
    EXPECT_EQ(db.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + tables[i] + "')"),
              wanted);
  }
  // Whatever the final list holds beyond the tables made so far must be a table whose name starts
  // with "agent_".
  for (std::size_t i = tables.size(); i < expected.size(); ++i) {
    EXPECT_TRUE(expected[i].name.starts_with("agent_")) << expected[i].name;
  }

  std::vector<std::string> indexes(expected::final_indexes().begin(), expected::final_indexes().end());
  // The journal's come with chunks B to E, the parent runs' with G; chunk H
  // makes the process-node runs' index and the journal's kind index again.
  indexes.resize(indexes.size() - 8);
  // At this stage the index still stands right behind the conversation index, so its name is put
  // back there. The search has to find that neighbour, since the position is counted from it.
  indexes.insert(std::ranges::find(indexes, "idx_execution_runs_conversation_started") + 1,
                 "idx_execution_runs_process_node_started");
  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have no stored SQL. The filter
  // leaves them out and keeps those from CREATE INDEX.
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"),
            indexes);
}

// One index as the catalog should describe it. A partial index covers only the rows that meet its
// WHERE clause, so one that is both unique and partial forbids duplicates among those rows alone.
struct ExpectedIndex {
  std::string name;
  std::string table;
  std::string key;  // key columns as "col", "col DESC" or "<expr>", joined by ", "
  bool unique;
  bool partial;
};

TEST_F(SchemaBaseTest, CreatesEveryIndexInOrderWithItsKey) {
  const std::vector<ExpectedIndex> expected = {
      {"idx_trigger_events_remote_delivery_binding", "trigger_events", "origin_trigger_event_id, binding_id", true,
       true},
      {"idx_a2a_agents_enabled", "a2a_agents", "enabled, created_at DESC", false, false},
      {"idx_compaction_artifacts_conversation", "compaction_artifacts", "conversation_id", false, false},
      {"idx_delegation_artifacts_task", "delegation_artifacts", "task_id, created_at", false, false},
      {"idx_delegation_decisions_plan", "delegation_decisions", "plan_id, created_at", false, false},
      {"idx_delegation_events_plan_sequence", "delegation_events", "plan_id, sequence", false, false},
      {"idx_delegation_messages_task", "delegation_messages", "task_id, created_at", false, false},
      {"idx_delegation_plans_root_run", "delegation_plans", "root_run_id, created_at", false, false},
      {"idx_delegation_reservation_active_resource", "delegation_resource_reservations", "resource_key", true, true},
      {"idx_delegation_tasks_parent", "delegation_tasks", "parent_task_id, created_at", false, false},
      {"idx_delegation_tasks_plan_status", "delegation_tasks", "plan_id, status, created_at", false, false},
      {"idx_enterprise_artifacts_enterprise", "enterprise_artifacts", "enterprise_id, kind, status", false, false},
      {"idx_enterprise_artifacts_local", "enterprise_artifacts", "local_kind, local_id", true, true},
      {"idx_enterprise_process_run_report_state_status", "enterprise_process_run_report_state",
       "enterprise_id, status, updated_at", false, false},
      {"idx_file_access_grants_kind_path", "file_access_grants", "kind, path", false, false},
      {"idx_file_access_grants_path", "file_access_grants", "path", false, false},
      {"idx_internal_tool_connections_provider_service", "internal_tool_connections", "provider, service", true,
       false},
      {"idx_message_attachments_conversation_message", "message_attachments", "conversation_id, message_id", false,
       false},
      {"idx_message_attachments_reference_url", "message_attachments", "reference_url", false, false},
      {"idx_model_endpoints_managed_resource", "model_endpoints", "managed_by, managed_resource_id", true, true},
      {"idx_model_endpoints_provider_enabled", "model_endpoints", "provider, enabled", false, false},
      {"idx_execution_artifacts_conversation_created", "execution_artifacts", "conversation_id, created_at", false,
       false},
      {"idx_execution_artifacts_run_created", "execution_artifacts", "run_id, created_at", false, false},
      {"idx_execution_messages_conversation_created", "execution_messages",
       "conversation_id, created_at DESC, id DESC", false, false},
      {"idx_execution_messages_run_created", "execution_messages", "run_id, created_at", false, false},
      {"idx_execution_runs_conversation_started", "execution_runs", "conversation_id, started_at", false, false},
      {"idx_execution_runs_process_node_started", "execution_runs", "process_node_run_id, started_at", false, false},
      {"idx_execution_steps_run_started", "execution_steps", "run_id, started_at DESC, id DESC", false, false},
      {"idx_pending_chat_steers_conversation", "pending_chat_steers", "conversation_id, status, created_at", false,
       false},
      {"idx_process_model_usage_events_node", "process_model_usage_events", "process_node_run_id, occurred_at",
       false, false},
      {"idx_process_model_usage_events_run", "process_model_usage_events", "process_run_id, occurred_at", false,
       false},
      {"idx_process_node_runs_run", "process_node_runs", "run_id, started_at", false, false},
      {"idx_process_runs_process", "process_runs", "process_id, started_at DESC", false, false},
      {"idx_process_runs_thread", "process_runs", "workspace_thread_id, updated_at DESC", false, false},
      {"idx_process_runs_trigger_event", "process_runs", "trigger_event_id", true, true},
      {"idx_process_trigger_bindings_process", "process_trigger_bindings", "process_id, trigger_id", false, false},
      {"idx_process_trigger_bindings_trigger", "process_trigger_bindings", "trigger_id, process_id", false, false},
      {"idx_process_versions_published", "process_versions", "process_id, published_at DESC", false, false},
      {"idx_processes_group", "processes", "group_id, updated_at DESC", false, false},
      {"idx_processes_managed_resource", "processes", "managed_by, managed_resource_id", true, true},
      {"idx_processes_updated_at", "processes", "archived, updated_at DESC", false, false},
      {"idx_secret_refs_lookup", "secret_refs", "owner_type, owner_id, kind, <expr>, label", true, false},
      {"idx_secret_refs_owner", "secret_refs", "owner_type, owner_id", false, false},
      {"idx_trigger_events_process", "trigger_events", "process_id, created_at DESC", false, false},
      {"idx_trigger_events_trigger", "trigger_events", "trigger_id, created_at DESC", false, false},
      {"idx_trigger_events_claimable", "trigger_events", "status, available_at, created_at, id", false, false},
      {"idx_file_jobs_claimable", "file_jobs", "state, available_at, created_at, id", false, false},
      {"idx_domain_events_entity_sequence", "domain_events", "entity_id, sequence", false, false},
      {"idx_enterprise_generation_current", "enterprise_sync_generations", "enterprise_id", true, true},
      {"idx_enterprise_generation_active", "enterprise_sync_generations", "enterprise_id", true, true},
      {"idx_enterprise_artifact_revisions_generation", "enterprise_artifact_revisions", "generation_id, artifact_id",
       false, false},
      {"idx_triggers_due", "triggers", "kind, enabled, next_fire_at", false, false},
  };

  // The names are compared first, as one ordered list, so a missing, extra or misplaced index
  // shows up before any details are looked at.
  std::vector<std::string> names;
  for (const auto& e : expected) names.push_back(e.name);
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"),
            names);

  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(db.scalar("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" + e.name + "'"),
              e.table);
    std::string key;
    // Rebuilds the key in the form used by the list. For idx_a2a_agents_enabled the rows are
    // enabled, then created_at marked descending, then the rowid, which is no key column and is
    // skipped; the result is "enabled, created_at DESC".
    for (const auto& row : db.query("PRAGMA index_xinfo(" + e.name + ")")) {
      if (row.at(5).value() != "1") continue;  // only key columns, not the rowid
      if (!key.empty()) key += ", ";
      // A key part that is an expression has no column name, so SQLite gives NULL for it and the
      // text becomes "<expr>".
      key += row.at(2).value_or("<expr>");
      if (row.at(3).value() == "1") key += " DESC";
    }
    EXPECT_EQ(key, e.key);
    const auto list = db.query("PRAGMA index_list(" + e.table + ")");
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const Row& row) { return row.at(1).value() == e.name; });
    // Stops the test before the iterator is used in case the index is not listed for its table.
    ASSERT_NE(it, list.end());
    // In index_list the third column tells whether the index is unique and the fifth whether it is
    // partial.
    EXPECT_EQ(it->at(2).value() == "1", e.unique);
    EXPECT_EQ(it->at(4).value() == "1", e.partial);
  }
}

TEST_F(SchemaBaseTest, ForeignKeysResolveToUniqueParentKeys) {
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
  EXPECT_EQ(db.scalar("PRAGMA foreign_keys"), "1");

  const auto tables = user_tables(db);
  const std::set<std::string> known(tables.begin(), tables.end());
  int references = 0;
  for (const auto& table : tables) {
    // id -> (parent table, parent columns)
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> keys;
    for (const auto& row : db.query("PRAGMA foreign_key_list(" + table + ")")) {
      // A reference over several columns comes as one row per column, all with the same id, so the
      // rows are gathered by id before they are judged as one key.
      auto& key = keys[row.at(0).value()];
      key.first = row.at(2).value();
      // This is the parent column. SQLite gives NULL when a reference names only the parent table,
      // and value() would then throw, so each reference in the schema has to name its parent
      // columns.
      key.second.push_back(row.at(4).value());
    }
    for (const auto& [id, key] : keys) {
      ++references;
      const auto& [parent, columns] = key;
      SCOPED_TRACE(table + " -> " + parent);
      ASSERT_TRUE(known.contains(parent));
      bool unique_key = false;
      for (const auto& index : db.query("PRAGMA index_list(" + parent + ")")) {
        // SQLite accepts a parent key only if a unique index covers all rows, so indexes that are
        // not unique and partial ones are passed over. An INTEGER PRIMARY KEY has no entry in this
        // list, so a reference to one would fail this test.
        if (index.at(2).value() != "1" || index.at(4).value() != "0") continue;
        std::vector<std::string> indexed;
        for (const auto& info : db.query("PRAGMA index_info(" + index.at(1).value() + ")")) {
          // An expression has no column name; the empty text put in its place matches no parent
          // column.
          indexed.push_back(info.at(2).value_or(""));
        }
        // The columns may stand in another order than in the reference, but none may be missing or
        // left over: an index on (a, b) serves a reference to (b, a), but not one to a alone.
        if (std::is_permutation(indexed.begin(), indexed.end(), columns.begin(), columns.end())) unique_key = true;
      }
      EXPECT_TRUE(unique_key);
    }
  }
  EXPECT_GT(references, 40);
}

// Two inserts around one rule. The good one must pass on the same database just before the bad
// one, which shows that the tables, columns and parent rows are in order and that the refusal
// comes from the bad value.
struct RefusedRow {
  std::string_view what;
  std::string_view setup;  // rows the good and bad insert rely on
  std::string_view good;
  std::string_view bad;
};

TEST_F(SchemaBaseTest, CheckConstraintsRefuseBadRows) {
  // Many pairs sit right at a limit. A maximum depth of 0 passes and 3 is refused; a timeout of 5
  // passes and 4 is refused; a batch from revision 0 to 1 passes and one from 1 to 1 is refused.
  // For the paths, 'a.b/c' passes and 'a/../b' does not, so dots are allowed inside a name but not
  // as a step to the parent.
  const std::vector<RefusedRow> cases = {
      {"a chat run needs exactly one owner", "INSERT INTO conversations (id, title, created_at, updated_at) "
                                             "VALUES ('c1', 't', 'x', 'x');",
       "INSERT INTO execution_runs (id, conversation_id, status, started_at) VALUES ('r1', 'c1', 'running', 'x');",
       "INSERT INTO execution_runs (id, status, started_at) VALUES ('r2', 'running', 'x');"},
      {"run status is one of five", "INSERT INTO conversations (id, title, created_at, updated_at) "
                                    "VALUES ('c1', 't', 'x', 'x');",
       "INSERT INTO execution_runs (id, conversation_id, status, started_at) VALUES ('r1', 'c1', 'waiting', 'x');",
       "INSERT INTO execution_runs (id, conversation_id, status, started_at) VALUES ('r2', 'c1', 'paused', 'x');"},
      {"run state is JSON", "INSERT INTO conversations (id, title, created_at, updated_at) "
                            "VALUES ('c1', 't', 'x', 'x');",
       "INSERT INTO execution_runs (id, conversation_id, status, started_at, state_json) "
       "VALUES ('r1', 'c1', 'running', 'x', '{}');",
       "INSERT INTO execution_runs (id, conversation_id, status, started_at, state_json) "
       "VALUES ('r2', 'c1', 'running', 'x', '{oops');"},
      {"a message names a conversation or a run", "",
       "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 't', 'x', 'x');"
       "INSERT INTO execution_messages (id, conversation_id, role, content, created_at) "
       "VALUES ('m1', 'c1', 'user', 'hi', 'x');",
       "INSERT INTO execution_messages (id, role, content, created_at) VALUES ('m2', 'user', 'hi', 'x');"},
      {"a stdio server has a launch mode and a command", "",
       "INSERT INTO mcp_servers (id, name, transport, stdio_launch_mode, command, args_json, env_json, created_at) "
       "VALUES ('s1', 'a', 'stdio', 'command', 'node', '[]', '{}', 'x');",
       "INSERT INTO mcp_servers (id, name, transport, stdio_launch_mode, command, url, args_json, env_json, "
       "created_at) VALUES ('s2', 'b', 'stdio', 'command', 'node', 'http://h', '[]', '{}', 'x');"},
      {"a url server has no launch columns", "",
       "INSERT INTO mcp_servers (id, name, transport, url, args_json, env_json, created_at) "
       "VALUES ('s1', 'a', 'url', 'http://h', '[]', '{}', 'x');",
       "INSERT INTO mcp_servers (id, name, transport, stdio_launch_mode, url, args_json, env_json, created_at) "
       "VALUES ('s2', 'b', 'url', 'command', 'http://h', '[]', '{}', 'x');"},
      {"file job paths stay below the root (absolute)", "",
       "INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j1', 'delete_file', 'a/b.txt', 0, 0);",
       "INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j2', 'delete_file', '/etc/hosts', 0, 0);"},
      {"file job paths stay below the root (parent step)", "",
       "INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j1', 'delete_tree', 'a.b/c', 0, 0);",
       "INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j2', 'delete_tree', 'a/../b', 0, 0);"},
      {"file job paths stay below the root (network share)", "",
       "INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j1', 'retire_revision', 'a\\b', 0, 0);",
       "INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j2', 'retire_revision', '\\\\server\\share', 0, 0);"},
      {"file job paths are not empty", "",
       "INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j1', 'delete_file', 'x', 0, 0);",
       "INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j2', 'delete_file', '', 0, 0);"},
      {"file job operations are known", "",
       "INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j1', 'delete_file', 'x', 0, 0);",
       "INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j2', 'truncate', 'x', 0, 0);"},
      {"grant tiers are read, write or delete", "",
       "INSERT INTO file_access_grants (id, path, display_path, created_at, updated_at, tier) "
       "VALUES ('g1', '/a', '/a', 'x', 'x', 'read');",
       "INSERT INTO file_access_grants (id, path, display_path, created_at, updated_at, tier) "
       "VALUES ('g2', '/b', '/b', 'x', 'x', 'admin');"},
      {"a file policy is never recursive", "",
       "INSERT INTO enterprise_file_access_policies (enterprise_id, resource_id, generation_id, revision, name, "
       "path, kind, recursive, tier, trusted_until) VALUES ('e', 'p1', 'g', 'r', 'n', '/a', 'folder', 1, 'read', 9);",
       "INSERT INTO enterprise_file_access_policies (enterprise_id, resource_id, generation_id, revision, name, "
       "path, kind, recursive, tier, trusted_until) VALUES ('e', 'p2', 'g', 'r', 'n', '/a', 'file', 1, 'read', 9);"},
      {"policy file-access support is a flag", "",
       "INSERT INTO enterprise_file_access_state VALUES ('e1', 'g', 1, 'x');",
       "INSERT INTO enterprise_file_access_state VALUES ('e2', 'g', 2, 'x');"},
      {"a task does not depend on itself",
       "INSERT INTO delegation_plans (id, root_run_id, objective, created_at, updated_at) "
       "VALUES ('p', 'r', 'o', 'x', 'x');"
       "INSERT INTO delegation_tasks (id, plan_id, depth, objective, assigned_capability_id, delegation_mode, "
       "created_at, updated_at) VALUES ('t1', 'p', 1, 'o', 'cap', 'local', 'x', 'x');"
       "INSERT INTO delegation_tasks (id, plan_id, depth, objective, assigned_capability_id, delegation_mode, "
       "created_at, updated_at) VALUES ('t2', 'p', 1, 'o', 'cap', 'a2a', 'x', 'x');",
       "INSERT INTO delegation_task_dependencies VALUES ('t1', 't2');",
       "INSERT INTO delegation_task_dependencies VALUES ('t1', 't1');"},
      {"plan depth is at most 2", "",
       "INSERT INTO delegation_plans (id, root_run_id, objective, max_depth, created_at, updated_at) "
       "VALUES ('p1', 'r', 'o', 0, 'x', 'x');",
       "INSERT INTO delegation_plans (id, root_run_id, objective, max_depth, created_at, updated_at) "
       "VALUES ('p2', 'r', 'o', 3, 'x', 'x');"},
      {"trigger event status is known", "",
       "INSERT INTO trigger_events (id, status, source_kind, created_at) VALUES ('e1', 'received', 'test', 'x');",
       "INSERT INTO trigger_events (id, status, source_kind, created_at) VALUES ('e2', 'done', 'test', 'x');"},
      {"trigger configuration is JSON", "",
       "INSERT INTO triggers (id, name, kind, config_json, created_at, updated_at) "
       "VALUES ('t1', 'n', 'interval', '{\"seconds\":5}', 'x', 'x');",
       "INSERT INTO triggers (id, name, kind, config_json, created_at, updated_at) "
       "VALUES ('t2', 'n', 'interval', 'every 5s', 'x', 'x');"},
      {"settings sections are the four known ones", "",
       "INSERT INTO settings_sections (section, updated_at) VALUES ('document_tools', 'x');",
       "INSERT INTO settings_sections (section, updated_at) VALUES ('themes', 'x');"},
      {"an edit batch raises the revision",
       "INSERT INTO processes (id, title, draft_json, created_at, updated_at) VALUES ('p', 't', '{}', 'x', 'x');",
       "INSERT INTO process_edit_batches VALUES ('p', 'k1', 0, 1, '[]', '{}', 'x');",
       "INSERT INTO process_edit_batches VALUES ('p', 'k2', 1, 1, '[]', '{}', 'x');"},
      {"generation status is lower-case and known", "",
       "INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) "
       "VALUES ('g1', 'e', 'm1', 'retired', 'x');",
       "INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) "
       "VALUES ('g2', 'e', 'm2', 'Current', 'x');"},
      {"agent timeouts are bounded", "",
       "INSERT INTO a2a_agents (id, name, card_url, timeout_seconds, created_at, updated_at) "
       "VALUES ('a1', 'a', 'u', 5, 'x', 'x');",
       "INSERT INTO a2a_agents (id, name, card_url, timeout_seconds, created_at, updated_at) "
       "VALUES ('a2', 'b', 'u', 4, 'x', 'x');"},
      {"domain event payloads are JSON", "",
       "INSERT INTO domain_events (id, correlation_id, entity_id, event_kind, delivery_class, payload_json, "
       "occurred_at) VALUES ('d1', 'c', 'e', 'k', 'durable_wakeup', '{}', 'x');",
       "INSERT INTO domain_events (id, correlation_id, entity_id, event_kind, delivery_class, payload_json, "
       "occurred_at) VALUES ('d2', 'c', 'e', 'k', 'loud', '{}', 'x');"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    // A new database for each case lets the cases use the same ids, such as 'c1' and 'r1', again
    // and again.
    SchemaDb fresh;
    fresh.exec_ok(kBaseSchemaSql);
    fresh.exec_ok(kChunkASql);
    fresh.exec_ok(c.setup);
    fresh.exec_ok(c.good);
    const auto err = fresh.exec(c.bad);
    ASSERT_TRUE(err.has_value());
    // The text is checked because other errors would also refuse the row, such as a missing NOT
    // NULL value, a duplicate key or an unknown column.
    EXPECT_NE(err->find("CHECK constraint failed"), std::string::npos) << *err;
  }
}

// The insert leaves out the columns under test, and the select reads them back in the order of the
// expected row.
struct DefaultCase {
  std::string_view insert;
  std::string_view select;
  Row expected;
};

TEST_F(SchemaBaseTest, DefaultsFillOmittedColumns) {
  // An empty string and nothing are different results here. For secret_refs the label defaults to
  // an empty string, while provider and last_used_at have no default and stay NULL. Numbers are
  // written as strings because the query returns text.
  const std::vector<DefaultCase> cases = {
      {"INSERT INTO a2a_agents (id, name, card_url, created_at, updated_at) VALUES ('a', 'n', 'u', 'x', 'x');",
       "SELECT timeout_seconds, polling_interval_seconds, headers_json, capabilities_json, security_schemes_json, "
       "enabled, card_json FROM a2a_agents",
       {"300", "1", "[]", "[]", "{}", "1", std::nullopt}},
      {"INSERT INTO model_endpoints (id, name, provider, created_at, updated_at) "
       "VALUES ('m', 'n', 'openai', 'x', 'x');",
       "SELECT protocol, auth_kind, config_json, enabled, locked FROM model_endpoints",
       {"openai_responses", "api_key", "{}", "1", "0"}},
      {"INSERT INTO file_access_grants (id, path, display_path, created_at, updated_at) "
       "VALUES ('g', '/a', '/a', 'x', 'x');",
       "SELECT recursive, kind, tier, migrated_legacy FROM file_access_grants",
       {"1", "folder", "delete", "0"}},
      {"INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 't', 'x', 'x');",
       "SELECT pinned, archived, hidden_from_threads, runtime_state_json FROM conversations",
       {"0", "0", "0", std::nullopt}},
      {"INSERT INTO trigger_events (id, status, source_kind, created_at) VALUES ('e', 'queued', 'test', 'x');",
       "SELECT attempt, available_at FROM trigger_events",
       {"0", "0"}},
      {"INSERT INTO file_jobs (id, operation, relative_path, available_at, created_at) "
       "VALUES ('j', 'delete_file', 'x', 0, 0);",
       "SELECT state, attempts FROM file_jobs",
       {"pending", "0"}},
      {"INSERT INTO delegation_plans (id, root_run_id, objective, created_at, updated_at) "
       "VALUES ('p', 'r', 'o', 'x', 'x');"
       "INSERT INTO delegation_tasks (id, plan_id, depth, objective, assigned_capability_id, delegation_mode, "
       "created_at, updated_at) VALUES ('t', 'p', 1, 'o', 'cap', 'local', 'x', 'x');",
       "SELECT p.status, p.max_active_tasks, p.max_depth, p.max_direct_children, t.context_policy, "
       "t.allowed_capability_ids_json, t.completion_criteria_json, t.approval_level, t.status, t.attempt_count, "
       "t.max_attempts, t.timeout_seconds, t.max_model_turns, t.max_tool_calls, t.max_tokens "
       "FROM delegation_plans p JOIN delegation_tasks t ON t.plan_id = p.id",
       {"active", "13", "2", "3", "recent", "[]", "[]", "none", "ready", "0", "2", "1800", "20", "50", "50000"}},
      {"INSERT INTO secret_refs (id, owner_type, owner_id, kind, created_at, updated_at) "
       "VALUES ('s', 'o', 'i', 'api_key', 'x', 'x');",
       "SELECT label, provider, last_used_at FROM secret_refs",
       {"", std::nullopt, std::nullopt}},
      {"INSERT INTO settings_sections (section, updated_at) VALUES ('models', 'x');",
       "SELECT revision FROM settings_sections",
       {"0"}},
      {"INSERT INTO enterprise_process_run_report_state (process_run_id, enterprise_id, updated_at) "
       "VALUES ('nothing', 'e', 'x');",
       "SELECT status, attempts FROM enterprise_process_run_report_state",
       {"pending", "0"}},
      {"INSERT INTO process_groups VALUES ('g', 'G', 'x', 'x');"
       "INSERT INTO processes (id, group_id, title, draft_json, created_at, updated_at) "
       "VALUES ('p', 'g', 't', '{}', 'x', 'x');"
       "INSERT INTO process_trigger_bindings (id, trigger_id, process_id, created_at, updated_at) "
       "VALUES ('b', 'none', 'p', 'x', 'x');",
       "SELECT p.preview, p.draft_revision, p.archived, p.locked, b.concurrency_policy, b.enabled "
       "FROM processes p JOIN process_trigger_bindings b ON b.process_id = p.id",
       {"", "0", "0", "0", "queue", "1"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.insert));
    SchemaDb fresh;
    fresh.exec_ok(kBaseSchemaSql);
    fresh.exec_ok(kChunkASql);
    // Some rows name parents that are left out here on purpose: only the
    // defaults are under test.
    fresh.exec_ok("PRAGMA foreign_keys = OFF;");
    fresh.exec_ok(c.insert);
    const auto rows = fresh.query(c.select);
    // The tables hold only what this case inserted, so each select must give one row; the joins
    // pair one parent with its single child. The check also guards the access to the first row
    // below.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.expected);
  }
}

TEST_F(SchemaBaseTest, CompactionRecordTimeDefaultsToUtcMilliseconds) {
  // The insert names neither the type nor the time of the record, so both values read below are
  // defaults.
  db.exec_ok(
      "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 't', 'x', 'x');"
      "INSERT INTO compaction_artifacts (id, conversation_id, content_json) VALUES ('a', 'c', '{}');");
  EXPECT_EQ(db.scalar("SELECT artifact_type FROM compaction_artifacts"), "tool_output");
  const auto created = db.scalar("SELECT created_at FROM compaction_artifacts");
  // GLOB has to match the whole value, so the pattern fixes the length as well as the digits:
  // 2024-01-02T03:04:05.678Z fits, while a value without milliseconds or with a space in place of
  // the T does not. The time itself changes from run to run, so only its shape is compared.
  EXPECT_EQ(db.scalar("SELECT '" + created + "' GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:"
                      "[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"),
            "1")
      << created;
}

TEST(SchemaChunkA, MarksGrantsOfVersionFiveAsLegacyWithFullAuthority) {
  SchemaDb db;
  db.exec_ok(kBaseSchemaSql);
  // The rows go in between the two scripts, as in a file that was in use before chunk A. They
  // cover a folder with the flag off, a folder with it on and a file with it on.
  db.exec_ok(
      "INSERT INTO file_access_grants (id, path, display_path, recursive, created_at, updated_at, kind) VALUES "
      "('folder-shallow', '/a', '/a', 0, 'x', 'x', 'folder'),"
      "('folder-deep', '/b', '/b', 1, 'x', 'x', 'folder'),"
      "('file', '/c.txt', '/c.txt', 1, 'x', 'x', 'file');");
  db.exec_ok(kChunkASql);

  // Chunk A also sets the recursive flag by kind: the shallow folder goes from 0 to 1 and the file
  // from 1 to 0, while the deep folder keeps its 1. All three get the tier delete and the legacy
  // mark.
  EXPECT_EQ(db.query("SELECT id, recursive, tier, migrated_legacy FROM file_access_grants ORDER BY id"),
            (std::vector<Row>{{"file", "0", "delete", "1"},
                              {"folder-deep", "1", "delete", "1"},
                              {"folder-shallow", "1", "delete", "1"}}));

  // A grant added after the upgrade keeps what it was given. Its flag stays 0 although it is a
  // folder, and its legacy mark is 0, so the changes above applied only to rows that existed when
  // the chunk ran.
  db.exec_ok(
      "INSERT INTO file_access_grants (id, path, display_path, recursive, created_at, updated_at, kind, tier) "
      "VALUES ('new', '/d', '/d', 0, 'y', 'y', 'folder', 'write');");
  EXPECT_EQ(db.query("SELECT recursive, tier, migrated_legacy FROM file_access_grants WHERE id = 'new'"),
            (std::vector<Row>{{"0", "write", "0"}}));
  // SQLite adds new columns at the end, so the seven old ones keep their places.
  EXPECT_EQ(table_columns(db, "file_access_grants"),
            (std::vector<std::string>{"id", "path", "display_path", "recursive", "created_at", "updated_at", "kind",
                                      "tier", "migrated_legacy"}));
}

TEST_F(SchemaBaseTest, DeletesFollowTheirReferences) {
  // Builds one linked set of rows with two sides. The conversation 'c' has the run 'r' with its
  // step, approval and message, and the process 'p' has a version, a trigger binding, an event and
  // the run 'pr' with a node run. The sides meet in 'pr', which names the conversation as its
  // thread. The second execution run, 'or', belongs to the node run and to no conversation.
  db.exec_ok(R"sql(
    INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 't', 'x', 'x');
    INSERT INTO execution_runs (id, conversation_id, status, started_at) VALUES ('r', 'c', 'waiting', 'x');
    INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, started_at)
        VALUES ('s', 'r', 'a', 'approval', 'waiting', 'x');
    INSERT INTO execution_pending_approvals (id, run_id, batch_id, call_id, capability_kind, capability_id,
        capability_name, effect, approval_payload_json, created_at, updated_at)
        VALUES ('ap', 'r', 'b', 'call', 'k', 'id', 'n', 'write', '{"kind":"fileAccess"}', 'x', 'x');
    INSERT INTO execution_messages (id, conversation_id, run_id, role, content, created_at)
        VALUES ('m', 'c', 'r', 'user', 'hi', 'x');
    INSERT INTO message_attachments (id, conversation_id, message_id, source_kind, media_kind, mime_type,
        relative_path, reference_url, created_at)
        VALUES ('att', 'c', 'm', 'upload', 'image', 'image/png', 'c/att.png', 'morvane-file://c/att', 'x');
    INSERT INTO pending_chat_steers (id, conversation_id, content, created_at) VALUES ('st', 'c', 'more', 'x');
    INSERT INTO compaction_artifacts (id, conversation_id, content_json) VALUES ('ca', 'c', '{}');

    INSERT INTO processes (id, title, draft_json, created_at, updated_at) VALUES ('p', 't', '{}', 'x', 'x');
    INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at)
        VALUES ('p', '1', 't', '{}', 'x');
    INSERT INTO triggers (id, name, kind, config_json, created_at, updated_at)
        VALUES ('tr', 'n', 'remote', '{}', 'x', 'x');
    INSERT INTO process_trigger_bindings (id, trigger_id, process_id, created_at, updated_at)
        VALUES ('b', 'tr', 'p', 'x', 'x');
    INSERT INTO trigger_events (id, trigger_id, binding_id, process_id, status, source_kind, created_at)
        VALUES ('ev', 'tr', 'b', 'p', 'dispatched', 'remote', 'x');
    INSERT INTO process_runs (id, workspace_thread_id, process_id, process_version, status, started_at,
        updated_at, trigger_event_id) VALUES ('pr', 'c', 'p', '1', 'running', 'x', 'x', 'ev');
    INSERT INTO process_node_runs (id, run_id, node_id, node_label, attempt, status, started_at)
        VALUES ('nr', 'pr', 'n1', 'Node', 1, 'running', 'x');
    INSERT INTO execution_runs (id, process_node_run_id, status, started_at) VALUES ('or', 'nr', 'running', 'x');
    INSERT INTO process_model_usage_events (id, process_run_id, process_node_run_id, execution_run_id, occurred_at)
        VALUES ('u', 'pr', 'nr', 'or', 'x');
    INSERT INTO process_dispatch_slots VALUES ('p', 'ev', 1, 2);
  )sql");
  // All references hold before the first delete, so the changes seen below come from the deletes
  // alone.
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());

  // The run 'pr' still names this version, so the statement is refused and removes nothing. The
  // later steps depend on that, because they go on using the process run.
  const auto err = db.exec("DELETE FROM process_versions;");
  ASSERT_TRUE(err.has_value()) << "a version in use by a run must stay";
  EXPECT_NE(err->find("FOREIGN KEY constraint failed"), std::string::npos) << *err;

  // Steps and approvals name only the run, so they go in two steps: the conversation takes its run
  // with it, and the run takes them.
  db.exec_ok("DELETE FROM conversations WHERE id = 'c';");
  for (const auto* table : {"execution_steps", "execution_pending_approvals", "execution_messages",
                            "message_attachments", "pending_chat_steers", "compaction_artifacts"}) {
    EXPECT_EQ(db.scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  // The run 'or' names no conversation and stays. The process run stays too, and only its link to
  // the thread is cleared.
  EXPECT_EQ(db.column("SELECT id FROM execution_runs"), (std::vector<std::string>{"or"}));
  EXPECT_EQ(db.scalar("SELECT workspace_thread_id FROM process_runs WHERE id = 'pr'"), "<null>");

  // Only the trigger is deleted, yet the event loses both its trigger id and its binding id. The
  // event row itself and its process id remain, so the history of the process is kept.
  db.exec_ok("DELETE FROM triggers;");
  EXPECT_EQ(db.query("SELECT trigger_id, binding_id, process_id FROM trigger_events"),
            (std::vector<Row>{{std::nullopt, std::nullopt, "p"}}));

  // The same delete has two effects: the dispatch slot disappears with its event, while the
  // process run stays and merely loses the link.
  db.exec_ok("DELETE FROM trigger_events;");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM process_dispatch_slots"), "0");
  EXPECT_EQ(db.scalar("SELECT trigger_event_id FROM process_runs"), "<null>");

  // The node run is the only owner of 'or', so that run goes with it, and so does the usage event.
  // This comes last because the earlier checks need 'or' and the process run in place.
  db.exec_ok("DELETE FROM process_node_runs;");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM execution_runs"), "0");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM process_model_usage_events"), "0");
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
}

// Three steps around one unique key: a first row, changes that must pass beside it, and a row that
// must collide. The middle step shows that the key is no wider than meant, and the last that it is
// no narrower.
struct UniqueCase {
  std::string_view what;
  std::string_view first;
  std::string_view allowed;  // differs only in what the key ignores
  std::string_view refused;
};

TEST_F(SchemaBaseTest, PartialAndExpressionUniqueIndexesHoldTheirKeys) {
  // In the first case 'e2' passes because its source is not remote, 'e3' because NULL values never
  // equal each other in a unique index, and 'e4' because its binding differs; 'e5' repeats the
  // delivery and binding of 'e1' and is refused. For secrets NULL would likewise count as
  // distinct, so the index uses an expression that makes NULL and an empty provider the same, and
  // 's3' collides with 's1'. For generations, 'staging' and 'ready' share the one active place,
  // and 'failed' leaves it free.
  const std::vector<UniqueCase> cases = {
      {"one event per remote delivery and binding",
       "INSERT INTO trigger_events (id, binding_id, status, source_kind, origin_trigger_event_id, created_at) "
       "VALUES ('e1', 'b', 'queued', 'remote', 'd', 'x');",
       "INSERT INTO trigger_events (id, binding_id, status, source_kind, origin_trigger_event_id, created_at) "
       "VALUES ('e2', 'b', 'queued', 'event', 'd', 'x');"
       "INSERT INTO trigger_events (id, binding_id, status, source_kind, origin_trigger_event_id, created_at) "
       "VALUES ('e3', NULL, 'queued', 'remote', 'd', 'x');"
       "INSERT INTO trigger_events (id, binding_id, status, source_kind, origin_trigger_event_id, created_at) "
       "VALUES ('e4', 'b2', 'queued', 'remote', 'd', 'x');",
       "INSERT INTO trigger_events (id, binding_id, status, source_kind, origin_trigger_event_id, created_at) "
       "VALUES ('e5', 'b', 'queued', 'remote', 'd', 'x');"},
      {"no provider and an empty provider are one key",
       "INSERT INTO secret_refs (id, owner_type, owner_id, kind, provider, label, created_at, updated_at) "
       "VALUES ('s1', 'mcp_server', 'm', 'variable', NULL, 'TOKEN', 'x', 'x');",
       "INSERT INTO secret_refs (id, owner_type, owner_id, kind, provider, label, created_at, updated_at) "
       "VALUES ('s2', 'mcp_server', 'm', 'variable', 'google', 'TOKEN', 'x', 'x');",
       "INSERT INTO secret_refs (id, owner_type, owner_id, kind, provider, label, created_at, updated_at) "
       "VALUES ('s3', 'mcp_server', 'm', 'variable', '', 'TOKEN', 'x', 'x');"},
      {"one active reservation per resource",
       "INSERT INTO delegation_resource_reservations (id, plan_id, task_id, resource_key, created_at) "
       "VALUES ('r1', 'p', 't', 'file:/a', 'x');",
       "UPDATE delegation_resource_reservations SET status = 'released' WHERE id = 'r1';"
       "INSERT INTO delegation_resource_reservations (id, plan_id, task_id, resource_key, created_at) "
       "VALUES ('r2', 'p', 't', 'file:/a', 'x');",
       "INSERT INTO delegation_resource_reservations (id, plan_id, task_id, resource_key, mode, created_at) "
       "VALUES ('r3', 'p', 't', 'file:/a', 'exclusive', 'x');"},
      {"one current generation per enterprise",
       "INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) "
       "VALUES ('g1', 'e', 'm1', 'current', 'x');",
       "INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) "
       "VALUES ('g2', 'e', 'm2', 'planning', 'x');"
       "INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) "
       "VALUES ('g3', 'other', 'm1', 'current', 'x');",
       "INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) "
       "VALUES ('g4', 'e', 'm4', 'current', 'x');"},
      {"one active generation per enterprise",
       "INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) "
       "VALUES ('g1', 'e', 'm1', 'staging', 'x');",
       "INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) "
       "VALUES ('g2', 'e', 'm2', 'failed', 'x');",
       "INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) "
       "VALUES ('g3', 'e', 'm3', 'ready', 'x');"},
      {"one managed endpoint per resource",
       "INSERT INTO model_endpoints (id, name, provider, created_at, updated_at, managed_by, managed_resource_id) "
       "VALUES ('m1', 'n', 'openai', 'x', 'x', 'enterprise', 'res');",
       "INSERT INTO model_endpoints (id, name, provider, created_at, updated_at, managed_by, managed_resource_id) "
       "VALUES ('m2', 'n', 'openai', 'x', 'x', NULL, 'res');",
       "INSERT INTO model_endpoints (id, name, provider, created_at, updated_at, managed_by, managed_resource_id) "
       "VALUES ('m3', 'n', 'openai', 'x', 'x', 'enterprise', 'res');"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    SchemaDb fresh;
    fresh.exec_ok(kBaseSchemaSql);
    fresh.exec_ok(kChunkASql);
    // The rows name plans, tasks, bindings and artifacts that do not exist, and with enforcement
    // on they could be refused for that reason before the unique key matters.
    fresh.exec_ok("PRAGMA foreign_keys = OFF;");
    fresh.exec_ok(c.first);
    // This runs before the refused row and can change what that row meets. In the reservation case
    // 'r1' is released and 'r2' takes the resource, so 'r3' collides with 'r2' and not with 'r1'.
    fresh.exec_ok(c.allowed);
    const auto err = fresh.exec(c.refused);
    ASSERT_TRUE(err.has_value());
    // SQLite uses this wording for plain, partial and expression indexes alike, so one text serves
    // all the cases and rules out a refusal by a CHECK or a NOT NULL column.
    EXPECT_NE(err->find("UNIQUE constraint failed"), std::string::npos) << *err;
  }
}

}  // namespace
}  // namespace morvane::db::schema
