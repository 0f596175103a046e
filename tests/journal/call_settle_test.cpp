/*
 * Checks that settling a session's calls writes to the database only when there is something to
 * settle. Each case prepares its own session, takes a text of its rows and the kernel's write
 * counter, settles, and compares both. The counter is needed because equal rows alone would not
 * reveal a needless write.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database_kernel.hpp"
#include "db/db_handle.hpp"
#include "journal/call_cancellation.hpp"
#include "journal_fixture.hpp"

namespace morvane::journal {
namespace {

class CallSettleTest : public testing::JournalTest {
 protected:
  std::uint64_t writes() {
    auto kernel = db::kernel_handle(handle());
    EXPECT_TRUE(kernel.has_value());
    return kernel ? (*kernel)->stats().writes : 0;
  }

  // Every row the settling could touch, as one text.
  std::string rows(const std::string& session) {
    const std::string where = " WHERE session_id='" + session + "'";
    // A started call without a result and without requests reads "c1:1:-||1". The coalesce calls
    // matter: group_concat over no rows is NULL, and joining NULL with || would turn the whole
    // text into NULL.
    return query_text("SELECT coalesce((SELECT group_concat(call_id||':'||started||':'||coalesce(result_seq,'-'),',') "
                      "FROM agent_calls" + where + "),'')||'|'||coalesce((SELECT group_concat(id||':'||status,',') "
                      "FROM agent_requests" + where + "),'')||'|'||(SELECT count(*) FROM agent_events" + where + ")");
  }
};

// After a run, settling writes only where a call is open or a request still
// pending; otherwise nothing is written and the rows stay as they were.
TEST_F(CallSettleTest, ASessionWithNothingOpenIsLeftUnwritten) {
  struct Case {
    std::string name;
    std::string setup;
    bool writes;
    std::string after;  // the rows after settling, "" when as before
  };
  const std::vector<Case> cases = {
      {"resolved", "UPDATE agent_calls SET started=1, result_seq=1 WHERE session_id='S'", false, ""},
      {"pending request",
       "UPDATE agent_calls SET started=1, result_seq=1 WHERE session_id='S'; INSERT INTO agent_requests VALUES"
       "('r1','S',0,1,'run-1','p',0,'h','pending')",
       true, "c1:1:1|r1:failed|1"},
      {"started call", "UPDATE agent_calls SET started=1 WHERE session_id='S'", true, "c1:1:2|"},
      {"unstarted call", "", true, "c1:0:2|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "s-" + c.name;
    auto with_session = [&](std::string sql) {
      // Replaces the S between the quotes. The loop ends because the session names begin with
      // "s-", so a replaced spot does not match 'S' again.
      for (auto at = sql.find("'S'"); at != std::string::npos; at = sql.find("'S'", at)) sql.replace(at + 1, 1, session);
      return sql;
    };
    make_session(session);
    ASSERT_TRUE(append(session, "start:c1", "tool_start", "{}").has_value());
    ASSERT_TRUE(exec(with_session("INSERT INTO agent_calls(session_id,call_id,parent_id,name) "
                                  "VALUES('S','c1','c1','read')")).has_value());
    if (!c.setup.empty()) ASSERT_TRUE(exec(with_session(c.setup)).has_value());
    const std::string before = rows(session);
    // Taken after the setup, so that only the writes of the settling are counted.
    const std::uint64_t written = writes();

    auto settled = journal_settle_calls(handle(), session);
    ASSERT_TRUE(settled.has_value()) << settled.error();

    EXPECT_EQ(writes() - written, c.writes ? 1u : 0u);
    if (c.after.empty()) {
      EXPECT_EQ(rows(session), before);
    } else {
      // An open call gets result_seq 2, a new event after the start event at seq 1, and its
      // started flag stays as it was.
      EXPECT_TRUE(rows(session).starts_with(c.after)) << rows(session);
    }
  }
}

}  // namespace
}  // namespace morvane::journal
