/*
 * Reads plan snapshots through the service from rows inserted with raw SQL, which allows fixed
 * ids, tied creation times and malformed columns. The first test follows good and odd rows into
 * the snapshot and on into its text and value forms. The second separates what makes a snapshot
 * fail, a missing plan or a column of the wrong type, from bad JSON, which is tolerated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/chat_db_fixture.hpp"
#include "delegation/delegation.hpp"
#include "utils/json/codec.hpp"

namespace morvane::delegation::delegation_service_test {
namespace {

using nlohmann::json;

class DelegationServiceTest : public chat::testing::ChatDbTest {
 protected:
  // Each call builds a service with a hub of its own; the tests here only read, so no
  // announcements need collecting.
  DelegationService service() { return {db(), events::EventHub(16, 16, 16)}; }
};

TEST_F(DelegationServiceTest, ASnapshotReadsThePlanItsTasksAndItsOwnLatestEvent) {
  // The events of both plans share one sequence, numbered 1 to 5 in insertion order. That makes 4
  // the latest for p1 and 5 for p2, even though p2 has just two events.
  exec("INSERT INTO delegation_plans (id, root_run_id, conversation_id, objective, created_at, updated_at) VALUES "
       "('p1', 'run-1', 'conv-1', 'o', 't0', 't0'), ('p2', 'run-2', NULL, 'o', 't0', 't0');"
       // Same creation time: ordered by id. Stored JSON that does not read as its kind.
       "INSERT INTO delegation_tasks (id, plan_id, depth, objective, assigned_capability_id, delegation_mode, "
       "allowed_capability_ids_json, forbidden_capability_ids_json, output_schema_json, completion_criteria_json, "
       "result_json, created_at, updated_at) VALUES "
       "('t-b', 'p1', 1, 'o', 'cap', 'local', '[\"a\",1]', '{}', 'nope', '{\"k\":1}', ' {\"x\":1} ', 't2', 't2'),"
       "('t-c', 'p1', 1, 'o', 'cap', 'a2a', '[\"a\"]', '[]', NULL, '[1,\"two\"]', NULL, 't1', 't1'),"
       "('t-a', 'p1', 1, 'o', 'cap', 'local', '[]', '[]', NULL, '[]', NULL, 't2', 't2'),"
       "('t-z', 'p2', 1, 'o', 'cap', 'local', '[]', '[]', NULL, '[]', NULL, 't0', 't0');"
       "INSERT INTO delegation_events (id, plan_id, event_type, created_at) VALUES "
       "('e1', 'p1', 'x', 't'), ('e2', 'p1', 'x', 't'), ('e3', 'p2', 'x', 't'), ('e4', 'p1', 'x', 't'), "
       "('e5', 'p2', 'x', 't')");

  auto snapshot = service().plan_snapshot("p1");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->latest_event_sequence, 4);
  std::vector<std::string> ids;
  for (const auto& task : snapshot->tasks) ids.push_back(task.id);
  // t-c is the oldest; t-a and t-b share a creation time and fall back to id order, although t-b
  // was inserted first.
  EXPECT_EQ(ids, (std::vector<std::string>{"t-c", "t-a", "t-b"}));

  const auto& odd = snapshot->tasks[2];
  EXPECT_TRUE(odd.allowed_capability_ids.empty());
  EXPECT_TRUE(odd.forbidden_capability_ids.empty());
  // Unreadable text in the schema column comes back as a JSON null and does not fail the row.
  EXPECT_EQ(odd.output_schema, json());
  EXPECT_TRUE(odd.completion_criteria.empty());
  EXPECT_EQ(odd.result, json({{"x", 1}}));
  EXPECT_EQ(snapshot->tasks[0].completion_criteria, (std::vector<json>{1, "two"}));

  // The text form keeps declaration order and writes every absent value as null.
  EXPECT_EQ(morvane::json::to_json_text(snapshot->plan),
            R"({"id":"p1","rootRunId":"run-1","conversationId":"conv-1","processRunId":null,"objective":"o",)"
            R"("status":"active","maxActiveTasks":13,"maxDepth":2,"maxDirectChildren":3,"createdAt":"t0",)"
            R"("updatedAt":"t0"})");
  const json value = plan_snapshot_to_json(*snapshot);
  EXPECT_EQ(value["latestEventSequence"], 4);
  // The value form sorts its keys, so conversationId comes first here, while the text above starts
  // with id.
  EXPECT_EQ(value["plan"].begin().key(), "conversationId");
  const json& first = value["tasks"][0];
  // Pins the number of task fields, so adding or dropping one in the value form has to be
  // reflected here.
  EXPECT_EQ(first.size(), 32u);
  // The INSERT names none of these three columns, so the values come from the table's defaults.
  EXPECT_EQ(first["status"], "ready");
  EXPECT_EQ(first["contextPolicy"], "recent");
  EXPECT_EQ(first["maxTokens"], 50000);
  for (const char* key : {"parentTaskId", "contextTurns", "outputSchema", "maxCostMicros", "remoteTaskId",
                          "remoteContextId", "result", "errorMessage", "startedAt", "finishedAt"})
    EXPECT_TRUE(first[key].is_null()) << key;

  auto empty = service().plan_snapshot("p2");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->tasks.size(), 1u);
  EXPECT_EQ(empty->latest_event_sequence, 5);
}

TEST_F(DelegationServiceTest, ASnapshotFailsOnAMissingPlanOrAnUnreadableRow) {
  exec("INSERT INTO delegation_plans (id, root_run_id, objective, created_at, updated_at) VALUES "
       "('p1', 'r', 'o', 't', 't');"
       "INSERT INTO delegation_tasks (id, plan_id, depth, objective, assigned_capability_id, delegation_mode, "
       "created_at, updated_at) VALUES ('t1', 'p1', 1, 'o', 'cap', 'local', 't', 't')");
  auto plain = service().plan_snapshot("p1");
  ASSERT_TRUE(plain) << plain.error();
  // A plan inserted directly has no creation event, and its latest sequence is then 0.
  EXPECT_EQ(plain->latest_event_sequence, 0);

  // The id is matched exactly: neither the leading space nor the capital letter is normalised, and
  // the message quotes it as given.
  auto missing = service().plan_snapshot(" P1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Delegation plan ' P1' does not exist.");

  // A text where a number belongs fails the row, and with it the list.
  exec("UPDATE delegation_tasks SET max_tokens='many'");
  auto broken = service().plan_snapshot("p1");
  ASSERT_FALSE(broken);
  // The index is the column's position in the task query, so reordering the selected columns
  // changes this message.
  EXPECT_EQ(broken.error(), "Invalid column type Text at index: 22, name: max_tokens");
}

}  // namespace
}  // namespace morvane::delegation::delegation_service_test
