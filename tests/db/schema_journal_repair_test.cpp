/*
 * Feeds unfinished journals of schema 8 to the migration and checks the events it writes to finish
 * them. A test describes sessions as lists of calls, add_session stores them, migrate closes the
 * file, upgrades it and opens it again, and events and calls read back what the journal then
 * holds. Expected payloads are compared as exact text, so key order and spacing count. The cases
 * cover parents put together from their children, calls left alone because their effects are
 * unknown, images moved out of the presented text, and ids presented as user text.
 */
#include "db/schema/migrate.hpp"
#include "schema_fixtures.hpp"
#include "utils/base64.hpp"

#include <gtest/gtest.h>

namespace morvane::db {
namespace {

using schema_test::build_old_schema;
using schema_test::insert_event;
using schema_test::RawDb;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::string_view kCancelledOutput =
    R"("output":{"executed":false,"isError":true,"message":"Unstarted legacy bridge call cancelled at the context migration boundary","status":"migration_cancelled"})";

// Gives the outcome the migration records for a call that never began. Doubled braces are fmt's
// escape for literal ones. The id goes in unescaped, so it must hold no quote or backslash.
std::string cancelled(std::string_view call_id) {
  return fmt::format(R"({{"callId":"{}","ok":false,{}}})", call_id, kCancelledOutput);
}

// A call whose parent_id equals its own call_id is top level. With started true and no outcome,
// nobody knows whether the call took effect, and the migration treats that differently from a call
// that never began.
struct Call {
  std::string call_id;
  std::string parent_id;
  std::string name;
  bool started;
  // The stored outcome event, when the call has one.
  std::optional<std::string> outcome;
};

// One session per scenario, so sequence numbers start at 1 in each.
class JournalRepair : public ::testing::Test {
protected:
  // Schema 8 has the journal tables but no presentation_seq column yet, so the upgrade from here
  // has to settle and present the calls.
  JournalRepair() : path_(temp_.path() / "morvane-v05.sqlite") {
    db_.emplace(path_);
    build_old_schema(*db_, 8);
  }

  // Only calls with a stored outcome use up a sequence number. For p without one, c1 with one and
  // c2 without, c1 gets result_seq 1, the others NULL, and next_seq becomes 2, the first number
  // the migration may use.
  void add_session(std::string_view session, const std::vector<Call>& calls) {
    std::int64_t seq = 0;
    db_->exec(fmt::format("INSERT INTO agent_sessions(id) VALUES('{}')", session));
    for (const auto& call : calls) {
      std::string result_seq = "NULL";
      if (call.outcome) {
        ++seq;
        insert_event(*db_, session, seq, "raw:" + call.call_id, "tool_outcome", *call.outcome);
        result_seq = std::to_string(seq);
      }
      db_->exec(fmt::format(
          "INSERT INTO agent_calls(session_id,call_id,parent_id,name,started,result_seq) VALUES('{}','{}','{}','{}',{},{})",
          session, call.call_id, call.parent_id, call.name, call.started ? 1 : 0, result_seq));
    }
    db_->exec(fmt::format("UPDATE agent_sessions SET next_seq={} WHERE id='{}'", seq + 1, session));
  }

  void migrate() {
    db_.reset();
    auto result = schema::create_or_migrate(path_);
    ASSERT_TRUE(result.has_value()) << result.error();
    db_.emplace(path_);
  }

  Rows events(std::string_view session) {
    return db_->rows(fmt::format(
        "SELECT seq,source_id,kind,payload FROM agent_events WHERE session_id='{}' ORDER BY seq", session));
  }

  // Works only after migrate(), which adds presentation_seq. Rowid order is the order of the list
  // given to add_session.
  Rows calls(std::string_view session) {
    return db_->rows(fmt::format(
        "SELECT call_id,started,result_seq,presentation_seq FROM agent_calls WHERE session_id='{}' ORDER BY rowid",
        session));
  }

