/*
 * Finishes parallel runs that have no presentation recorded, using the agent_calls rows and the
 * events they point to. journal_recover_at_open collects the parent rows first and then repairs
 * them one by one. A parent with a result is presented from it; otherwise its children's outcomes
 * are combined in event order, stored as a short record and presented in full. The first error
 * ends the run, and writes already made wait in the caller's transaction for its commit or
 * rollback.
 */
#include "db/schema/journal_repair.hpp"

#include "db/connection.hpp"
#include "db/schema/repair_events.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::db::schema {
namespace {

constexpr std::string_view kParallelRun = "parallel_capability_run";

// Two fields decide a call's state: with result_seq it has finished, started without result_seq it
// is uncertain, and with neither it never began.
struct CallRow {
  std::string session;
  std::string call_id;
  bool started = false;
  std::optional<std::int64_t> result_seq;
};

// A parent row carries its own call_id as parent_id, which tells it from its children. The rows
// are read to the end before the first repair, so the updates of agent_calls do not run under this
// open query.
std::expected<std::vector<CallRow>, std::string> read_parents(Connection& tx) {
  auto stmt = tx.prepare(
      "SELECT session_id,call_id,started,result_seq FROM agent_calls WHERE name='parallel_capability_run' AND call_id=parent_id AND presentation_seq IS NULL");
  if (!stmt) {
    return std::unexpected(std::move(stmt.error().message));
  }
  std::vector<CallRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(std::move(row.error().message));
    }
    if (!*row) {
      return rows;
    }
    rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_int64(2) != 0,
                    stmt->column_optional_int64(3)});
  }
}

// Leaves out the parent's own row, which has the same parent_id. The rowid order decides in which
// order unstarted children are closed.
std::expected<std::vector<CallRow>, std::string> read_children(Connection& tx, const CallRow& parent) {
  auto stmt = tx.prepare(
      "SELECT call_id,started,result_seq FROM agent_calls WHERE session_id=?1 AND parent_id=?2 AND call_id<>parent_id ORDER BY rowid");
  if (!stmt) {
    return std::unexpected(std::move(stmt.error().message));
  }
  if (auto bound = stmt->bind_all(parent.session, parent.call_id); !bound) {
    return std::unexpected(std::move(bound.error().message));
  }
  std::vector<CallRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(std::move(row.error().message));
    }
    if (!*row) {
      return rows;
    }
    rows.push_back({parent.session, stmt->column_text(0), stmt->column_int64(1) != 0,
                    stmt->column_optional_int64(2)});
  }
}

std::expected<nlohmann::json, std::string> read_payload(Connection& tx, std::string_view session, std::int64_t seq) {
  auto stmt = tx.prepare("SELECT payload FROM agent_events WHERE session_id=?1 AND seq=?2");
  if (!stmt) {
    return std::unexpected(std::move(stmt.error().message));
  }
  auto row = stmt->bind_all(session, seq);
  if (row) {
    row = stmt->step_row();
  }
  if (!row) {
    return std::unexpected(std::move(row.error().message));
  }
  const std::string text = stmt->column_text(0);
  // Malformed text makes the parser throw; turning that into an error string lets the caller roll
  // back as it does for a database error.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(std::string("context.recoverable: invalid journal data: ") + error.what());
  }
}

std::expected<void, std::string> set_result_seq(Connection& tx, std::string_view session,
                                                std::string_view call_id, std::int64_t seq) {
  auto stmt = tx.prepare("UPDATE agent_calls SET result_seq=?3 WHERE session_id=?1 AND call_id=?2");
  if (!stmt) {
    return std::unexpected(std::move(stmt.error().message));
  }
  auto done = stmt->bind_all(session, call_id, seq);
  if (done) {
    done = stmt->run();
  }
  if (!done) {
    return std::unexpected(std::move(done.error().message));
  }
  return {};
}

// Appends a stored outcome under "raw:{call}" and records it as the call's result.
std::expected<std::int64_t, std::string> close_call(Connection& tx, std::string_view session, std::string_view call_id,
                                                    nlohmann::json outcome) {
  auto seq = append_tool_outcome(tx, session, "raw:" + std::string(call_id), std::move(outcome));
  if (!seq) {
    return std::unexpected(seq.error());
  }
  if (auto updated = set_result_seq(tx, session, call_id, *seq); !updated) {
    return std::unexpected(updated.error());
  }
  return *seq;
}

