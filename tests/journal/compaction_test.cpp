/*
 * Compacts small journals with a scripted compactor in place of a model and checks where the
 * history is split, what the compactor is given and when compaction is refused. The fixture admits
 * events, loads the session and its events back, and hands them to journal_compaction. Sizes are
 * estimated as one token for three bytes, rounded up, so the text lengths in the tests are chosen
 * to land just on one side of a limit.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal_fixture.hpp"
#include "turn_support.hpp"

namespace morvane::journal {
namespace {

using testing::JournalTest;

// Answers every compaction with a fixed text and keeps what it was given.
class ScriptedCompactor final : public ResultCondenser {
 public:
  explicit ScriptedCompactor(std::string answer) : answer_(std::move(answer)) {}
  std::expected<std::string, std::string> compact_material(const std::string& material, std::vector<std::string>,
                                                           const std::string& relevance,
                                                           std::uint64_t target) override {
    // Only the latest call's arguments are kept, but the count goes on. A count of 0 proves that a
    // refusal came before the compactor was asked.
    ++calls_;
    material_ = material;
    relevance_ = relevance;
    target_ = target;
    return answer_;
  }
  std::uint64_t model_calls() const override { return calls_; }

  std::string answer_;
  std::uint64_t calls_ = 0;
  std::string material_;
  std::string relevance_;
  std::uint64_t target_ = 0;
};

// A run without a conversation, the default budget (128000, 8000, 5, 8000)
// and no model service: every measure is the local estimate.
class JournalCompaction : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    run_.run_id = "r1";
    run_.db = handle();
    run_.settings = testing::settings_with_endpoint();
    compactor_ = std::make_shared<ScriptedCompactor>("summary");
    // The same object is held twice: the run uses it as a condenser, and the fixture keeps the
    // concrete type to read what it recorded.
    run_.condenser = compactor_;
  }

  void admit(const std::vector<std::pair<std::string, std::string>>& kinds_and_texts) {
    AdmissionRequest request;
    request.session_key = "run:r1";
    request.config_hash = "cfg";
    request.max_media_items = 8;
    for (const auto& [kind, text] : kinds_and_texts) {
      // The number keeps rising over several admit calls. Starting again at e1 would make a later
      // event look already known, and admission would skip it.
      request.events.push_back({"e" + std::to_string(++admitted_), kind, testing::user_message(text)});
    }
    auto admitted = journal_admit(handle(), request);
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
  }

  std::expected<JournalSession, std::string> compact() {
    // The session must have been admitted or made before this, since the loaded optional is used
    // without a check. Its retained_seq decides which events are read, so a second compaction
    // starts where the first one left off.
    auto loaded = journal_instructions(handle(), "run:r1");
    if (!loaded) return std::unexpected(loaded.error());
    auto prepared = journal_prepared_events(handle(), "run:r1", (*loaded)->retained_seq);
    if (!prepared) return std::unexpected(prepared.error());
    return journal_compaction(run_, handle(), "run:r1", **loaded, prepared->events, prepared->last_seq, "cfg",
                              "budget");
  }

  // Creating a session already writes epoch 0, so a result of 1 means that no compaction was
  // stored.
  std::int64_t epochs() { return query_int("SELECT count(*) FROM agent_epochs WHERE session_id='run:r1'"); }

  JournalRun run_;
  std::shared_ptr<ScriptedCompactor> compactor_;
  int admitted_ = 0;
};

TEST_F(JournalCompaction, SingleEventIsCompactedAndTheRequestPinned) {
  admit({{"user", "Plan the release."}});
  auto next = compact();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->epoch, 1);
  // The only event is seq 1, so retaining from 2 keeps no event verbatim. That is why the request
  // has to be pinned in the session.
  EXPECT_EQ(next->retained_seq, 2);
  EXPECT_EQ(next->checkpoint, "summary");
  EXPECT_EQ(next->pinned_request, "Plan the release.");
  // The pinned request's cost (6 + 128 tokens) comes off the checkpoint budget.
  EXPECT_EQ(compactor_->target_, 8000u - 134u);
  EXPECT_TRUE(compactor_->material_.starts_with("Older journal events:\n\nEvent 1 (user, User):\nPlan the release."))
      << compactor_->material_;
  EXPECT_TRUE(compactor_->relevance_.starts_with(
      "Current user request (authoritative, verbatim):\nPlan the release.\n\nActiveTask (supporting state; may be "
      "stale):\nnull\n\nRecent context (historical text):\n"));
  EXPECT_EQ(query_text("SELECT json_array(reason,previous_epoch,retained_seq,checkpoint) FROM agent_epochs WHERE "
                       "session_id='run:r1' AND epoch=1"),
            R"(["budget",0,2,"summary"])");

  // The next compaction hands the old checkpoint on as material.
  admit({{"user", "And then?"}});
  auto again = compact();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(compactor_->material_.starts_with("Previous checkpoint (historical text):\nsummary\n\nOlder journal "
                                                "events:\n"));
}

TEST_F(JournalCompaction, RetainsTheShortestTailThatFitsAndKeepsTheRequestInIt) {
  // About 30000 tokens each: only the newest request with what follows fits
  // below 62480 - 8128 once the older turns are counted in.
  const std::string big(90000, 'b');
  admit({{"user", "first " + big},
         {"environment", "{}"},
         {"provider", "answer " + big},
         {"user", "second " + big},
         {"environment", "{\"n\":2}"}});
  auto next = compact();
  ASSERT_TRUE(next.has_value()) << next.error();
  // One long text costs about 30000 tokens and fits below 62480 - 8128 = 54352; a tail from seq 3
  // would hold two, about 60000. The newest request at seq 4 is inside the tail, so nothing is
  // pinned and the checkpoint gets its full 8000.
  EXPECT_EQ(next->retained_seq, 4);
  EXPECT_EQ(next->pinned_request, std::nullopt);
  EXPECT_EQ(compactor_->target_, 8000u);
}

TEST_F(JournalCompaction, RetainedTailHoldsAtMostTheMediaLimit) {
  // A window wide enough that only the media limit (4) decides the split.
  auto settings = testing::settings_with_endpoint();
  settings->model_endpoints[0].config_json = R"({"maxMediaItems":4,"contextBudget":{"contextTokens":1000000}})";
  run_.settings = settings;
  const std::string image = "data:image/png;base64," + std::string(testing::kPngBase64);
  AdmissionRequest request;
  request.session_key = "run:r1";
  request.config_hash = "cfg";
  request.max_media_items = 8;
  for (int turn = 1; turn <= 3; ++turn) {
    model::TextContent message{model::ModelMessageRole::User, "look " + std::to_string(turn), {}};
    message.media.assign(3, model::ModelInputMedia{image});
    request.events.push_back({"m" + std::to_string(turn), "user", message});
  }
  auto admitted = journal_admit(handle(), request);
  ASSERT_TRUE(admitted.has_value()) << admitted.error();
  // Keeping the last two turns would replay six media items.
  auto next = compact();
  ASSERT_TRUE(next.has_value()) << next.error();
  // Each turn has three images, so one turn fits the limit of 4 and two do not. The images of the
  // older turns reach the compactor only as numbered text notes, counted from 1 within their
  // event.
  EXPECT_EQ(next->retained_seq, 3);
  EXPECT_NE(compactor_->material_.find("[image attachment: event 2, item 3]"), std::string::npos);
}

TEST_F(JournalCompaction, RefusalsWriteNoEpoch) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> events;
    std::string answer;
    std::string error;
    std::uint64_t calls;
  };
  // The pinned request in the second case uses up all 8000 tokens, so the compactor is not called.
  // In the last case it is called once, and its answer of 24001 bytes measures 8001 tokens, over
  // the budget of 8000.
  const std::vector<Case> cases = {
      {"no_events", {}, "summary", std::string(irreducible_context_error), 0},
      // 23614 bytes cost 7872 + 128 tokens: nothing is left for the checkpoint.
      {"request_too_long", {{"user", std::string(23614, 'r')}}, "summary", std::string(no_checkpoint_capacity_error), 0},
      {"checkpoint_too_long", {{"user", "hi"}}, std::string(3 * 8000 + 1, 'c'), std::string(checkpoint_too_large_error),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and the key run:r1, so the rows of the previous case must go
    // first or its epoch would be counted again.
    ASSERT_TRUE(exec("DELETE FROM agent_events; DELETE FROM agent_epochs; DELETE FROM agent_sessions"));
    compactor_->answer_ = c.answer;
    compactor_->calls_ = 0;
    if (c.events.empty()) {
      make_session("run:r1");
    } else {
      admit(c.events);
    }
    auto next = compact();
    // Calling error() on a result that holds a value is undefined, so an unexpected success is
    // turned into a text that fails the comparison.
    EXPECT_EQ(next ? std::string("(compacted)") : next.error(), c.error);
    EXPECT_EQ(compactor_->calls_, c.calls);
    EXPECT_EQ(epochs(), 1);
  }
  // One byte less leaves a single token for the checkpoint.
  ASSERT_TRUE(exec("DELETE FROM agent_events; DELETE FROM agent_epochs; DELETE FROM agent_sessions"));
  compactor_->answer_ = "summary";
  // 23613 bytes are exactly 7871 tokens; with the 128 on top that makes 7999 of 8000.
  admit({{"user", std::string(23613, 'r')}});
  ASSERT_TRUE(compact().has_value());
  EXPECT_EQ(compactor_->target_, 1u);
}

}  // namespace
}  // namespace morvane::journal
