/*
 * Reads tool results back through run steps and checks the text, the windows and the refusals that
 * come out. finish_call writes an outcome event and the call row that points at it, step stores a
 * run step whose output may name that call, and page asks journal_stored_tool_result for one
 * window of that step. A step that refers to a call therefore needs the call finished first, under
 * the run the step belongs to. The tests then alter stored hashes and session state in SQL to see
 * which check answers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "journal_fixture.hpp"

namespace morvane::journal {
namespace {

using testing::JournalTest;

// A run step whose output refers to a journal result, read the way chat run
// storage reads it: one read transaction around the journal's reader.
class JournalStoredResult : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    make_session("conv-1");
    // Two runs share one conversation, so a call can be finished under run-2 and asked for by a
    // step of run-1 within the same session.
    ASSERT_TRUE(exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('conv-1','t','x','x');"
                     "INSERT INTO execution_runs(id,conversation_id,root_message_id,status,started_at) VALUES "
                     "('run-1','conv-1','m','completed','t'),('run-2','conv-1','m','completed','t')"));
  }

  // Returns the seq of the outcome event, which a later outcome can name in "reusedFrom". The
  // event's source id is "raw:" plus the call id, and the tampering statements below find it by
  // that id. On failure the expectation is recorded and -1 comes back, so the test goes on.
  std::int64_t finish_call(const std::string& call, nlohmann::json outcome, const std::string& run = "run-1") {
    outcome["callId"] = call;
    auto seq = write([&](db::Transaction& tx) -> std::expected<std::int64_t, std::string> {
      auto seq = journal_append_event(tx, "conv-1", "raw:" + call, "tool_outcome", outcome.dump());
      if (!seq) return seq;
      // ?1 fills both call_id and parent_id, so each call made here is its own parent. result_seq
      // ties the row to the event appended just above, which is why the event has to come first.
      if (auto done = tx.run("INSERT INTO agent_calls(session_id,call_id,parent_id,name,started,result_seq,run_id) "
                             "VALUES('conv-1',?1,?1,'pdf',1,?2,?3)",
                             call, *seq, run);
          !done) {
        return std::unexpected(done.error());
      }
      return *seq;
    });
    EXPECT_TRUE(seq.has_value()) << seq.error();
    return seq.value_or(-1);
  }

  // output_json is stored exactly as given, whether or not it is a reference. A failed assertion
  // leaves this helper but not the calling test.
  void step(const std::string& id, const std::string& run, const std::string& output_json) {
    auto done = write([&](db::Transaction& tx) {
      return tx.run("INSERT INTO execution_steps(id,run_id,agent_name,step_type,status,started_at,output_json) "
                    "VALUES(?1,?2,'o','tool_call','completed','t',?3)",
                    id, run, output_json);
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::expected<OutputWindow, std::string> page(const std::string& step_id, std::uint64_t offset = 0) {
    return read([=](db::Transaction& tx) { return journal_stored_tool_result(tx, step_id, offset); });
  }

  static std::string reference(const std::string& call) {
    return nlohmann::json{{"agentResult", {{"sessionId", "conv-1"}, {"callId", call}}}}.dump();
  }
};

nlohmann::json read_outcome(const nlohmann::json& output) {
  return {{"ok", true},
          {"toolId", "internal.pdf.read_pages"},
          {"readIdentity", {{"tool", "internal.pdf.read_pages"}, {"sha256", "ab"}}},
          {"output", output}};
}

TEST_F(JournalStoredResult, ReusedReadIsShownFromItsSourceInWindows) {
  // Indented, the text is 16384 characters plus one: "{", two spaces and the
  // key line, then the closing brace.
  const std::string filler(16384 - 15, 'x');
  // Around the filler stand 13 characters before it ("{", newline, two spaces, the key with colon
  // and space, a quote) and 3 after it (quote, newline, brace): 16369 + 16 = 16385.
  const nlohmann::json output = {{"text", filler}};
  const auto first = finish_call("c1", read_outcome(output));
  auto reused = read_outcome(output);
  reused["reusedFrom"] = first;
  finish_call("c2", reused);
  step("s-reused", "run-1", reference("c2"));

  const std::string whole = output.dump(2);
  ASSERT_EQ(whole.size(), 16385u);
  auto head = page("s-reused");
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->text, whole.substr(0, 16384));
  EXPECT_EQ(head->next_offset, 16384u);
  auto tail = page("s-reused", 16384);
  ASSERT_TRUE(tail.has_value()) << tail.error();
  EXPECT_EQ(tail->text, "}");
  EXPECT_EQ(tail->next_offset, std::nullopt);
  // An offset beyond the end is not an error: it gives empty text and no next offset, which a
  // reader takes as finished.
  auto past = page("s-reused", 99999);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(*past, (OutputWindow{"", std::nullopt}));
}

TEST_F(JournalStoredResult, ChecksOwnerSessionAndChecksums) {
  const auto first = finish_call("c1", read_outcome({{"n", 1}}));
  auto reused = read_outcome({{"n", 1}});
  reused["reusedFrom"] = first;
  finish_call("c2", reused);
  // c3 belongs to run-2, while the step "foreign" that refers to it belongs to run-1.
  finish_call("c3", {{"ok", true}, {"output", {{"n", 3}}}}, "run-2");
  step("plain", "run-1", R"(["not", "a reference"])");
  step("object", "run-1", R"({"approvalRequired": true})");
  step("mine", "run-1", reference("c2"));
  step("foreign", "run-1", reference("c3"));
  step("no-session", "run-1", R"({"agentResult":{"sessionId":1,"callId":"c2"}})");
  step("no-call", "run-1", R"({"agentResult":{"sessionId":"conv-1"}})");

  struct Case {
    std::string step;
    std::string text_or_error;
  };
  // Output that is no reference comes back byte for byte, so the space after the comma in "plain"
  // survives, while a referenced result is rendered with an indent of two. A session id of the
  // wrong type and an absent call id each get their own error, and "missing" has no step row at
  // all.
  const Case before_tampering[] = {
      {"plain", R"(["not", "a reference"])"},
      {"object", R"({"approvalRequired": true})"},
      {"mine", "{\n  \"n\": 1\n}"},
      {"foreign", "Stored result is unavailable for this run: Query returned no rows"},
      {"no-session", "Invalid result session"},
      {"no-call", "Invalid result call"},
      {"missing", "Result is unavailable: no output is stored for step 'missing'"},
  };
  for (const auto& c : before_tampering) {
    auto got = page(c.step);
    EXPECT_EQ(got ? got->text : got.error(), c.text_or_error) << c.step;
  }

  // The reused source edited behind the journal's back, then the reuse itself.
  ASSERT_TRUE(exec("DROP TRIGGER agent_event_immutable;"
                   "UPDATE agent_events SET payload_hash='0' WHERE source_id='raw:c1'"));
  // The event of c2 is still intact here, so this error shows that reading a reuse also verifies
  // the event named by reusedFrom.
  EXPECT_EQ(page("mine").error(), reused_source_checksum_error);
  ASSERT_TRUE(exec("UPDATE agent_events SET payload_hash='0' WHERE source_id='raw:c2'"));
  // Both hashes are wrong now and the error names the reuse, so its own event is checked ahead of
  // its source.
  EXPECT_EQ(page("mine").error(), stored_result_checksum_error);
  ASSERT_TRUE(exec("UPDATE agent_sessions SET invalidated=1"));
  // An invalidated session is turned away before either checksum is looked at, with the same text
  // as a call of another run.
  EXPECT_EQ(page("mine").error(), "Stored result is unavailable for this run: Query returned no rows");
}

// A large result is rendered once for its windows: pages in order, out of
// order and again from the start read the same text, two-byte characters
// included, and an altered checksum is still refused.
TEST_F(JournalStoredResult, ALargeResultReadsTheSameInEveryOrderAndStaysChecked) {
  std::string text;
  // Both branches add two bytes, so the text is 1,200,000 bytes, above the 1,048,576 required
  // below. The two-byte character comes at i = 0, 7, 14 and so on, which spreads it over the
  // windows.
  for (int i = 0; i < 600000; ++i) text += i % 7 == 0 ? "\xC3\xA9" : "ab";
  const nlohmann::json output = {{"text", text}};
  finish_call("big", read_outcome(output));
  step("s-big", "run-1", reference("big"));
  const std::string whole = output.dump(2);
  ASSERT_GT(whole.size(), std::size_t{1} << 20);

  // Follows next_offset until it is empty and joins the windows. An error is returned as the text,
  // so it shows up in the comparison with whole.
  const auto read_all = [&] {
    std::string joined;
    std::optional<std::uint64_t> offset = 0;
    // The text needs fewer than 80 windows of 16384, so the limit of 200 matters just when
    // next_offset fails to run out.
    for (int i = 0; offset && i < 200; ++i) {
      auto window = page("s-big", *offset);
      if (!window) return window.error();
      joined += window->text;
      offset = window->next_offset;
    }
    return joined;
  };
  EXPECT_EQ(read_all(), whole);
  // Out of order: a later window, then an earlier one, then all again.
  auto later = page("s-big", 5 * 16384);
  auto earlier = page("s-big", 16384);
  ASSERT_TRUE(later.has_value() && earlier.has_value());
  EXPECT_EQ(*later, page("s-big", 5 * 16384).value());
  EXPECT_EQ(earlier->next_offset, 2u * 16384);
  EXPECT_EQ(read_all(), whole);

  ASSERT_TRUE(exec("DROP TRIGGER agent_event_immutable;"
                   "UPDATE agent_events SET payload_hash='0' WHERE source_id='raw:big'"));
  // This window was read successfully above and its payload has not changed. The refusal shows
  // that an earlier reading does not excuse a window from the checksum.
  EXPECT_EQ(page("s-big", 16384).error(), stored_result_checksum_error);
}

}  // namespace
}  // namespace morvane::journal
