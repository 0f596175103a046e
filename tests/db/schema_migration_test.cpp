/*
 * Checks how a database file is created, upgraded or refused, from the bare schema call up to
 * open_database, which also starts the kernel. Most tests build a file through a raw connection,
 * close it, run the call, then open the file again to look at its objects, settings and rows.
 * Refusals are held to a stricter rule: the error text must match and the file must keep its
 * contents. The largest test runs once for each older schema and follows the same set of rows
 * through the upgrade and into the backup. The last one breaks an upgrade on purpose and expects
 * the old state back.
 */
#include "db/db_facade.hpp"
#include "db/open_database.hpp"
#include "db/schema/migrate.hpp"
#include "schema_fixtures.hpp"
#include "text_patterns/text_patterns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>


namespace morvane::db {
namespace {

using schema_test::build_old_schema;
using schema_test::file_bytes;
using schema_test::files_containing;
using schema_test::insert_event;
using schema_test::kTag;
using schema_test::RawDb;
using schema_test::TempFolder;
using ::testing::ElementsAreArray;

using Object = std::pair<std::string, std::string>;

// Every object of a new database in creation order (full-text shadow tables
// and SQLite's own objects left out).
std::vector<Object> expected_objects() {
  // The order of this list is part of the test for new files, which compares element by element. A
  // new table or index must be entered at the place where the scripts create it, not just added at
  // the end.
  std::vector<Object> out;
  const auto tables = {
      "a2a_agents", "agent_policies", "app_settings", "compaction_artifacts", "conversations",
      "delegation_artifacts", "delegation_decisions", "delegation_events", "delegation_messages",
      "delegation_plans", "delegation_resource_reservations", "delegation_task_dependencies",
      "delegation_tasks", "document_index", "domain_events", "enterprise_sync_generations",
      "enterprise_artifacts", "enterprise_artifact_revisions", "enterprise_connections",
      "enterprise_process_run_report_state", "file_access_grants", "file_jobs",
      "internal_tool_connections", "mcp_servers", "mcp_tools", "message_attachments", "model_endpoints",
      "execution_artifacts", "execution_messages", "execution_pending_approvals", "execution_runs",
      "execution_steps", "pending_chat_steers", "process_groups", "process_model_usage_events",
      "process_node_runs", "process_runs", "process_trigger_bindings", "process_versions", "processes",
      "process_edit_batches", "settings_sections", "secret_refs", "skill_settings", "trigger_events",
      "trigger_poll_state"};
  for (const char* name : tables) {
    out.emplace_back("table", name);
  }
  // This index stands among the tables because it is created before the last two of them.
  out.emplace_back("index", "idx_trigger_events_remote_delivery_binding");
  out.emplace_back("table", "process_dispatch_slots");
  out.emplace_back("table", "triggers");
  const auto indexes = {
      "idx_a2a_agents_enabled", "idx_compaction_artifacts_conversation", "idx_delegation_artifacts_task",
      "idx_delegation_decisions_plan", "idx_delegation_events_plan_sequence", "idx_delegation_messages_task",
      "idx_delegation_plans_root_run", "idx_delegation_reservation_active_resource",
      "idx_delegation_tasks_parent", "idx_delegation_tasks_plan_status", "idx_enterprise_artifacts_enterprise",
      "idx_enterprise_artifacts_local", "idx_enterprise_process_run_report_state_status",
      "idx_file_access_grants_kind_path", "idx_file_access_grants_path",
      "idx_internal_tool_connections_provider_service", "idx_message_attachments_conversation_message",
      "idx_message_attachments_reference_url", "idx_model_endpoints_managed_resource",
      "idx_model_endpoints_provider_enabled", "idx_execution_artifacts_conversation_created",
      "idx_execution_artifacts_run_created", "idx_execution_messages_conversation_created",
      "idx_execution_messages_run_created", "idx_execution_runs_conversation_started",
      "idx_execution_steps_run_started",
      "idx_pending_chat_steers_conversation", "idx_process_model_usage_events_node",
      "idx_process_model_usage_events_run", "idx_process_node_runs_run", "idx_process_runs_process",
      "idx_process_runs_thread", "idx_process_runs_trigger_event", "idx_process_trigger_bindings_process",
      "idx_process_trigger_bindings_trigger", "idx_process_versions_published", "idx_processes_group",
      "idx_processes_managed_resource", "idx_processes_updated_at", "idx_secret_refs_lookup",
      "idx_secret_refs_owner", "idx_trigger_events_process", "idx_trigger_events_trigger",
      "idx_trigger_events_claimable", "idx_file_jobs_claimable", "idx_domain_events_entity_sequence",
      "idx_enterprise_generation_current", "idx_enterprise_generation_active",
      "idx_enterprise_artifact_revisions_generation", "idx_triggers_due"};
  for (const char* name : indexes) {
    out.emplace_back("index", name);
  }
  // From here on the kinds are mixed, since each chunk script adds its own tables, triggers and
  // indexes. The search mirror and its two triggers come last.
  const std::vector<Object> chunks = {
      {"table", "enterprise_file_access_policies"},
      {"table", "enterprise_file_access_state"},
      {"table", "agent_sessions"},
      {"table", "agent_epochs"},
      {"table", "agent_events"},
      {"trigger", "agent_event_immutable"},
      {"trigger", "agent_epoch_immutable"},
      {"table", "agent_requests"},
      {"index", "agent_request_pending"},
      {"table", "agent_calls"},
      {"table", "agent_compaction_staging"},
      {"table", "agent_legacy_imports"},
      {"index", "agent_call_run"},
      {"table", "agent_payloads"},
      {"trigger", "agent_payload_immutable"},
      {"index", "agent_call_unresolved"},
      {"index", "agent_call_unpresented"},
      {"index", "agent_call_result"},
      {"index", "idx_process_runs_parent"},
      {"index", "idx_execution_runs_process_node_started"},
      {"index", "agent_event_kind"},
      {"table", "agent_event_search"},
      {"trigger", "agent_event_search_insert"},
      {"trigger", "agent_event_search_delete"},
  };
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

// Rowids in sqlite_master grow as objects are created, so sorting by them gives creation order.
// The names listed are the tables FTS5 makes for itself; which of them exist depends on the
// mirror's options, so they are left out whether present or not.
std::vector<Object> actual_objects(RawDb& db) {
  std::vector<Object> out;
  for (auto& row : db.rows(
           "SELECT type,name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND NOT (type='table' AND name IN "
           "('agent_event_search_data','agent_event_search_idx','agent_event_search_content',"
           "'agent_event_search_docsize','agent_event_search_config')) ORDER BY rowid")) {
    out.emplace_back(row[0], row[1]);
  }
  return out;
}

std::string unsupported_text(const std::filesystem::path& path, std::int64_t version) {
  return fmt::format(
      "Database '{}' has unsupported schema version {}; This version opens schema 14 or migrates schema 5/6/7/8/9/10/11/12/13.",
      path.string(), version);
}

// The id is passed in as text because its form is under test as well: lower-case hex without
// leading zeros, and a negative id widened to 64 bits.
std::string foreign_id_text(std::string_view hex) {
  return fmt::format(
      "Database operation 'database.bootstrap' failed: database application_id {} does not identify an Morvane "
      "database (kind=Corrupt, retryable=false, correlation_id=startup)",
      hex);
}

// The mask drops the file type bits, leaving the permissions alone. If stat fails, the zeroed
// struct gives 0, which matches none of the modes expected in these tests.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(SchemaCreation, NewFileReceivesTheWholeSchemaAtOnce) {
  TempFolder temp;
  const auto path = temp.path() / "data" / "nested" / "morvane-v05.sqlite";
  // The folders are made here because create_or_migrate is given a path whose folder exists.
  // Making them is tested with open_database further down.
  ASSERT_TRUE(std::filesystem::create_directories(path.parent_path()));
  auto created = schema::create_or_migrate(path);
  ASSERT_TRUE(created.has_value()) << created.error();
  // A new file holds nothing worth keeping, so no backup may appear beside it.
  EXPECT_TRUE(files_containing(path.parent_path(), "before-agent-history").empty());

  RawDb db(path);
  EXPECT_THAT(actual_objects(db), ElementsAreArray(expected_objects()));
  EXPECT_EQ(db.integer("PRAGMA user_version"), 14);
  // 2 is SQLite's incremental mode. The id on the next line is kTag, 0x4D52564E, written in
  // decimal, so a new file is already marked before any kernel has opened it.
  EXPECT_EQ(db.integer("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(db.integer("PRAGMA application_id"), 1297241678);
  EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
}

// A file that has pages but no table (a table made and dropped) cannot take
// incremental vacuum by the setting alone; it is vacuumed first.
TEST(SchemaCreation, FileWithPagesButNoTableIsVacuumedIntoIncrementalMode) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  {
    RawDb db(path);
    // The dropped table leaves its page on the free list. The file is then no longer blank, yet it
    // has no table and still records version 0, so it counts as new.
    db.exec("CREATE TABLE scratch(v); DROP TABLE scratch;");
    ASSERT_EQ(db.integer("PRAGMA auto_vacuum"), 0);
  }
  auto created = schema::create_or_migrate(path);
  ASSERT_TRUE(created.has_value()) << created.error();

  RawDb db(path);
  EXPECT_THAT(actual_objects(db), ElementsAreArray(expected_objects()));
  EXPECT_EQ(db.integer("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 14);
}

// The kernel marks the file as ours and switches it to WAL.
TEST(OpenDatabase, StartsTheKernelOnANewFileInPrivateFolders) {
  TempFolder temp;
  const auto path = temp.path() / "data" / "nested" / "morvane-v05.sqlite";
  {
    // The handle lives in its own block so that the kernel has let go of the file before the raw
    // connection below reads it.
    auto handle = open_database(path);
    ASSERT_TRUE(handle.has_value()) << handle.error();
    EXPECT_TRUE(handle->kernel().has_value());
  }
  // Both folders were missing, and each one made on the way must be closed to other users, not
  // just the innermost.
  EXPECT_EQ(mode_of(temp.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  RawDb db(path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 14);
  EXPECT_EQ(db.integer("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(db.integer("PRAGMA application_id"), 1297241678);
  // WAL mode is recorded in the file itself, which is why a separate connection can see what the
  // kernel chose.
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sqlite_master WHERE name='agent_payloads'"), 1);
}

// The journal tables work through the kernel's own connections, whose
// settings are stricter than the schema connection's.
TEST(OpenDatabase, JournalHistoryWorksThroughTheKernel) {
  TempFolder temp;
  auto handle = open_database(temp.path() / "morvane-v05.sqlite");
  ASSERT_TRUE(handle.has_value()) << handle.error();

  // The callback turns a failed statement into the error text alone, and db_write hands that text
  // back to the caller. The checks on refusals below depend on this.
  auto appended = db_write(*handle, "test.append", "s", [](Transaction& tx) -> std::expected<void, std::string> {
    // One execute call runs all three inserts in the same transaction, the session first because
    // the other rows refer to it. The hash 'h' and digest 'd' are placeholders, so the tables must
    // accept them without comparing them to the content.
    auto done = tx.execute(
        "INSERT INTO agent_sessions(id) VALUES('s');"
        "INSERT INTO agent_events(session_id,seq,source_id,kind,payload,payload_hash) "
        "VALUES('s',1,'u1','user','searchable words','h');"
        "INSERT INTO agent_payloads(session_id,digest,mime_type,bytes) VALUES('s','d','image/png',x'00');");
    if (!done) return std::unexpected(done.error().message);
    return {};
  });
  ASSERT_TRUE(appended.has_value()) << appended.error();

  // Goes through the read path, so it sees the mirror row only if the insert trigger ran inside
  // the write transaction and was committed with it.
  auto found = db_read(*handle, "test.search", "s", [](Transaction& tx) -> std::expected<std::int64_t, std::string> {
    auto seq = tx.query_int64("SELECT seq FROM agent_event_search WHERE agent_event_search MATCH 'searchable'");
    if (!seq) return std::unexpected(seq.error().message);
    return *seq;
  });
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, 1);

  for (const char* sql : {"UPDATE agent_events SET payload='changed'", "UPDATE agent_payloads SET mime_type='x/y'"}) {
    auto changed = db_write(*handle, "test.change", "s", [sql](Transaction& tx) -> std::expected<void, std::string> {
      auto done = tx.execute(sql);
      if (!done) return std::unexpected(done.error().message);
      return {};
    });
    ASSERT_FALSE(changed.has_value()) << sql;
    // Tells the two statements apart by their letters. After "UPDATE " the table name begins at
    // position 7, and position 13 is the 'e' of agent_events or the 'p' of agent_payloads.
    EXPECT_EQ(changed.error(), sql[7] == 'a' && sql[13] == 'e' ? "Agent history is immutable"
                                                                : "Agent payloads are immutable");
  }

  // No foreign key setting is made here, unlike in the tests with raw connections: the kernel's
  // connection must already enforce them, or the session's events and their search rows would
  // stay. The count is taken in the same transaction as the delete.
  auto removed = db_write(*handle, "test.remove", "s", [](Transaction& tx) -> std::expected<std::int64_t, std::string> {
    auto done = tx.execute("DELETE FROM agent_sessions WHERE id='s'");
    if (!done) return std::unexpected(done.error().message);
    auto left = tx.query_int64("SELECT COUNT(*) FROM agent_event_search");
    if (!left) return std::unexpected(left.error().message);
    return *left;
  });
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, 0);
}

TEST(OpenDatabase, StartsTheKernelOnAMigratedFile) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  {
    RawDb db(path);
    build_old_schema(db, 5);
  }
  {
    auto handle = open_database(path);
    ASSERT_TRUE(handle.has_value()) << handle.error();
  }
  EXPECT_EQ(files_containing(temp.path(), "before-agent-history").size(), 1u);
  RawDb db(path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 14);
  // The schema 5 file had no id, and create_or_migrate alone leaves such a file unmarked, as the
  // test over all versions shows. The mark therefore comes from starting the kernel.
  EXPECT_EQ(db.integer("PRAGMA application_id"), 1297241678);
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
}

TEST(SchemaCreation, SecondOpenWritesNothing) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  ASSERT_TRUE(schema::create_or_migrate(path).has_value());
  // Comparing the raw bytes catches more than comparing rows would: a committed write that changes
  // no row still alters SQLite's header counters.
  const std::string before = file_bytes(path);
  auto again = schema::create_or_migrate(path);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_TRUE(files_containing(temp.path(), "before-agent-history").empty());
}

TEST(SchemaCreation, HistoryRowsCannotBeChangedAndSearchFollowsThem) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  ASSERT_TRUE(schema::create_or_migrate(path).has_value());
  RawDb db(path);
  // Needed for the last part of the test, where deleting the session has to take its events and
  // payloads along.
  db.exec("PRAGMA foreign_keys = ON");
  db.exec(R"(INSERT INTO agent_sessions(id) VALUES('s');
    INSERT INTO agent_epochs(session_id,epoch,prefix_json,config_hash,retained_seq,reason)
      VALUES('s',0,'{}','h',1,'initial');
    INSERT INTO agent_payloads(session_id,digest,mime_type,bytes) VALUES('s','d','image/png',x'00');)");
  insert_event(db, "s", 1, "u1", "user", "alpha bravo");
  insert_event(db, "s", 2, "u2", "user", "charlie delta");

  // One statement for each way a stored row might be altered. The second has no WHERE clause, so
  // it would touch both events. Deleting is not refused, as the lines further down rely on.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"UPDATE agent_events SET kind='other' WHERE seq=1", "Agent history is immutable"},
      {"UPDATE agent_events SET payload='x'", "Agent history is immutable"},
      {"UPDATE agent_epochs SET checkpoint='c'", "Context epochs are immutable"},
      {"UPDATE agent_payloads SET mime_type='image/gif'", "Agent payloads are immutable"},
  };
  for (const auto& [sql, message] : refusals) {
    EXPECT_EQ(db.exec_error(sql), message) << sql;
  }
  EXPECT_EQ(db.text("SELECT payload FROM agent_events WHERE seq=1"), "alpha bravo");

  EXPECT_EQ(db.text("SELECT seq FROM agent_event_search WHERE agent_event_search MATCH 'bravo'"), "1");
  // The delete trigger has to take the row out of the mirror together with its event, while the
  // other event stays findable.
  db.exec("DELETE FROM agent_events WHERE seq=1");
  EXPECT_TRUE(db.rows("SELECT seq FROM agent_event_search WHERE agent_event_search MATCH 'bravo'").empty());
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM agent_event_search"), 1);

  // The whole session goes with its owner, search rows included.
  db.exec("DELETE FROM agent_sessions WHERE id='s'");
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM agent_event_search"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM agent_payloads"), 0);
}

// The search mirror leaves out the journal's bookkeeping rows from schema 12
// on; rows a schema 11 file indexed stay findable and leave with their events.
TEST(OldSchemaMigration, SearchSkipsBookkeepingRowsAndKeepsWhatWasIndexed) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  {
    RawDb db(path);
    build_old_schema(db, 11);
    db.exec("INSERT INTO agent_sessions(id,next_seq) VALUES('s',3)");
    // Written while the file is still at schema 11, so this progress row enters the mirror. The
    // progress row added after the upgrade does not.
    insert_event(db, "s", 1, "progress-1", "progress", R"({"seen":["oldhash"],"stagnant":0})");
    insert_event(db, "s", 2, "u1", "user", "alpha bravo");
  }
  ASSERT_TRUE(schema::create_or_migrate(path).has_value());
  RawDb db(path);
  db.exec("PRAGMA foreign_keys = ON");
  const std::vector<std::pair<std::string, std::string>> appended = {
      {"tool_start", R"({"callId":"call-1","description":"Reads startword","name":"read_file","parentId":"call-1"})"},
      {"turn_end", R"({"runId":"run-endword"})"},
      {"progress", R"({"seen":["newhash"],"stagnant":1})"},
      {"tool_outcome", R"({"callId":"call-1","ok":true,"output":"outcomeword"})"},
      {"provider", R"({"kind":"text","role":"Assistant","content":"providerword","media":[]})"},
      {"environment", R"({"kind":"text","role":"User","content":"environmentword","media":[]})"},
  };
  // The six new events get seq 3 to 8 in the order listed, so tool_outcome is 6, provider 7 and
  // environment 8. Those are the numbers expected below.
  std::int64_t seq = 2;
  for (const auto& [kind, payload] : appended) insert_event(db, "s", ++seq, kind + "-new", kind, payload);