std::expected<void, std::string> repair_parent(Connection& tx, const CallRow& parent) {
  auto children = read_children(tx, parent);
  if (!children) {
    return std::unexpected(children.error());
  }

  // Such a parent lacks just its presentation, so the stored outcome is shown as it stands and the
  // children play no part.
  if (parent.result_seq) {
    auto payload = read_payload(tx, parent.session, *parent.result_seq);
    if (!payload) {
      return std::unexpected(payload.error());
    }
    return present_tool_outcome(tx, parent.session, parent.call_id, kParallelRun, *payload,
                                *parent.result_seq);
  }

  // A started child without a result may or may not have taken effect, so no outcome can be made
  // up for it. The same holds for a started parent without children. Both cases return success
  // with nothing written.
  const bool uncertain_child = std::ranges::any_of(
      *children, [](const CallRow& child) { return child.started && !child.result_seq; });
  if (uncertain_child || (children->empty() && parent.started)) {
    return {};
  }

  nlohmann::json presented;
  nlohmann::json stored;
  if (children->empty()) {
    presented = legacy_call_outcome(parent.call_id);
    stored = presented;
  } else {
    std::vector<std::pair<std::int64_t, nlohmann::json>> outcomes;
    for (const CallRow& child : *children) {
      std::int64_t seq = 0;
      if (child.result_seq) {
        seq = *child.result_seq;
      } else {
        // The uncertain case has already returned, so a child without a result here never started
        // and can be cancelled.
        auto closed = close_call(tx, parent.session, child.call_id, legacy_call_outcome(child.call_id));
        if (!closed) {
          return std::unexpected(closed.error());
        }
        seq = *closed;
      }
      auto payload = read_payload(tx, parent.session, seq);
      if (!payload) {
        return std::unexpected(payload.error());
      }
      outcomes.emplace_back(seq, std::move(*payload));
    }
    // Orders by sequence number, not rowid: children with results 12 and 9 and one just closed as
    // 20 are listed as 9, 12, 20. The projection keeps the JSON payloads out of the comparison.
    std::ranges::stable_sort(outcomes, {}, &std::pair<std::int64_t, nlohmann::json>::first);

    bool all_ok = true;
    nlohmann::json results = nlohmann::json::array();
    nlohmann::json listed = nlohmann::json::array();
    for (auto& [seq, payload] : outcomes) {
      // One failed child makes the whole run not ok, and a child cancelled above counts as failed.
      all_ok = all_ok && !outcome_is_error(payload);
      nlohmann::json entry = nlohmann::json::object();
      const bool has_call_id = payload.is_object() && payload.contains("callId");
      // Copied before the payload is moved into the results below; a payload without a callId is
      // listed with null.
      entry["callId"] = has_call_id ? payload["callId"] : nlohmann::json(nullptr);
      entry["resultSeq"] = seq;
      listed.push_back(std::move(entry));
      results.push_back(std::move(payload));
    }
    presented = nlohmann::json::object();
    presented["callId"] = parent.call_id;
    presented["ok"] = all_ok;
    presented["results"] = std::move(results);
    // The stored record refers to each child by callId and resultSeq, because the full outcomes
    // are already events of their own.
    stored = nlohmann::json::object();
    stored["callId"] = parent.call_id;
    stored["ok"] = all_ok;
    stored["children"] = std::move(listed);
  }

  // Must come before the presentation, which updates only a row whose result_seq equals the number
  // passed.
  auto seq = close_call(tx, parent.session, parent.call_id, std::move(stored));
  if (!seq) {
    return std::unexpected(seq.error());
  }
  return present_tool_outcome(tx, parent.session, parent.call_id, kParallelRun, presented, *seq);
}

}  // namespace

std::expected<void, std::string> journal_recover_at_open(Connection& tx) {
  auto parents = read_parents(tx);
  if (!parents) {
    return std::unexpected(parents.error());
  }
  for (const CallRow& parent : *parents) {
    if (auto repaired = repair_parent(tx, parent); !repaired) {
      return repaired;
    }
  }
  return {};
}

}  // namespace morvane::db::schema
