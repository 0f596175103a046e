#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "journal_fixture.hpp"
#include "model/service/provider_request.hpp"
#include "turn_support.hpp"

namespace morvane::journal::epoch_provider_request_test {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::ChatRunJournalTest;
using testing::run_chat_turn;
using testing::tool_call;

// A conversation with tool calls, as turns leave it, whose next request is
// built both from the texts kept between turns and from scratch.
class EpochProviderRequest : public ChatRunJournalTest {
 protected:
  void SetUp() override {
    ChatRunJournalTest::SetUp();
    call_tool("msg-1", "call-a", "waiting for the user");
  }

  static json outcome(const std::string& call, const std::string& text) {
    return {{"callId", call}, {"ok", true}, {"summary", text}, {"output", {{"text", text}}}};
  }

  void call_tool(const std::string& message, const std::string& call, const std::string& result) {
    ASSERT_TRUE(run_chat_turn(run_, message, {tool_call(call)}));
    ASSERT_TRUE(journal_tool_start(run_, call, "read_file", std::nullopt));
    ASSERT_TRUE(journal_tool_result(run_, outcome(call, result)));
    ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  }

  // The next turn's request from the kept texts equals the one built whole:
  // the bytes sent, the estimate and the history recorded at dispatch. The
  // lineage of its history is returned.
  std::uint64_t expect_kept_equals_whole(const std::string& when) {
    std::uint64_t lineage = 0;
    expect_kept_equals_whole(when, lineage);
    return lineage;
  }

  void expect_kept_equals_whole(const std::string& when, std::uint64_t& lineage) {
    SCOPED_TRACE(when);
    auto session = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
    ASSERT_TRUE(session && *session) << error_of(session);
    const JournalSession& state = **session;
    auto events = journal_prepared_events(handle(), "conv-1", state.retained_seq);
    ASSERT_TRUE(events) << error_of(events);
    // Twice: the second joins only what the first kept.
    for (int turn = 0; turn < 2; ++turn) {
      auto kept = journal_epoch_provider_request(handle(), "conv-1", *run_.settings, state, events->events);
      ASSERT_TRUE(kept) << kept.error();
      EXPECT_TRUE(kept->joined);
      auto whole =
          model::prepare_provider_request(*run_.settings, assemble_epoch_request(state, events->events), std::nullopt);
      ASSERT_TRUE(whole) << whole.error();
      EXPECT_EQ(kept->body_text, whole->body_text);
      EXPECT_EQ(kept->estimate, whole->estimate);
      auto kept_history = journal_provider_history(*kept);
      auto whole_history = journal_provider_history(whole->body, whole->body_text);
      ASSERT_TRUE(kept_history && whole_history);
      EXPECT_EQ(kept_history->prefix_hash, whole_history->prefix_hash);
      EXPECT_EQ(kept_history->history.text(), whole_history->history.text());
      EXPECT_EQ(kept_history->history.ends(), whole_history->history.ends());
      EXPECT_NE(kept_history->history.lineage, 0u);
      if (turn == 1) EXPECT_EQ(kept_history->history.lineage, lineage);
      lineage = kept_history->history.lineage;
    }
    // A compaction measures its split from the same texts: each is the event's own.
    std::size_t visited = 0;
    EXPECT_TRUE(journal_visit_kept_pieces(
        handle(), "conv-1", events->events, [&](std::size_t i, const model::OpenAiInputPiece* kept) {
          ++visited;
          const auto whole = model::openai_input_piece(events->events[i].content);
          ASSERT_EQ(kept != nullptr, whole.has_value()) << "event " << i;
          if (!whole) return;
          EXPECT_EQ(kept->text, whole->text) << "event " << i;
          EXPECT_EQ(kept->item_ends, whole->item_ends) << "event " << i;
        }));
    EXPECT_EQ(visited, events->events.size());
    EXPECT_FALSE(journal_visit_kept_pieces(handle(), "conv-other", events->events,
                                           [](std::size_t, const model::OpenAiInputPiece*) {}));
  }

