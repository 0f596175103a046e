/*
 * Exercises reads of stored delegation data against a database: event pages, plan lookups,
 * artifacts and resource reservations. The tests create plans and tasks through the repository,
 * and several then overwrite columns with raw SQL to get contents the writers would not produce.
 * Two read paths are held against each other: one parses the JSON columns into values, the other
 * keeps them as text, and both must serialize alike. Creating a plan already records one event, so
 * a plan's pages hold one row more than a test appended. The artifact and reservation tests first
 * drain earlier announcements, so later checks see just their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "delegation/stored_reads.hpp"
#include "delegation_storage_fixture.hpp"
#include "utils/json/codec.hpp"

namespace morvane::delegation::delegation_reads_test {
namespace {

using nlohmann::json;
using testing::DelegationStorageTest;


class DelegationReadsTest : public DelegationStorageTest {
 protected:
  // Writes one event per entry, in order, within a single write call. Repeating an id gives that
  // plan several events, and mixing ids interleaves the sequences of several plans. The first
  // event that fails ends the loop, and its error becomes the result of the write.
  void append(const std::vector<std::string>& plan_ids) {
    auto done = write([plan_ids](db::Transaction& tx) -> std::expected<void, std::string> {
      for (std::size_t i = 0; i < plan_ids.size(); ++i) {
        auto event = append_event(tx, plan_ids[i], std::nullopt, "test.event", json{{"n", i}});
        if (!event) return std::unexpected(event.error());
      }
      return {};
    });
    // A fatal assertion leaves this helper alone; the calling test still runs on.
    ASSERT_TRUE(done) << done.error();
  }

  // Pages of 100 until an empty one; the sizes of the pages.
  std::vector<std::size_t> page_sizes(const std::string& plan_id, std::vector<DelegationEvent>* all = nullptr) {
    std::vector<std::size_t> sizes;
    std::int64_t after = 0;
    // Ten rounds bound the walk, so a cursor that stops advancing shows up as a wrong list of
    // sizes instead of an endless loop.
    for (int guard = 0; guard < 10; ++guard) {
      auto page = read_event_page(db(), plan_id, after, 100);
      EXPECT_TRUE(page.has_value()) << page.error();
      sizes.push_back(page->size());
      if (page->empty()) break;
      for (const auto& event : *page) {
        EXPECT_EQ(event.plan_id, plan_id);
        EXPECT_GT(event.sequence, after);
        // The last sequence read is the exclusive lower bound of the next page. Updating it per
        // event also makes the check above demand strictly rising sequences within a page.
        after = event.sequence;
        if (all) all->push_back(event);
      }
    }
    return sizes;
  }
};

// With its creation event the first plan has 250 events, hence 100, 100, 50 and the closing empty
// page. Of the 120 interleaved ones every third goes to b, which gives 40 + 1 = 41 for b and 80 +
// 1 = 81 for a. A page that counted rows of other plans towards its limit would change these
// sizes.
TEST_F(DelegationReadsTest, EventsArePagedByHundredsPerPlanWithoutLoss) {
  const DelegationPlan lone = create_plan();
  append(std::vector<std::string>(249, lone.id));
  EXPECT_EQ(page_sizes(lone.id), (std::vector<std::size_t>{100, 100, 50, 0}));

  const DelegationPlan a = create_plan("ra");
  const DelegationPlan b = create_plan("rb");
  std::vector<std::string> interleaved;
  for (int i = 0; i < 120; ++i) interleaved.push_back(i % 3 == 0 ? b.id : a.id);
  append(interleaved);
  std::vector<DelegationEvent> of_a;
  EXPECT_EQ(page_sizes(a.id, &of_a), (std::vector<std::size_t>{81, 0}));
  EXPECT_EQ(page_sizes(b.id), (std::vector<std::size_t>{41, 0}));
  auto latest_a = read_latest_event_sequence(db(), a.id);
  ASSERT_TRUE(latest_a);
  EXPECT_EQ(*latest_a, of_a.back().sequence);
  // An unknown plan is no error here: its latest sequence is 0, which is also the cursor that
  // starts a walk from the beginning.
  EXPECT_EQ(*read_latest_event_sequence(db(), "no-plan"), 0);
  EXPECT_TRUE(read_event_page(db(), a.id, *latest_a, 100)->empty());
}

TEST_F(DelegationReadsTest, AnUnreadablePayloadReadsAsNullAndItsPageStillComes) {
  const DelegationPlan plan = create_plan();
  append({plan.id});
  // Matching on the event type leaves the creation event readable, so the page mixes a good row
  // with a bad one.
  exec("UPDATE delegation_events SET payload_json='{not json' WHERE event_type='test.event'");
  auto page = read_event_page(db(), plan.id, 0, 100);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_TRUE((*page)[1].payload.is_null());
  const DelegationEvent& created = (*page)[0];
  // Spelling out the whole text pins the key order and shows that an absent task id is written as
  // null, not left out.
  EXPECT_EQ(morvane::json::to_json_text(created),
            "{\"sequence\":" + std::to_string(created.sequence) + R"(,"id":")" + created.id + R"(","planId":")" +
                plan.id + R"(","taskId":null,"eventType":"plan.created","payload":{"objective":"o"},"createdAt":")" +
                created.created_at + R"("})");
}

// The event list answers pages whose payloads stay in their stored text: its
// text must be the one the page of values writes, whatever the column holds.
TEST_F(DelegationReadsTest, StoredPayloadsWriteAsTheirValuesWould) {
  // Covers forms the writer emits itself, valid JSON in another form (spaces, unsorted or
  // duplicate keys, other escapes and number spellings), and text that may not read at all, such
  // as a lone 0xFF byte or an empty column. Later checks address these by position, so new entries
  // belong at the end.
  const std::vector<std::string> stored = {
      R"({"error":null,"status":"running"})", R"({"a":[1.5,-0.0,"\u0001é"],"b":{}})", R"({ "b" : 1, "a" : [1.50] })",
      R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"(["\/","\u0041","\u001F"])", "[1E2,-0,123456789012345678901234]",
      "1e400", "{not json", "", "\"\xff\"", "\xEF\xBB\xBF{}",
  };
  const DelegationPlan plan = create_plan();
  append(std::vector<std::string>(stored.size(), plan.id));
  auto before = read_event_page(db(), plan.id, 0, 100);
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(before->size(), stored.size() + 1);
  auto hex = [](const std::string& text) {
    std::string out;
    // The unsigned type matters: a signed char holding 0xFF would format as a negative number and
    // break the hex literal.
    for (unsigned char c : text) out += fmt::format("{:02X}", c);
    return out;
  };
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // A hex blob cast to TEXT stores the exact bytes, with no SQL quoting and no need for valid
    // UTF-8. Index i + 1 skips the creation event, so stored[i] ends up in row i + 1 of the page.
    exec("UPDATE delegation_events SET payload_json=CAST(X'" + hex(stored[i]) + "' AS TEXT) WHERE sequence=" +
         std::to_string((*before)[i + 1].sequence));
  }
  auto values = read_event_page(db(), plan.id, 0, 100);
  auto texts = read_stored_event_page(db(), plan.id, 0, 100);
  ASSERT_TRUE(values && texts);
  ASSERT_EQ(texts->size(), values->size());
  EXPECT_EQ(morvane::json::to_json_string(*texts), morvane::json::to_json_string(*values));
  // The writer's own form is passed on untouched; the rest is written anew.
  EXPECT_EQ((*texts)[1].payload.text, stored[0]);
  EXPECT_EQ((*texts)[2].payload.text, stored[1]);
  // Row 3 holds stored[2], which has spaces, b before a, and 1.50. It is therefore rewritten
  // compactly, with sorted keys and the shortest number.
  EXPECT_EQ((*texts)[3].payload.text, R"({"a":[1.5],"b":1})");
  EXPECT_EQ((*texts)[9].payload.text, "null");
  // The text page keeps the same cursor and limit rules: of the 13 rows, seven follow index 5, and
  // the limit cuts them to three.
  EXPECT_EQ(read_stored_event_page(db(), plan.id, (*values)[5].sequence, 3).value().size(), 3u);
}

// Overwrites the JSON columns of one task with each case in turn and looks the plan up both ways.
// The cases run from the writer's own forms through lists of the wrong kind to unreadable text,
// and the two results must serialize identically.
TEST_F(DelegationReadsTest, StoredTaskColumnsWriteAsTheirValuesWould) {
  struct Case {
    std::string lists;   // the four capability and artifact lists
    std::string values;  // completion criteria
    std::string value;   // output schema and result; "NULL" for none
  };
  const std::vector<Case> cases = {
      {"[]", "[]", "NULL"},
      {R"(["a","\"é"])", R"([{"a":1},"x",null])", R"({"runControl":{"allowedActions":["approve"]},"z":-0.0})"},
      {R"(["a",1])", R"({"a":1})", R"({ "b" : 1, "a" : 1.50 })"},
      {" [ ] ", "[1E2]", "{not json"},
      {"null", "", "\"\xff\""},
  };
  const DelegationPlan plan = create_plan();
  const DelegationTask task = dispatch(plan, {new_task("w")}).at(0);
  auto quoted = [](const std::string& text) {
    // The bare keyword makes the column a real SQL NULL; quoting it would store the four letters
    // as text.
    if (text == "NULL") return text;
    std::string out = "CAST(X'";
    for (unsigned char c : text) out += fmt::format("{:02X}", c);
    return out + "' AS TEXT)";
  };
  const DelegationService service{db(), hub};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lists + " " + c.values + " " + c.value);
    const std::string lists = quoted(c.lists), value = quoted(c.value);
    exec("UPDATE delegation_tasks SET allowed_capability_ids_json=" + lists + ", forbidden_capability_ids_json=" +
         lists + ", preloaded_capability_ids_json=" + lists + ", input_artifact_ids_json=" + lists +
         ", completion_criteria_json=" + quoted(c.values) + ", output_schema_json=" + value +
         ", result_json=" + value + " WHERE id='" + task.id + "'");
    auto values = service.find_plan_for_run({std::string("r1"), std::nullopt, std::nullopt});
    auto texts = find_stored_plan_for_run(service, {std::string("r1"), std::nullopt, std::nullopt});
    // The outer result says whether the lookup worked, the inner one whether a plan was found, so
    // both need checking before the double dereference.
    ASSERT_TRUE(values && texts && *values && *texts);
    ASSERT_EQ((*texts)->tasks.size(), 1u);
    EXPECT_EQ(morvane::json::to_json_string(**texts), morvane::json::to_json_string(**values));
  }
  // A run without a plan is a successful lookup with nothing in it, whereas a lookup with no
  // identifier at all is an error.
  EXPECT_FALSE(*find_stored_plan_for_run(service, {std::string("nobody"), std::nullopt, std::nullopt}));
  EXPECT_EQ(find_stored_plan_for_run(service, {}).error(),
            "At least one delegation plan lookup identifier is required.");
  // The writer's own forms pass untouched.
  EXPECT_EQ(stored_string_list_column("[]").text, "[]");
  EXPECT_EQ(stored_value_list_column(R"([{"a":1}])").text, R"([{"a":1}])");
  EXPECT_EQ(stored_optional_json_column(std::nullopt).text, "null");
}

TEST_F(DelegationReadsTest, TheLatestPlanOfAConversationIsTheNewer) {
  const DelegationPlan older = create_plan("r1", "c1");
  const DelegationPlan newer = create_plan("r2", "c1");
  const DelegationPlan elsewhere = create_plan("r2", "c2");
  auto found = repository().find_latest_plan(std::nullopt, std::nullopt, "c1");
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  EXPECT_EQ((*found)->id, newer.id);
  // Unlike the service lookup above, the repository accepts a call without filters and then picks
  // the newest plan of all.
  EXPECT_EQ((*repository().find_latest_plan(std::nullopt, std::nullopt, std::nullopt))->id, elsewhere.id);
  // Filters combine: r1 has a plan and c2 has a plan, but no plan has both.
  EXPECT_FALSE(*repository().find_latest_plan("r1", std::nullopt, "c2"));

  // Equal creation times go to the greater id.
  exec("UPDATE delegation_plans SET created_at='same' WHERE conversation_id='c1'");
  // Taking the maximum of the two ids keeps the check valid whichever plan happened to get the
  // greater one.
  const std::string greater = std::max(older.id, newer.id);
  EXPECT_EQ((*repository().find_latest_plan(std::nullopt, std::nullopt, "c1"))->id, greater);
}

TEST_F(DelegationStorageTest, ArtifactVersionsCountPerPlanAndName) {
  const DelegationPlan plan = create_plan();
  const DelegationPlan other = create_plan("r2");
  const DelegationTask task = dispatch(plan, {new_task("w")}).at(0);
  (void)published();
  // Hides the fixture's own write inside this test. A failed write is reported here and yields a
  // default artifact, so the version checks below fail without dereferencing an error.
  auto write = [&](const std::string& plan_id, const std::optional<std::string>& task_id, const std::string& name) {
    auto artifact = repository().write_artifact({plan_id, task_id, name, "application/json", json{{"v", 1}},
                                                 json::object()});
    EXPECT_TRUE(artifact.has_value()) << artifact.error();
    return artifact.value_or(DelegationArtifact{});
  };
  EXPECT_EQ(write(plan.id, task.id, "report").version, 1);
  const DelegationArtifact second = write(plan.id, std::nullopt, "report");
  EXPECT_EQ(second.version, 2);
  EXPECT_EQ(write(other.id, std::nullopt, "report").version, 1);
  // Names are compared with case, so this starts a count of its own next to "report", which has
  // reached 2.
  EXPECT_EQ(write(plan.id, std::nullopt, "Report").version, 1);
  EXPECT_EQ(published(), (std::vector<std::string>{plan.id, plan.id, other.id, plan.id}));
  // The first write carried a task id and is filtered out, so the earliest remaining artifact
  // event of this plan belongs to the second write.
  EXPECT_EQ(text("SELECT payload_json FROM delegation_events WHERE event_type='artifact.written' AND task_id IS NULL "
                 "AND plan_id='" + plan.id + "' ORDER BY sequence LIMIT 1"),
            R"({"artifactId":")" + second.id + R"(","logicalName":"report","version":2})");

  auto loaded = read_artifact(db(), second.id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(morvane::json::to_json_text(**loaded), morvane::json::to_json_text(second));
  EXPECT_EQ((*loaded)->provenance, json::object());
  EXPECT_FALSE(*read_artifact(db(), "nope"));

  auto decision = repository().record_decision({plan.id, std::nullopt, "split", "why", {}});
  ASSERT_TRUE(decision) << decision.error();
  // COALESCE is needed because joining a NULL task id with || would turn the whole text into NULL.
  EXPECT_EQ(text("SELECT evidence_json || ' ' || COALESCE(task_id, 'null') FROM delegation_decisions"), "[] null");
  EXPECT_EQ(text("SELECT payload_json FROM delegation_events WHERE event_type='decision.recorded'"),
            R"({"decisionId":")" + *decision + R"(","decisionType":"split"})");
}

// Follows one key through reservation, refusal, release and a new owner. The key is shared across
// plans, and a refused call must leave neither an event nor an announcement behind.
TEST_F(DelegationStorageTest, AReservedKeyIsRefusedEverywhereUntilReleasedOnce) {
  const DelegationPlan plan = create_plan();
  const DelegationPlan other = create_plan("r2");
  const DelegationTask task = dispatch(plan, {new_task("w")}).at(0);
  const DelegationTask foreign = dispatch(other, {new_task("w")}).at(0);
  (void)published();

  // The time in the last field is long past, yet the attempts below are still refused: the key
  // stays taken until it is released.
  auto held = repository().reserve_resource({plan.id, task.id, "k", "write", "2000-01-01T00:00:00Z"});
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(text("SELECT payload_json FROM delegation_events WHERE event_type='resource.reserved'"),
            R"({"reservationId":")" + held->id + R"(","resourceKey":"k"})");
  EXPECT_EQ(published(), std::vector<std::string>{plan.id});

  const auto events_before = count("SELECT COUNT(*) FROM delegation_events");
  // One attempt repeats the holder's own plan and task, the other comes from a different plan with
  // another mode; neither difference gets around the reservation.
  for (const ReserveResourceInput& again : {ReserveResourceInput{plan.id, task.id, "k", "write", std::nullopt},
                                            ReserveResourceInput{other.id, foreign.id, "k", "exclusive", std::nullopt}}) {
    auto refused = repository().reserve_resource(again);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Resource 'k' is already reserved.");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events"), events_before);
  EXPECT_TRUE(published().empty());

  ASSERT_TRUE(repository().release_resource(held->id));
  EXPECT_EQ(text("SELECT payload_json FROM delegation_events WHERE event_type='resource.released'"),
            R"({"reservationId":")" + held->id + R"(","resourceKey":"k"})");
  EXPECT_EQ(published(), std::vector<std::string>{plan.id});
  auto twice = repository().release_resource(held->id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Active reservation '" + held->id + "' does not exist.");
  EXPECT_TRUE(published().empty());
  // The failed second release must not have recorded another event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events WHERE event_type='resource.released'"), 1);

  auto taken = repository().reserve_resource({other.id, foreign.id, "k", "exclusive", std::nullopt});
  ASSERT_TRUE(taken) << taken.error();
}

}  // namespace
}  // namespace morvane::delegation::delegation_reads_test