  // The order of these members matters: path_ is built from temp_, and db_, destroyed first,
  // closes the file before the folder object goes.
  schema_test::TempFolder temp_;
  std::filesystem::path path_;
  std::optional<RawDb> db_;
};

TEST_F(JournalRepair, ParentIsAssembledFromFinishedAndCancelledChildren) {
  const std::string finished = R"({"callId":"c1","ok":true,"output":{"text":"done"}})";
  add_session("s", {{"p", "p", "parallel_capability_run", true, std::nullopt},
                    {"c1", "p", "web_fetch", true, finished},
                    {"c2", "p", "web_fetch", false, std::nullopt}});
  migrate();

  // The parent's own outcome only points at its children by event number, while the presented
  // result below carries their full outcomes. Event 1 was there already; the migration adds c2's
  // cancellation as 2, this outcome as 3 and the result as 4. One cancelled child is enough to
  // make ok false.
  const std::string stored =
      R"({"callId":"p","children":[{"callId":"c1","resultSeq":1},{"callId":"c2","resultSeq":2}],"ok":false,"output":null})";
  const std::string presented = fmt::format(
      R"({{"kind":"tool_result","result":{{"callId":"p","name":"parallel_capability_run","isError":true,"output":{{"callId":"p","ok":false,"results":[{},{}]}},"media":[]}}}})",
      finished, cancelled("c2"));
  EXPECT_EQ(events("s"), (Rows{{"1", "raw:c1", "tool_outcome", finished},
                               {"2", "raw:c2", "tool_outcome", cancelled("c2")},
                               {"3", "raw:p", "tool_outcome", stored},
                               {"4", "result:p", "result", presented}}));
  EXPECT_EQ(calls("s"), (Rows{{"p", "1", "3", "4"}, {"c1", "1", "1", "<null>"}, {"c2", "0", "2", "<null>"}}));
  EXPECT_EQ(db_->integer("SELECT next_seq FROM agent_sessions WHERE id='s'"), 5);

  for (const auto& row : db_->rows("SELECT payload,payload_hash FROM agent_events")) {
    EXPECT_EQ(row[1], sha256_hex(row[0])) << row[0];
  }
  EXPECT_EQ(db_->integer("SELECT COUNT(*) FROM agent_event_search WHERE session_id='s'"), 4);
}

TEST_F(JournalRepair, EachParentReachesItsDefiniteState) {
  const std::string ok_a = R"({"callId":"a1","ok":true,"output":{"isError":false}})";
  const std::string ok_b = R"({"ok":true,"output":{"text":"no id"}})";
  // The first text item differs from structuredContent only by a space, so it can be recognised as
  // a repeat only by comparing parsed values, not text.
  const std::string own = R"({"callId":"q","ok":true,"output":{"content":[{"text":"{\"a\": 1}","type":"text"},{"text":"{\"a\":1.0}","type":"text"},{"text":"not json","type":"text"}],"structuredContent":{"a":1}}})";

  // All children fine: ok true; a child payload without callId is listed with null.
  add_session("all-ok", {{"p", "p", "parallel_capability_run", true, std::nullopt},
                         {"a1", "p", "t", true, ok_a},
                         {"a2", "p", "t", true, ok_b}});
  // An outcome already recorded is presented as stored; its children play no part.
  add_session("recorded", {{"q", "q", "parallel_capability_run", true, own},
                           {"q1", "q", "t", false, std::nullopt}});
  // Uncertain effects are left for the user.
  add_session("uncertain", {{"u", "u", "parallel_capability_run", true, std::nullopt},
                            {"u1", "u", "t", true, std::nullopt},
                            {"u2", "u", "t", false, std::nullopt}});
  // It began, left no outcome and has no children to judge by, so nothing may be written for it.
  add_session("started-alone", {{"v", "v", "parallel_capability_run", true, std::nullopt}});
  add_session("never-started", {{"w", "w", "parallel_capability_run", false, std::nullopt}});
  // Not selected: another name, not top level.
  add_session("other", {{"x", "x", "web_search", false, std::nullopt},
                        {"y", "ghost", "parallel_capability_run", false, std::nullopt}});
  migrate();

  EXPECT_EQ(events("all-ok")[2][3],
            R"({"callId":"p","children":[{"callId":"a1","resultSeq":1},{"callId":null,"resultSeq":2}],"ok":true,"output":null})");
  EXPECT_EQ(calls("all-ok"), (Rows{{"p", "1", "3", "4"}, {"a1", "1", "1", "<null>"}, {"a2", "1", "2", "<null>"}}));
  EXPECT_NE(events("all-ok")[3][3].find(R"("isError":false,"output":{"callId":"p","ok":true,"results":[)"),
            std::string::npos);

  // The text item that only repeats the structured content is not shown again;
  // 1.0 is not 1, and text that is no JSON stays.
  EXPECT_EQ(events("recorded"), (Rows{{"1", "raw:q", "tool_outcome", own},
                                      {"2", "result:q", "result",
                                       R"({"kind":"tool_result","result":{"callId":"q","name":"parallel_capability_run","isError":false,"output":{"callId":"q","ok":true,"output":{"content":[{"text":"{\"a\":1.0}","type":"text"},{"text":"not json","type":"text"}],"structuredContent":{"a":1}}},"media":[]}})"}}));
  EXPECT_EQ(calls("recorded"), (Rows{{"q", "1", "1", "2"}, {"q1", "0", "<null>", "<null>"}}));

  // Although u2 never began, it gets no cancellation either: u1's unknown effect holds back the
  // whole group.
  EXPECT_TRUE(events("uncertain").empty());
  EXPECT_EQ(calls("uncertain"),
            (Rows{{"u", "1", "<null>", "<null>"}, {"u1", "1", "<null>", "<null>"}, {"u2", "0", "<null>", "<null>"}}));
  EXPECT_TRUE(events("started-alone").empty());

  // A childless parent that never began gets the cancellation as its own outcome, without a list
  // of children.
  EXPECT_EQ(events("never-started"),
            (Rows{{"1", "raw:w", "tool_outcome", cancelled("w")},
                  {"2", "result:w", "result",
                   fmt::format(R"({{"kind":"tool_result","result":{{"callId":"w","name":"parallel_capability_run","isError":true,"output":{},"media":[]}}}})",
                               cancelled("w"))}}));
  EXPECT_EQ(calls("never-started"), (Rows{{"w", "0", "1", "2"}}));

  EXPECT_TRUE(events("other").empty());
  EXPECT_EQ(calls("other"), (Rows{{"x", "0", "<null>", "<null>"}, {"y", "0", "<null>", "<null>"}}));
  EXPECT_EQ(db_->integer("PRAGMA user_version"), 14);
}

