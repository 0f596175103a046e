/*
 * Gives the trigger storage tests short ways to fill a database and read its state back. Triggers
 * and bindings go through the real save operations, so those rows are made as the program makes
 * them; processes, events and runs are inserted as plain rows. A binding needs its trigger and
 * process saved first, and a queued event needs its binding. Ids and titles are joined into the
 * SQL unescaped, so they must not contain a single quote.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "process/process_run_fixture.hpp"
#include "triggers/triggers.hpp"

namespace morvane::triggers::testing {

// A file database with the helpers the trigger storage tests share: processes
// published as "v1", triggers and bindings saved through their operations,
// and events and runs written as rows where a test needs their times fixed.
class TriggerDbTest : public process::testing::ProcessRunTest {
 protected:
  // Writes both the process and its published "v1", which runs added later refer to. The time
  // columns hold a dummy text, so tests mustn't compare them as times.
  void add_process(const std::string& id, const std::string& title = "Title") {
    exec("INSERT INTO processes (id, title, draft_json, current_published_version, created_at, updated_at) VALUES ('" +
         id + "', '" + title + "', '{}', 'v1', 'x', 'x')");
    exec("INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) VALUES ('" + id +
         "', 'v1', 'T', '" + json::to_json_text(board()) + "', 'x')");
  }

  TriggerRecord add_trigger(const std::string& id, const std::string& name = "T", bool enabled = true,
                            const std::string& kind = "interval",
                            std::optional<std::string> next_fire_at = std::nullopt) {
    // The fire time is stored as given, not computed from the empty configuration. An id already
    // in use saves over that trigger.
    auto saved = save_trigger_row(db(), TriggerSaveInput{id, name, kind, nlohmann::json::object(), enabled},
                                  next_fire_at);
    EXPECT_TRUE(saved.has_value()) << saved.error();
    // After a failed save the test continues with an empty record, since the check above doesn't
    // stop it.
    return saved.value_or(TriggerRecord{});
  }

  TriggerBindingRecord bind(const std::string& id, const std::string& trigger, const std::string& process,
                            const std::string& policy = "queue", bool enabled = true) {
    records::TriggerBindingSaveInput input;
    input.id = id;
    input.trigger_id = trigger;
    input.process_id = process;
    input.concurrency_policy = policy;
    input.enabled = enabled;
    auto saved = save_trigger_binding(db(), input);
    EXPECT_TRUE(saved.has_value()) << saved.error();
    return saved.value_or(TriggerBindingRecord{});
  }

  // A queued event of the binding's trigger and process.
  void queue_event(const std::string& id, const std::string& binding, const std::string& created_at) {
    // Trigger and process are copied from the binding's row, so the event can't disagree with it.
    // An unknown binding selects no row and inserts nothing, without an error.
    exec("INSERT INTO trigger_events (id, trigger_id, binding_id, process_id, status, source_kind, created_at) "
         "SELECT '" + id + "', trigger_id, id, process_id, 'queued', 'interval', '" + created_at +
         "' FROM process_trigger_bindings WHERE id = '" + binding + "'");
  }

  // A run of the process in `status`, started by hand or by `trigger_event`.
  void add_run(const std::string& id, const std::string& process, const std::string& status,
               const std::string& trigger_event = "") {
    // An empty event id becomes an unquoted NULL; a quoted empty text would be a reference to an
    // event with that id.
    exec("INSERT INTO process_runs (id, process_id, process_version, status, started_at, updated_at, "
         "trigger_event_id) VALUES ('" + id + "', '" + process + "', 'v1', '" + status + "', 'x', 'x', " +
         (trigger_event.empty() ? std::string("NULL") : "'" + trigger_event + "'") + ")");
  }

  // One event's columns as "status|error|finished_at|process_run_id|claim_owner|attempt".
  std::string event_state(const std::string& id) {
    // In SQL, joining anything with NULL gives NULL, so each nullable column is replaced by "-"
    // first. Otherwise one unset column would make an existing event read as "missing".
    return text("SELECT status || '|' || COALESCE(error, '-') || '|' || COALESCE(finished_at, '-') || '|' || "
                "COALESCE(process_run_id, '-') || '|' || COALESCE(claim_owner, '-') || '|' || attempt FROM "
                "trigger_events WHERE id = '" + id + "'")
        .value_or("missing");
  }

  std::string slots() {
    // The inner query sorts the rows before they are joined, giving "p1:e1 p2:e2" for two slots.
    // With no slots the aggregate is NULL and becomes an empty text.
    return text("SELECT COALESCE(group_concat(process_id || ':' || trigger_event_id, ' '), '') FROM "
                "(SELECT * FROM process_dispatch_slots ORDER BY process_id)")
        .value_or("");
  }
};

}  // namespace morvane::triggers::testing