  std::optional<model::PreparedProviderRequest> next_request() {
    auto session = read([](db::Transaction& tx) { return journal_load_session(tx, "conv-1"); });
    if (!session || !*session) return std::nullopt;
    auto events = journal_prepared_events(handle(), "conv-1", (**session).retained_seq);
    if (!events) return std::nullopt;
    auto built = journal_epoch_provider_request(handle(), "conv-1", *run_.settings, **session, events->events);
    if (!built) return std::nullopt;
    return std::move(*built);
  }

};

// A kept body's lineage lasts while the history only grows at its end; a new
// epoch or a new process starts another.
TEST_F(EpochProviderRequest, TheKeptTextsBuildTheWholeRequestThroughReplacementCompactionAndRestart) {
  const std::uint64_t first = expect_kept_equals_whole("first turn");
  call_tool("msg-2", "call-b", "two");
  EXPECT_EQ(expect_kept_equals_whole("later turn"), first);

  ASSERT_TRUE(journal_replace_tool_result(run_, "k1", outcome("call-a", "approved")));
  ASSERT_TRUE(journal_results_pending_and_publish(run_, {}));
  EXPECT_EQ(expect_kept_equals_whole("replaced result"), first);

  // A compaction retains the newest events after a checkpoint.
  const std::int64_t retained = query_int("SELECT MAX(seq) FROM agent_events WHERE source_id='msg-2'");
  auto opened = write([&](db::Transaction& tx) -> std::expected<void, std::string> {
    auto session = journal_load_session(tx, "conv-1");
    if (!session) return std::unexpected(session.error());
    JournalSession next = **session;
    next.epoch += 1;
    next.checkpoint = "Read a.txt </checkpoint> twice.";
    next.retained_seq = retained;
    return journal_open_epoch(tx, "conv-1", next, "budget", next.epoch - 1);
  });
  ASSERT_TRUE(opened) << error_of(opened);
  const std::uint64_t compacted = expect_kept_equals_whole("compacted");
  EXPECT_NE(compacted, first);
  call_tool("msg-3", "call-c", "three");
  EXPECT_EQ(expect_kept_equals_whole("turn after compaction"), compacted);

  ASSERT_TRUE(db::shutdown_storage(*handle_));
  auto reopened = db::open_database(folder_ / "app.sqlite");
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  handle_ = *reopened;
  run_.db = handle();
  const std::uint64_t restarted = expect_kept_equals_whole("restarted");
  EXPECT_NE(restarted, compacted);
  call_tool("msg-4", "call-d", "four");
  EXPECT_EQ(expect_kept_equals_whole("turn after restart"), restarted);
}

// A request still held when the next one is built keeps its bytes: the kept
// body goes on in a copy, of the same lineage.
TEST_F(EpochProviderRequest, AHeldRequestKeepsItsBytesWhileTheNextOneIsBuilt) {
  auto held = next_request();
  ASSERT_TRUE(held && held->joined);
  const std::string sent(held->body_text.view());
  call_tool("msg-2", "call-b", "two");
  auto next = next_request();
  ASSERT_TRUE(next && next->joined);
  EXPECT_EQ(held->body_text.view(), sent);
  EXPECT_NE(held->body_text.shared(), next->body_text.shared());
  EXPECT_EQ(next->joined->lineage, held->joined->lineage);
  EXPECT_TRUE(next->body_text.view().starts_with(sent.substr(0, held->joined->value_end - 1)));
  expect_kept_equals_whole("after the held request");

  // Once no request holds it, the body is extended where it lies.
  held.reset();
  next.reset();
  auto alone = next_request();
  ASSERT_TRUE(alone);
  const std::string* const text = alone->body_text.shared().get();
  alone.reset();
  call_tool("msg-3", "call-c", "three");
  auto extended = next_request();
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->body_text.shared().get(), text);
}

}  // namespace
}  // namespace morvane::journal::epoch_provider_request_test
