/*
 * Takes finished tool outcomes through to the result events a model reads: small ones are shown
 * whole, large ones are condensed first. The fixture runs a chat turn and records a start and an
 * outcome for its calls, which leaves them pending. Tests then publish, either in one step or as a
 * separate read or prepare followed by a publish, and look at the stored events through SQL. The
 * order matters: a new turn is refused while a result still waits, and a publication prepared
 * before the journal or the conversation changed is refused too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal/event_text.hpp"
#include "journal/session_events.hpp"
#include "journal_fixture.hpp"
#include "turn_support.hpp"

namespace morvane::journal {
namespace {

using testing::chat_run;
using testing::error_of;
using testing::ChatRunJournalTest;
using testing::run_chat_turn;
using testing::tool_call;

// Keeps the arguments of each request in parallel vectors, so index 0 of each belongs to the same
// condensation. The fixed return text lets a test tell a condensed result from a whole one. Media
// is accepted but not recorded.
struct FakeCondenser : ResultCondenser {
  std::expected<std::string, std::string> compact_material(const std::string& material, std::vector<std::string> media,
                                                           const std::string& relevance,
                                                           std::uint64_t target_tokens) override {
    materials.push_back(material);
    relevances.push_back(relevance);
    targets.push_back(target_tokens);
    return std::string("condensed");
  }
  std::vector<std::string> materials;
  std::vector<std::string> relevances;
  std::vector<std::uint64_t> targets;
};

class JournalPresentation : public ChatRunJournalTest {
 protected:
  void SetUp() override {
    ChatRunJournalTest::SetUp();
    // The run gets the same object the fixture keeps, so a test can read the recorded arguments
    // after publishing.
    run_.condenser = condenser_;
  }

  // A turn whose calls all finished with the given outputs.
  void finish_calls(std::vector<std::pair<std::string, nlohmann::json>> outcomes, std::string name = "read_file") {
    // One turn carries the whole list, so it has to be complete before the turn runs. The
    // assertions below return from this helper only; a test goes on after a failure here.
    std::vector<model::ModelToolCall> calls;
    for (const auto& [id, _] : outcomes) calls.push_back(tool_call(id, name));
    ASSERT_TRUE(run_chat_turn(run_, "msg-1", calls));
    for (const auto& [id, outcome] : outcomes) {
      // The description written here comes back in the pending read and in the condenser's
      // material, for example "reads c2".
      ASSERT_TRUE(journal_tool_start(run_, id, name, "reads " + id));
      nlohmann::json stored = outcome;
      // The id is set on a copy, so test tables can leave callId out of their outcomes.
      stored["callId"] = id;
      ASSERT_TRUE(journal_tool_result(run_, stored));
    }
  }

  // Finds the result event by its source id, "result:" plus the call id, and decodes its payload.
  // A payload that does not decode fails the test and gives an empty result. std::get throws if
  // the event holds another kind of content, so a call shown as user text has to be read
  // differently.
  model::ModelToolResult presented(const std::string& call_id) {
    auto content = journal_decode_payload<model::Content>(
        query_text("SELECT payload FROM agent_events WHERE source_id='result:" + call_id + "'"));
    EXPECT_TRUE(content.has_value());
    if (!content) return {};
    return std::get<model::ToolResultContent>(*content).result;
  }

  std::shared_ptr<FakeCondenser> condenser_ = std::make_shared<FakeCondenser>();
};

TEST(JournalPresentationLimits, ThresholdAndTargetFollowTheBudget) {
  struct Case {
    model::ModelBudget budget;
    std::uint64_t threshold;
    std::uint64_t target;
  };
  // The first row's 11360 is a tenth of 128000 - 8000 - 6400, where 6400 is 5 percent of 128000. A
  // tenth by the same sum would be 94200 in the second row, but 20000 is expected. In the third
  // row 12000 exceeds 10000, and both limits are 0 rather than a wrapped unsigned number. In the
  // last, 19000 gives 1900, and the target is half of it, 950.
  for (const Case& c : {Case{{128000, 8000, 5, 8000}, 11360, 4000}, Case{{1000000, 8000, 5, 0}, 20000, 4000},
                        Case{{10000, 12000, 5, 0}, 0, 0}, Case{{20000, 1000, 0, 0}, 1900, 950}}) {
    const PresentationLimits limits = presentation_limits(c.budget);
    EXPECT_EQ(limits.threshold, c.threshold) << c.budget.context_tokens;
    EXPECT_EQ(limits.target, c.target) << c.budget.context_tokens;
  }
}

TEST_F(JournalPresentation, SmallResultsAreShownAndLargeOnesCondensedThroughTheModel) {
  const std::string large(40000, 'x');
  finish_calls({{"c1", {{"ok", true}, {"output", {{"text", "small"}}}}},
                {"c2", {{"ok", true}, {"output", {{"text", large}}}}}});
  // The next dispatch waits for the presentation.
  EXPECT_EQ(error_of(run_chat_turn(run_, "msg-2")), unresolved_tool_execution_error);

  // This request is not in the journal yet. The condenser must still be told of it rather than of
  // "question msg-1", which the journal holds.
  std::vector<AdmissionEvent> events{{"msg-2", "user", testing::user_message("the newer request")}};
  ASSERT_TRUE(journal_results_pending_and_publish(run_, events));
  EXPECT_EQ(presented("c1").output, (nlohmann::json{{"callId", "c1"}, {"ok", true}, {"output", {{"text", "small"}}}}));
  EXPECT_EQ(presented("c2").output, "condensed");
  // One material for two results: the small one never reached the condenser.
  ASSERT_EQ(condenser_->materials.size(), 1u);
  // Only the head is compared, because the complete outcome follows it.
  EXPECT_TRUE(condenser_->materials[0].starts_with(
      "Tool: read_file\nName: read_file\nArguments: {\"path\":\"a.txt\"}\nDescription: reads c2\nComplete result:\n"));
  EXPECT_TRUE(condenser_->relevances[0].starts_with(
      "Current user request (authoritative, verbatim):\nthe newer request\n\nActiveTask (supporting state; may be "
      "stale):\nnull\n\nRecent context (historical text):\n"));
  EXPECT_EQ(condenser_->targets[0], 4000u);
  // With a presentation on each call, nothing holds back the turn that was refused above.
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_calls WHERE presentation_seq IS NULL"), 0);

  // Nothing pending: returns before needing settings.
  JournalRun bare = chat_run(handle(), "run-1", "conv-1");
  EXPECT_TRUE(journal_results_pending_and_publish(bare, {}));
  EXPECT_TRUE(run_chat_turn(run_, "msg-2"));
}

// The recent turns come from the journal as it stood at the pending read,
// rendered as the export renders them.
TEST_F(JournalPresentation, ACondensationIsToldTheRecentTurnsAsTheJournalHeldThem) {
  // Two large results in one publication show whether the second condensation sees the same
  // context as the first.
  finish_calls({{"c1", {{"ok", true}, {"output", {{"text", std::string(40000, 'x')}}}}},
                {"c2", {{"ok", true}, {"output", {{"text", std::string(40000, 'y')}}}}}});
  // Read before publishing, because the result events would otherwise be part of the replay and
  // the expected text would differ.
  auto replayed = read([](db::Transaction& tx) { return journal_replay_events(tx, "conv-1", 0); });
  ASSERT_TRUE(replayed.has_value()) << replayed.error();
  auto recent = journal_export_results(*replayed, 6000);
  ASSERT_TRUE(recent.has_value()) << recent.error();
  // Makes sure the comparison below is made against real history and not an empty text.
  ASSERT_NE(recent->find("question msg-1"), std::string::npos);

  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  ASSERT_EQ(condenser_->relevances.size(), 2u);
  // No admission events are passed, so the current request is the one already in the journal.
  const std::string expected = condensation_relevance_head("question msg-1", run_.active_task) + *recent;
  EXPECT_EQ(condenser_->relevances[0], expected);
  EXPECT_EQ(condenser_->relevances[1], expected);
}

// The same size of output is condensed under read_file. Under this tool name the whole publication
// fails: nothing goes to the condenser and no result event is written.
TEST_F(JournalPresentation, CapabilitySearchTooLargeFailsInsteadOfCondensing) {
  finish_calls({{"c1", {{"ok", true}, {"output", std::string(40000, 'x')}}}}, "internal_capabilities_search");
  EXPECT_EQ(error_of(journal_results_pending_and_publish(run_, {})), capability_search_too_large_error);
  EXPECT_TRUE(condenser_->materials.empty());
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='result'"), 0);
}

TEST_F(JournalPresentation, PublishIsRefusedWhenTheSessionOrTheConversationMoved) {
  finish_calls({{"c1", {{"ok", true}, {"output", 1}}}});
  auto pending = journal_results_pending(handle(), "conv-1", "conv-1");
  ASSERT_TRUE(pending.has_value()) << pending.error();
  ASSERT_EQ(pending->results.size(), 1u);
  EXPECT_EQ(pending->results[0].description, "reads c1");
  EXPECT_EQ(pending->current_request, "question msg-1");
  // Prepared by hand from the pending read, with the sequence of the outcome it presents. It can
  // serve both attempts because the outcome of c1 does not change between them.
  std::vector<PreparedToolResult> prepared{{"c1", "read_file", pending->results[0].outcome, pending->results[0].result_seq, {}}};

  // Changes the conversation row but adds no event, so the fingerprint is out of date while
  // next_seq still fits.
  ASSERT_TRUE(exec("UPDATE conversations SET updated_at='y'"));
  EXPECT_EQ(error_of(journal_results_publish(handle(), "conv-1", prepared, "conv-1", pending->fingerprint,
                                             pending->next_seq)),
            steering_changed_error);
  // A second read picks up the new fingerprint, which leaves the event appended next as the only
  // difference.
  auto again = journal_results_pending(handle(), "conv-1", "conv-1");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(append("conv-1", "late", "progress", "{}"));
  EXPECT_EQ(error_of(journal_results_publish(handle(), "conv-1", prepared, "conv-1", again->fingerprint,
                                             again->next_seq)),
            context_changed_error);
  // Neither refused attempt left a result behind.
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events WHERE kind='result'"), 0);
}

// An admission may publish the prepared results first in its own write:
// the results come before the turn's events, and a publication the session
// moved past refuses the whole admission.
TEST_F(JournalPresentation, AnAdmissionPublishesThePreparedResultsFirstOrNotAtAll) {
  finish_calls({{"c1", {{"ok", true}, {"output", 1}}}});
  auto admission = [&](const ResultPublication& publication) {
    AdmissionRequest request;
    request.session_key = "conv-1";
    request.config_hash = "cfg";
    request.conversation_id = "conv-1";
    request.max_media_items = 8;
    request.events.push_back({"msg-2", "user", testing::user_message("question msg-2")});
    // The callback gets the admission's own transaction, so results and turn events are kept or
    // dropped together. It holds its own copy of the publication.
    request.publish_first = [publication](db::Transaction& tx) { return journal_publish_results(tx, publication); };
    return journal_admit(handle(), request);
  };

  auto stale = journal_results_prepare(run_, {});
  // Two layers are checked: the outer one carries an error, the inner one is empty when there is
  // nothing to publish.
  ASSERT_TRUE(stale.has_value() && *stale) << (stale ? "nothing to publish" : stale.error());
  ASSERT_TRUE(append("conv-1", "late", "progress", "{}"));
  // Counted after the late event, so an equal count below means that neither the result nor msg-2
  // was kept.
  const auto events = query_int("SELECT count(*) FROM agent_events");
  EXPECT_EQ(error_of(admission(**stale)), context_changed_error);
  EXPECT_EQ(query_int("SELECT count(*) FROM agent_events"), events);

  auto fresh = journal_results_prepare(run_, {});
  ASSERT_TRUE(fresh.has_value() && *fresh);
  ASSERT_TRUE(admission(**fresh).has_value());
  EXPECT_LT(query_int("SELECT seq FROM agent_events WHERE source_id='result:c1'"),
            query_int("SELECT seq FROM agent_events WHERE source_id='msg-2'"));
  // The call points at the event that presented it, which is why the next prepare finds nothing.
  EXPECT_EQ(query_int("SELECT presentation_seq FROM agent_calls WHERE call_id='c1'"),
            query_int("SELECT seq FROM agent_events WHERE source_id='result:c1'"));
  auto after = journal_results_prepare(run_, {});
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST_F(JournalPresentation, OutcomeIsPresentedWithItsErrorFlagAndWithoutRepeatedStructuredText) {
  struct Case {
    nlohmann::json outcome;
    bool is_error;
    nlohmann::json content;
  };
  const nlohmann::json structured{{"a", 1}, {"b", 2}};
  // A false "ok" makes an error even when isError is false, and isError alone is enough when "ok"
  // is absent. The string "yes" is not a boolean true and does not count. In the last row the
  // first text is dropped because it parses to the same value as structuredContent, whatever its
  // spacing and key order; text that is not JSON, or holds only part of the value, stays. A null
  // content means it is not compared.
  const std::vector<Case> cases{
      {{{"ok", false}, {"output", {{"isError", false}}}}, true, nullptr},
      {{{"output", {{"isError", true}}}}, true, nullptr},
      {{{"ok", true}, {"output", {{"isError", "yes"}}}}, false, nullptr},
      {{{"ok", true},
        {"output",
         {{"structuredContent", structured},
          {"content",
           {{{"type", "text"}, {"text", "{ \"b\": 2, \"a\": 1 }"}},
            {{"type", "text"}, {"text", "not json"}},
            {{"type", "text"}, {"text", "{\"a\":1}"}}}}}}},
       false,
       {{{"type", "text"}, {"text", "not json"}}, {{"type", "text"}, {"text", "{\"a\":1}"}}}},
  };
  std::vector<std::pair<std::string, nlohmann::json>> outcomes;
  for (std::size_t i = 0; i < cases.size(); ++i) outcomes.emplace_back("c" + std::to_string(i), cases[i].outcome);
  finish_calls(outcomes);
  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto result = presented("c" + std::to_string(i));
    EXPECT_EQ(result.is_error, cases[i].is_error) << i;
    if (!cases[i].content.is_null()) {
      EXPECT_EQ(result.output["output"]["content"], cases[i].content);
    }
  }
}

TEST_F(JournalPresentation, PlannedCallIdsArePresentedAsUserText) {
  // The second id stops just short of "planned-call", so it shows that a near match is still
  // presented as an ordinary tool result.
  finish_calls({{"planned-call-1", {{"ok", true}, {"output", 1}}}, {"planned-cal", {{"ok", true}, {"output", 2}}}});
  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  auto planned = journal_decode_payload<model::Content>(
      query_text("SELECT payload FROM agent_events WHERE source_id='result:planned-call-1'"));
  ASSERT_TRUE(planned.has_value());
  const auto* text = std::get_if<model::TextContent>(&*planned);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->role, model::ModelMessageRole::User);
  // The text message has no call id field to check, so the id has to be found inside its JSON.
  EXPECT_EQ(nlohmann::json::parse(text->content)["callId"], "planned-call-1");
  EXPECT_EQ(presented("planned-cal").call_id, "planned-cal");
}

}  // namespace
}  // namespace morvane::journal