TEST_F(JournalRepair, MediaOfPresentedResultsMoveToThePayloadStore) {
  // The length is given because the bytes hold a zero, at which a plain C string would end.
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\x01", 10);
  const std::string data = base64_encode(bytes);
  const std::string child = fmt::format(
      R"({{"callId":"m1","ok":true,"output":{{"content":[{{"data":"{}","mimeType":"image/png","type":"image"}}]}}}})", data);
  add_session("media", {{"p", "p", "parallel_capability_run", true, std::nullopt},
                        {"m1", "p", "screenshot", true, child}});
  migrate();

  // The digest covers the type, a zero byte and the image bytes. The zero is pushed on its own,
  // since appending it as a string literal would add nothing.
  std::string digest_input("image/png");
  digest_input.push_back('\0');
  digest_input += bytes;
  const std::string digest = sha256_hex(digest_input);
  EXPECT_EQ(db_->rows("SELECT digest,mime_type,hex(bytes) FROM agent_payloads WHERE session_id='media'"),
            (Rows{{digest, "image/png", "89504E470D0A1A0A0001"}}));

  const std::string presented = events("media").at(2).at(3);
  EXPECT_NE(presented.find(fmt::format(R"("media":[{{"data_url":"agent-payload:{}"}}])", digest)), std::string::npos)
      << presented;
  // Ten bytes become 16 base64 characters, padding included, and the estimate is taken from those:
  // 16 * 3 / 4 = 12, not 10.
  EXPECT_NE(presented.find(R"("data":"[base64 omitted; sent as typed image content]","estimatedBytes":12,)"
                           R"("mimeType":"image/png","omittedBase64Chars":16,"type":"image")"),
            std::string::npos)
      << presented;
  EXPECT_EQ(presented.find(data), std::string::npos);
  // The stored child outcome keeps its bytes for the export.
  EXPECT_EQ(events("media").at(0).at(3), child);
}

TEST_F(JournalRepair, PlannedCallIdsArePresentedAsUserText) {
  // These two ids differ in form only: planned-call-7 is presented as user text, while
  // planned-cal, cut short of the full prefix, stays an ordinary tool result.
  add_session("planned", {{"planned-call-7", "planned-call-7", "parallel_capability_run", false, std::nullopt}});
  add_session("short", {{"planned-cal", "planned-cal", "parallel_capability_run", false, std::nullopt}});
  migrate();

  const std::string result_json = fmt::format(
      R"({{"callId":"planned-call-7","name":"parallel_capability_run","isError":true,"output":{},"media":[]}})",
      cancelled("planned-call-7"));
  // The result is JSON inside a JSON string, so its quotes and backslashes need escaping. Nothing
  // else does, as the text has no control characters.
  const std::string escaped = [&] {
    std::string out;
    for (const char c : result_json) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
      }
      out.push_back(c);
    }
    return out;
  }();
  EXPECT_EQ(events("planned").at(1).at(3),
            fmt::format(R"({{"kind":"text","role":"User","content":"{}","media":[]}})", escaped));
  EXPECT_TRUE(events("short").at(1).at(3).starts_with(R"({"kind":"tool_result",)"));
}

}  // namespace
}  // namespace morvane::db