  const auto found = [&](std::string_view word) {
    std::vector<std::string> seqs;
    for (auto& row : db.rows(fmt::format("SELECT seq FROM agent_event_search WHERE agent_event_search MATCH '{}'", word)))
      seqs.push_back(row[0]);
    return seqs;
  };
  // Every word occurs in one payload only, so each search tests a single kind. An empty list means
  // that the event is stored but must not be searchable.
  const std::vector<std::pair<std::string, std::vector<std::string>>> searches = {
      {"oldhash", {"1"}},  {"bravo", {"2"}},       {"startword", {}},       {"endword", {}},
      {"newhash", {}},     {"outcomeword", {"6"}}, {"providerword", {"7"}}, {"environmentword", {"8"}},
  };
  for (const auto& [word, seqs] : searches) EXPECT_EQ(found(word), seqs) << word;

  // The mirror still holds this row although its kind is no longer indexed. A delete trigger that
  // went by kind alone would pass over it and leave a search hit without an event.
  db.exec("DELETE FROM agent_events WHERE seq=1");
  EXPECT_TRUE(found("oldhash").empty());
  db.exec("DELETE FROM agent_sessions WHERE id='s'");
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM agent_event_search"), 0);
}

TEST(SchemaRefusal, UnsupportedVersionsAreRefusedUnchanged) {
  // Takes the neighbours of the accepted range 5 to 14, namely 4 and 15, then values further out
  // and a negative one. Version 0 is missing because it marks a new file and has its own rules,
  // tested next.
  for (const std::int64_t version : {1, 4, 15, 42, -1}) {
    TempFolder temp;
    const auto path = temp.path() / "morvane-v05.sqlite";
    {
      RawDb db(path);
      db.exec("CREATE TABLE kept(x); INSERT INTO kept VALUES(1);");
      db.exec(fmt::format("PRAGMA user_version = {}", version));
    }
    const std::string before = file_bytes(path);
    auto result = schema::create_or_migrate(path);
    ASSERT_FALSE(result.has_value()) << version;
    EXPECT_EQ(result.error(), unsupported_text(path, version));
    EXPECT_EQ(file_bytes(path), before) << version;
    EXPECT_TRUE(files_containing(temp.path(), "before-agent-history").empty());

    // open_database must pass the same text on unchanged, with nothing put in front of it.
    auto handle = open_database(path);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), unsupported_text(path, version));
  }
}

TEST(SchemaRefusal, EmptyVersionWithForeignTablesIsRefusedUnchanged) {
  TempFolder temp;
  const auto path = temp.path() / "other.sqlite";
  {
    RawDb db(path);
    // The version stays at 0, as in a new file, so only the presence of this table shows that the
    // file is in use.
    db.exec("CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('mine');");
  }
  const std::string before = file_bytes(path);
  auto result = schema::create_or_migrate(path);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), fmt::format("Database '{}' is not an empty Morvane 0.5 database.", path.string()));
  EXPECT_EQ(file_bytes(path), before);
  // Setting incremental vacuum is part of preparing a new file. Finding 0 here shows that the
  // refusal came before that.
  RawDb db(path);
  EXPECT_EQ(db.integer("PRAGMA auto_vacuum"), 0);
}

// A file that belongs to another program is refused before our schema or
// anything else is written to it, whatever version it records.
TEST(SchemaRefusal, ForeignApplicationIdIsRefusedBeforeAnyWrite) {
  struct Case {
    std::int64_t application_id;
    std::int64_t user_version;
    bool with_table;
    std::string hex;
  };
  // The versions 5 and 9 could be migrated, so those two rows show that the id is checked before
  // the version. The last id is kTag plus one, which shows that a near match is still foreign. An
  // id of -1 is stored in 32 bits but printed as 64.
  const std::vector<Case> cases = {
      {0x12345678, 0, false, "0x12345678"},
      {0x12345678, 0, true, "0x12345678"},
      {-1, 0, false, "0xffffffffffffffff"},
      {7, 5, true, "0x7"},
      {0x4D52564F, 9, true, "0x4d52564f"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const auto path = temp.path() / "morvane-v05.sqlite";
    {
      RawDb db(path);
      if (c.with_table) {
        db.exec("CREATE TABLE theirs(x); INSERT INTO theirs VALUES(1);");
      }
      db.exec(fmt::format("PRAGMA application_id = {}; PRAGMA user_version = {};", c.application_id,
                          c.user_version));
    }
    // Taken after the raw connection has closed, so it is the settled state of the file that both
    // calls below must leave alone.
    const std::string before = file_bytes(path);
    auto result = schema::create_or_migrate(path);
    ASSERT_FALSE(result.has_value()) << c.hex;
    EXPECT_EQ(result.error(), foreign_id_text(c.hex));
    EXPECT_EQ(file_bytes(path), before) << c.hex;
    EXPECT_TRUE(files_containing(temp.path(), "before-agent-history").empty());

    auto handle = open_database(path);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), foreign_id_text(c.hex));
    EXPECT_EQ(file_bytes(path), before) << c.hex;
  }
}

TEST(SchemaRefusal, FileThatIsNoDatabaseFailsWithSqliteText) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  {
    std::ofstream out(path, std::ios::binary);
    // SQLite looks at the header only when it first reads the file, so opening succeeds and the
    // failure comes from a later statement. Its text is passed on without a path or prefix.
    out << std::string(4096, 'z');
  }
  auto result = schema::create_or_migrate(path);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "file is not a database");
  EXPECT_EQ(file_bytes(path), std::string(4096, 'z'));
}

TEST(SchemaFolder, ParentThatIsAFileFails) {
  TempFolder temp;
  { std::ofstream(temp.path() / "blocker") << "x"; }
  auto handle = open_database(temp.path() / "blocker" / "morvane-v05.sqlite");
  ASSERT_FALSE(handle.has_value());
  // The folder step fails before SQLite is asked to open anything, so the caller gets the bare
  // system text and not the "Failed to open database" form.
  EXPECT_EQ(handle.error(), std::strerror(ENOTDIR));
}

TEST(SchemaFolder, PathThatIsAFolderCannotBeOpened) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  std::filesystem::create_directory(path);
  auto handle = open_database(path);
  ASSERT_FALSE(handle.has_value());
  // Here the folder exists and SQLite itself refuses the path, so its message is wrapped together
  // with the path.
  EXPECT_EQ(handle.error(),
            fmt::format("Failed to open database '{}': unable to open database file", path.string()));
}

TEST(SchemaBackup, NameReplacesTheExtension) {
  // The number is put in as it stands, without padding, and the name always ends in .sqlite. A
  // path without an extension simply has the suffix added, as the second case shows.
  EXPECT_EQ(schema::migration_backup_path("/d/morvane-v05.sqlite", 1700000000123456789ULL),
            std::filesystem::path("/d/morvane-v05.before-agent-history-1700000000123456789.sqlite"));
  EXPECT_EQ(schema::migration_backup_path("/d/plain", 5),
            std::filesystem::path("/d/plain.before-agent-history-5.sqlite"));
}

// Rows every old fixture carries; the migrations must keep them and rewrite
// the stored task state.
constexpr std::string_view kLegacyRows = R"sql(
INSERT INTO conversations(id,title,created_at,updated_at,runtime_state_json) VALUES
 ('c-full','Full','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',
  '{"latestTaskState":{"goal":"Ship it","constraints":["no downtime"],"unknown":["owner"],"nextObjective":"write tests"}}'),
 ('c-plan','Plan','2024-01-02T00:00:00Z','2024-01-02T00:00:00Z',
  '{"planGoal":"Plan goal","todoItems":["a","b"],"latestTaskState":{"unknown":["x"]}}'),
 ('c-kept','Kept','2024-01-03T00:00:00Z','2024-01-03T00:00:00Z','{"activeTask":{"objective":"kept"},"planGoal":"other"}'),
 ('c-bad','Bad','2024-01-04T00:00:00Z','2024-01-04T00:00:00Z','not json'),
 ('c-null','Null','2024-01-05T00:00:00Z','2024-01-05T00:00:00Z',NULL),
 ('c-empty','Empty','2024-01-06T00:00:00Z','2024-01-06T00:00:00Z','{}');
INSERT INTO execution_runs(id,conversation_id,status,started_at,state_json) VALUES
 ('r-full','c-full','completed','2024-01-01T00:00:01Z',
  '{"taskState":{"goal":"Run goal","constraints":["c"],"nextObjective":"n"},"todoItems":[{"id":1}]}'),
 ('r-plan','c-plan','failed','2024-01-02T00:00:01Z','{"planGoal":"P","taskState":{"unknown":["u"]}}'),
 ('r-kept','c-kept','waiting','2024-01-03T00:00:01Z','{"activeTask":null}'),
 ('r-null','c-null','running','2024-01-05T00:00:01Z',NULL);
)sql";

// Schema 5 has no tier or migrated_legacy column, so these rows can't name them. The recursive
// flags are the reverse of what chunk A assigns, 1 for a folder and 0 for a file, so that its
// rewriting can be seen.
constexpr std::string_view kGrantsBeforeTiers = R"sql(
INSERT INTO file_access_grants(id,path,display_path,recursive,created_at,updated_at,kind) VALUES
 ('g-folder','/home/u/docs','/home/u/docs',0,'t','t','folder'),
 ('g-file','/home/u/a.txt','/home/u/a.txt',1,'t','t','file');
)sql";

// The same two grants for schema 6 and later, with tiers already chosen. Their recursive flags
// must come through unchanged, since chunk A does not run on these files again.
constexpr std::string_view kGrantsWithTiers = R"sql(
INSERT INTO file_access_grants(id,path,display_path,recursive,created_at,updated_at,kind,tier,migrated_legacy) VALUES
 ('g-folder','/home/u/docs','/home/u/docs',0,'t','t','folder','read',0),
 ('g-file','/home/u/a.txt','/home/u/a.txt',1,'t','t','file','write',0);
)sql";

// The parameter is the schema version the file starts from.
class OldSchemaMigration : public ::testing::TestWithParam<int> {};

TEST_P(OldSchemaMigration, MigratesWithBackupAndKeepsData) {
  const int version = GetParam();
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  {
    RawDb db(path);
    std::string rows(kLegacyRows);
    rows += version == 5 ? kGrantsBeforeTiers : kGrantsWithTiers;
    // The rows go in after chunk A and before the journal tables of chunk B. For versions 8 and
    // up, the fixture's own chunk B therefore finds the conversations present, just as the real
    // upgrade does for 5 to 7, and all versions end with the same six import marks.
    build_old_schema(db, version, rows);
    // As the kernel of the older version left them: marked, and in WAL mode.
    if (version % 2 == 0) {
      // Versions 6, 8, 10 and 12 are marked and in WAL mode, the odd ones are neither, so both
      // sorts of file go through the upgrade.
      db.exec(fmt::format("PRAGMA application_id = {}", kTag));
      EXPECT_EQ(db.text("PRAGMA journal_mode = WAL"), "wal");
    }
    if (version == 8) {
      // Three calls, each a different case: call-1 has an outcome and a result event, call-2 an
      // outcome only, and call-3 has neither. The result event for call-3 added below belongs to
      // session other and must not count for the call in c-full.
      db.exec(R"(INSERT INTO agent_sessions(id,conversation_id,next_seq) VALUES('c-full','c-full',4),('other',NULL,2);
                 INSERT INTO agent_calls(session_id,call_id,parent_id,name,started,result_seq) VALUES
                   ('c-full','call-1','call-1','read_file',1,1),
                   ('c-full','call-2','call-2','read_file',1,2),
                   ('c-full','call-3','call-3','read_file',0,NULL);)");
      insert_event(db, "c-full", 1, "raw:call-1", "tool_outcome", R"({"callId":"call-1","ok":true,"output":null})");
      insert_event(db, "c-full", 2, "raw:call-2", "tool_outcome", R"({"callId":"call-2","ok":true,"output":null})");
      insert_event(db, "c-full", 3, "result:call-1", "result", R"({"kind":"text","role":"User","content":"r","media":[]})");
      insert_event(db, "other", 1, "result:call-3", "result", R"({"kind":"text","role":"User","content":"r","media":[]})");
    }
    if (version == 9) {
      // Two epochs, one without a checkpoint and one with, both stored before any hash columns
      // existed for them.
      db.exec(R"(INSERT INTO agent_sessions(id,conversation_id,epoch) VALUES('c-full','c-full',1);
                 INSERT INTO agent_epochs(session_id,epoch,prefix_json,config_hash,checkpoint,retained_seq,reason)
                   VALUES('c-full',0,'{}','h',NULL,1,'initial'),('c-full',1,'{}','h','summary',3,'budget');)");
    }
  }

  auto migrated = schema::create_or_migrate(path);
  ASSERT_TRUE(migrated.has_value()) << migrated.error();

  const auto backups = files_containing(temp.path(), "before-agent-history");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(morvane::testing::whole_match(backups[0].filename().string(),
                                            R"(morvane-v05\.before-agent-history-[0-9]{19}\.sqlite)"))
      << backups[0];
  EXPECT_EQ(mode_of(backups[0]), 0600u);
  {
    RawDb backup(backups[0]);
    // The backup must show the file as it was before the upgrade: its old version, its six
    // conversations and, below schema 9, the task state not yet rewritten.
    EXPECT_EQ(backup.integer("PRAGMA user_version"), version);
    EXPECT_EQ(backup.integer("SELECT COUNT(*) FROM conversations"), 6);
    // Schema 9 already holds the working task.
    EXPECT_EQ(backup.text("SELECT runtime_state_json FROM conversations WHERE id='c-empty'") == "{}", version < 9);
  }

  RawDb db(path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 14);
  // The upgrade keeps whatever id it finds, kTag or none. Marking an unmarked file is left to the
  // kernel.
  EXPECT_EQ(db.integer("PRAGMA application_id"), version % 2 == 0 ? kTag : 0);
  EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
  // Lists rows whose parent is missing, even where foreign keys are not being enforced, so it
  // finds what the table changes may have left behind.
  EXPECT_TRUE(db.rows("PRAGMA foreign_key_check").empty()) << "dangling references";

  // Every object of a new file exists (order aside: old files grew in steps).
  auto actual = actual_objects(db);
  auto expected = expected_objects();
  std::ranges::sort(actual);
  std::ranges::sort(expected);
  EXPECT_EQ(actual, expected);

  // Grants: chunk A ran only for schema 5.
  const auto grants = db.rows("SELECT id,recursive,tier,migrated_legacy FROM file_access_grants ORDER BY id");
  // Chunk A gives both old grants the tier delete, flags them as migrated and sets recursive by
  // kind. From schema 6 on the grants must read exactly as they were inserted.
  if (version == 5) {
    EXPECT_EQ(grants, (std::vector<std::vector<std::string>>{{"g-file", "0", "delete", "1"},
                                                              {"g-folder", "1", "delete", "1"}}));
  } else {
    EXPECT_EQ(grants, (std::vector<std::vector<std::string>>{{"g-file", "1", "write", "0"},
                                                              {"g-folder", "0", "read", "0"}}));
  }

  // Every conversation present at the upgrade to the journal is marked.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM agent_legacy_imports"), 6);

  const std::vector<std::pair<std::string, std::string>> tasks = {
      {"SELECT json_extract(runtime_state_json,'$.activeTask') FROM conversations WHERE id='c-full'",
       R"({"objective":"Ship it","constraints":["no downtime"],"pending":["owner"],"nextAction":"write tests"})"},
      {"SELECT json_extract(runtime_state_json,'$.activeTask') FROM conversations WHERE id='c-plan'",
       R"({"objective":"Plan goal","constraints":[],"pending":["a","b"],"nextAction":null})"},
      {"SELECT runtime_state_json FROM conversations WHERE id='c-empty'",
       R"({"activeTask":{"objective":null,"constraints":[],"pending":[],"nextAction":null}})"},
      {"SELECT runtime_state_json FROM conversations WHERE id='c-kept'",
       R"({"activeTask":{"objective":"kept"},"planGoal":"other"})"},
      {"SELECT runtime_state_json FROM conversations WHERE id='c-bad'", "not json"},
      {"SELECT runtime_state_json FROM conversations WHERE id='c-null'", "<null>"},
      {"SELECT json_extract(runtime_state_json,'$.latestTaskState.goal') FROM conversations WHERE id='c-full'",
       "Ship it"},
      {"SELECT json_extract(state_json,'$.activeTask') FROM execution_runs WHERE id='r-full'",
       R"({"objective":"Run goal","constraints":["c"],"pending":[{"id":1}],"nextAction":"n"})"},
      {"SELECT json_extract(state_json,'$.activeTask') FROM execution_runs WHERE id='r-plan'",
       R"({"objective":"P","constraints":[],"pending":["u"],"nextAction":null})"},
      {"SELECT state_json FROM execution_runs WHERE id='r-kept'", R"({"activeTask":null})"},
      {"SELECT state_json FROM execution_runs WHERE id='r-null'", "<null>"},
  };
  for (const auto& [sql, want] : tasks) {
    EXPECT_EQ(db.text(sql), want) << sql;
  }

  if (version == 8) {
    // Presentation marks come from "result:" events of the call's own session.
    EXPECT_EQ(db.rows("SELECT call_id,presentation_seq,run_id FROM agent_calls ORDER BY call_id"),
              (std::vector<std::vector<std::string>>{
                  {"call-1", "3", "<null>"}, {"call-2", "<null>", "<null>"}, {"call-3", "<null>", "<null>"}}));
    // The four events are those inserted above. These calls are not parallel runs, so the repair
    // adds nothing to their journal.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM agent_events"), 4);
  } else if (version == 9) {
    // Epochs stored before their checksums were kept stay as they were, without one.
    EXPECT_EQ(db.rows("SELECT epoch,checkpoint,prefix_hash,checkpoint_hash FROM agent_epochs ORDER BY epoch"),
              (std::vector<std::vector<std::string>>{{"0", "<null>", "<null>", "<null>"},
                                                     {"1", "summary", "<null>", "<null>"}}));
  } else {
    // The upgrade marks old conversations for import but creates no session for them.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM agent_sessions"), 0);
  }
}

// Every version the refusal text names as migratable. A new schema version needs the present one
// added here.
INSTANTIATE_TEST_SUITE_P(Versions, OldSchemaMigration, ::testing::Values(5, 6, 7, 8, 9, 10, 11, 12, 13));

// A journal that cannot be repaired rolls the whole upgrade back; the backup
// stays, and the next start makes another one.
TEST(OldSchemaMigrationFailure, BrokenJournalLeavesTheOldVersion) {
  TempFolder temp;
  const auto path = temp.path() / "morvane-v05.sqlite";
  {
    RawDb db(path);
    build_old_schema(db, 8, kLegacyRows);
    // The call is top level and already has an outcome at event 1, so the repair must read that
    // payload in order to present it.
    db.exec(R"(INSERT INTO agent_sessions(id,next_seq) VALUES('s',2);
               INSERT INTO agent_calls(session_id,call_id,parent_id,name,started,result_seq)
                 VALUES('s','p','p','parallel_capability_run',1,1);)");
    // insert_event stores a matching checksum even for this text, so the failure comes from
    // parsing the payload and not from a wrong hash.
    insert_event(db, "s", 1, "raw:p", "tool_outcome", "{not json");
  }
  // The second round starts from the file the first one left, and shows that a failed upgrade can
  // be tried again. Each attempt copies the file before changing it, so the number of backups
  // equals the attempt.
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    auto result = open_database(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("context.recoverable: invalid journal data: ")) << result.error();
    EXPECT_EQ(files_containing(temp.path(), "before-agent-history").size(), attempt);
    RawDb db(path);
    EXPECT_EQ(db.integer("PRAGMA user_version"), 8);
    // Looks for traces of several steps: a column on agent_calls, the payload table and the
    // rewritten task state. None may remain, and the version must still be 8, which holds only if
    // all the steps share one transaction.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pragma_table_info('agent_calls') WHERE name='presentation_seq'"), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sqlite_master WHERE name='agent_payloads'"), 0);
    EXPECT_EQ(db.text("SELECT runtime_state_json FROM conversations WHERE id='c-empty'"), "{}");
  }
}

}  // namespace
}  // namespace morvane::db
