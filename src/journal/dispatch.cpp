/*
 * Guards both ends of a provider call in the session's journal. Before sending, the journal must
 * still stand where the request was built, no tool result may be outstanding, and the history must
 * extend what the epoch's previous request held; then a pending row is written. The answer finds
 * that row by its status, is appended as an event, registers its tool calls and closes the row.
 * The history count and digest stored at one dispatch are what the epoch's next dispatch is
 * checked against.
 */
#include "journal/dispatch.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/admission.hpp"
#include "journal/detail/history_digests.hpp"
#include "journal/operations.hpp"
#include "journal/session_events.hpp"
#include "records/conversation_runtime_state.hpp"
#include "model/codecs/native_media.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "utils/ids.hpp"
#include "utils/log.hpp"

namespace morvane::journal {
namespace {

using Done = std::expected<void, std::string>;

struct RequestShape {
  std::string prefix_hash;
  std::int64_t history_count = 0;
  std::string history_hash;
};

// Status is not filtered, so a failed request counts too: its history may already have reached the
// provider. An epoch without requests gives an empty optional, and its first request then sets the
// baseline.
std::expected<std::optional<RequestShape>, std::string> last_request_shape(db::Transaction& tx,
                                                                          std::string_view session,
                                                                          std::int64_t epoch) {
  return tx.query_optional(
      "SELECT prefix_hash,history_count,history_hash FROM agent_requests WHERE session_id=?1 AND epoch=?2 ORDER BY "
      "rowid DESC LIMIT 1",
      [](const db::Statement& r) { return RequestShape{r.column_text(0), r.column_int64(1), r.column_text(2)}; },
      session, epoch);
}

// The number of history items kept from the epoch's previous request, and
// the digest of the whole history.
std::expected<std::pair<std::int64_t, std::string>, std::string> check_exposed_prefix(
    db::Transaction& tx, const std::weak_ptr<db::DatabaseKernel>& database, const ProviderDispatch& d) {
  auto shape = last_request_shape(tx, d.session_key, d.epoch);
  if (!shape) return std::unexpected(std::move(shape.error()));
  std::optional<LastRequestHistory> last;
  if (*shape) {
    const RequestShape& recorded = **shape;
    const auto count = static_cast<std::size_t>(recorded.history_count);
    // The history may grow but not shrink, and the prefix must stay the same. After a request of 5
    // items, one of 4 is refused here, while one of 7 goes on to have its first 5 compared by
    // digest.
    if (recorded.prefix_hash != d.prefix_hash || d.history.ends().size() < count) {
      return std::unexpected(std::string(exposed_prefix_error));
    }
    last = LastRequestHistory{d.epoch, recorded.prefix_hash, count, recorded.history_hash};
  }
  // `leading` is compared with the digest stored for the earlier request, `whole` is stored for
  // the next check. Without an earlier request only `whole` matters, and the kept count is 0.
  HistoryDigests digests = history_digests(database, d.session_key, d.epoch, d.prefix_hash, d.history, last);
  if (last && digests.leading != last->digest) return std::unexpected(std::string(exposed_prefix_error));
  return std::pair<std::int64_t, std::string>(last ? static_cast<std::int64_t>(last->count) : 0,
                                              std::move(digests.whole));
}

// Needs `d.conversation_id` to be set, since it is dereferenced without a check; dispatch_request
// tests it first.
Done store_budget(db::Transaction& tx, const ProviderDispatch& d) {
  auto budget = model::context_usage_level(d.budget, d.input_tokens);
  if (!budget) return std::unexpected(std::move(budget.error()));
  budget->used_tokens = d.input_tokens;
  budget->estimated_tokens = d.estimated_tokens;
  budget->counted_tokens = d.counted_tokens;
  // json_set on NULL gives NULL, so a conversation without state starts from an encoded default
  // one. The json() call makes the budget an object in the state; without it the text would be
  // stored as a quoted string.
  return tx.run(
      "UPDATE conversations SET runtime_state_json=json_set(COALESCE(runtime_state_json,?3),'$.contextBudget',json(?2)) "
      "WHERE id=?1",
      *d.conversation_id, journal_encode_json(*budget), journal_encode_json(records::ConversationRuntimeState{}));
}

// The checks and the insert share one transaction, so the row is written against the same journal
// state that was checked. The budget is touched only after the checks have passed.
Done dispatch_request(db::Transaction& tx, const std::weak_ptr<db::DatabaseKernel>& database,
                      const ProviderDispatch& d) {
  const std::string& key = d.session_key;
  // A run that ended without an answer leaves its request pending. It is closed first, because
  // record_response looks for the session's pending row without naming a run and could otherwise
  // take the old one.
  if (auto done = tx.run(
          "UPDATE agent_requests SET status='failed' WHERE session_id=?1 AND status='pending' AND run_id NOT IN "
          "(SELECT id FROM execution_runs WHERE status IN ('running','waiting'))",
          key);
      !done) {
    return done;
  }
  auto session = journal_load_session(tx, key);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return std::unexpected(std::string(missing_session_error));
  auto last_seq = journal_last_seq(tx, key);
  if (!last_seq) return std::unexpected(std::move(last_seq.error()));
  // The history was built from events up to `through_seq`. If that is 41 and the journal now ends
  // at 42, the request lacks an event, so it must be built again; a changed epoch means the same.
  if ((*session)->epoch != d.epoch || *last_seq != d.through_seq) {
    return std::unexpected(std::string(history_changed_error));
  }
  auto unpresented = has_unpresented_tool_results(tx, key);
  if (!unpresented) return std::unexpected(std::move(unpresented.error()));
  if (*unpresented) return std::unexpected(std::string(unresolved_tool_execution_error));
  auto preserved = check_exposed_prefix(tx, database, d);
  if (!preserved) return std::unexpected(std::move(preserved.error()));
  if (d.conversation_id) {
    if (auto done = store_budget(tx, d); !done) return done;
  }
  log_line("agent_history", fmt::format("session={} epoch={} prefix_hash={} preserved_history_items={} "
                                        "history_items={} input_tokens={}",
                                        key, d.epoch, d.prefix_hash, preserved->first, d.history.ends().size(),
                                        d.input_tokens));
  // The count and digest cover the full history, not just the preserved part, so the next request
  // in this epoch must keep all of these items.
  return tx.run(
      "INSERT INTO agent_requests(id,session_id,epoch,through_seq,prefix_hash,history_count,history_hash,run_id,status) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'pending')",
      new_prefixed_id("request"), key, d.epoch, d.through_seq, d.prefix_hash,
      static_cast<std::int64_t>(d.history.ends().size()), preserved->second, d.run_id);
}

// Replaces the `skip`th string (in document order) equal to `from` under an
// id member with `to`; false when there is none.
bool replace_id(nlohmann::json& value, const std::string& from, const std::string& to, std::size_t& skip) {
  if (value.is_array()) {
    for (auto& item : value)
      if (replace_id(item, from, to, skip)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  for (auto& [name, member] : value.items()) {
    const bool id_member = name == "id" || name == "call_id" || name == "tool_use_id";
    // `skip` is shared by the whole recursion, so matches are counted across nested items. With
    // `skip` at 1 the first match only lowers it to 0 and the second is replaced, which ends the
    // walk.
    if (id_member && member.is_string() && member.get_ref<const std::string&>() == from) {
      if (skip == 0) {
        member = to;
        return true;
      }
      --skip;
      continue;
    }
    if (replace_id(member, from, to, skip)) return true;
  }
  return false;
}

// Goes through the calls in order. The first use of an id new to the session keeps it; a repeat
// within the response, or an id the session already holds, gets a suffix.
Done distinct_call_ids(db::Transaction& tx, std::string_view key, model::ModelTurnResponse& response) {
  const auto taken = [&](const std::string& id) {
    return tx.query_one("SELECT EXISTS(SELECT 1 FROM agent_calls WHERE session_id=?1 AND call_id=?2)",
                        [](const db::Statement& r) { return r.column_int64(0) != 0; }, key, id);
  };
  std::set<std::string> used;
  std::map<std::string, std::size_t> kept;  // calls that keep an id, per id
  for (model::ModelToolCall& call : response.tool_calls) {
    if (!call.call_id) continue;
    const std::string original = *call.call_id;
    auto in_session = taken(original);
    if (!in_session) return std::unexpected(std::move(in_session.error()));
    // An id held by the session fails the first test and is not counted in `kept`, so its very
    // first occurrence in the native items is the one to rename.
    if (!*in_session && used.insert(original).second) {
      ++kept[original];
      continue;
    }
    std::string fresh;
    // Numbering starts at 2: a second `a` becomes `a-2`, or `a-3` if the session or this response
    // already uses `a-2`.
    for (std::size_t n = 2;; ++n) {
      fresh = fmt::format("{}-{}", original, n);
      auto again = taken(fresh);
      if (!again) return std::unexpected(std::move(again.error()));
      if (!*again && !used.contains(fresh)) break;
    }
    used.insert(fresh);
    call.call_id = fresh;
    if (auto* native = std::get_if<model::NativeContent>(&response.message)) {
      // Skips the occurrences that keep the id. For three calls `a` in a new session, `kept` stays
      // 1: the second call renames the second occurrence to `a-2`, and the third again skips one
      // and finds the remaining `a`, which becomes `a-3`.
      std::size_t skip = kept[original];
      (void)replace_id(native->items, original, fresh, skip);
      // The separate id list follows the same count, so it stays paired with the items.
      std::size_t seen = 0;
      for (auto& id : native->call_ids) {
        if (id != original) continue;
        if (seen++ == kept[original]) {
          id = fresh;
          break;
        }
      }
    }
  }
  return {};
}

// Needs a request that was dispatched and not yet closed; a second answer to the same request
// finds no pending row and is refused.
Done record_response(db::Transaction& tx, std::string_view key, const std::string& run_id,
                     const std::optional<model::ModelTurnResponse>& response) {
  auto pending = tx.query_optional("SELECT id FROM agent_requests WHERE session_id=?1 AND status='pending'",
                                   [](const db::Statement& r) { return r.column_text(0); }, key);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return std::unexpected(std::string(no_dispatched_request_error));
  const std::string& request_id = **pending;
  if (!response) return tx.run("UPDATE agent_requests SET status=?2 WHERE id=?1", request_id, "failed");
  // A provider answers with bytes; a stored reference here would be forged.
  if (auto inline_media = model::require_inline_native_media(response->message); !inline_media) {
    return std::unexpected(std::move(inline_media.error()));
  }
  // The event key is derived from the request id, which ties the stored answer to its request.
  auto appended =
      journal_append_event(tx, key, "response:" + request_id, "provider", journal_encode_content(response->message));
  if (!appended) return std::unexpected(std::move(appended.error()));
  for (const model::ModelToolCall& call : response->tool_calls) {
    if (!call.call_id) return std::unexpected(std::string(call_without_identity_error));
    // `?2` fills both `call_id` and `parent_id`: a call made by the model is its own parent, which
    // is how has_unpresented_tool_results recognises top-level calls.
    if (auto done = tx.run(
            "INSERT INTO agent_calls(session_id,call_id,parent_id,name,run_id,arguments_json) "
            "VALUES(?1,?2,?2,?3,?4,?5)",
            key, *call.call_id, call.name, run_id, journal_json_text(call.arguments));
        !done) {
      return done;
    }
  }
  return tx.run("UPDATE agent_requests SET status=?2 WHERE id=?1", request_id, "completed");
}

}  // namespace

// A missing result counts for nested calls too, while a missing presentation counts only where
// `call_id` equals `parent_id`.
std::expected<bool, std::string> has_unpresented_tool_results(db::Transaction& tx, std::string_view session) {
  return tx.query_one(
      // Two lookups, each answered by an index; the second one named, as the
      // planner would rather walk every call of the session by agent_call_run.
      "SELECT EXISTS(SELECT 1 FROM agent_calls WHERE session_id=?1 AND result_seq IS NULL) OR EXISTS(SELECT 1 FROM "
      "agent_calls INDEXED BY agent_call_unpresented WHERE session_id=?1 AND call_id=parent_id AND "
      "presentation_seq IS NULL)",
      [](const db::Statement& r) { return r.column_int64(0) != 0; }, session);
}

std::expected<void, std::string> journal_dispatch(const db::DbHandle& handle, ProviderDispatch dispatch) {
  // Copied before `dispatch` is moved into the lambda below, which needs the key as well.
  std::string key = dispatch.session_key;
  std::weak_ptr<db::DatabaseKernel> database;
  // Without a kernel handle the weak pointer stays empty and the dispatch still goes ahead.
  if (auto kernel = db::kernel_handle(handle)) database = *kernel;
  return journal_operation(handle, op::dispatch, std::move(key), [d = std::move(dispatch), database](db::Transaction& tx) {
    return dispatch_request(tx, database, d);
  });
}

std::expected<void, std::string> journal_response(const JournalRun& run, model::ModelTurnResponse& response) {
  // Without a database nothing is recorded and `response` keeps the provider's ids.
  if (!run.db) return {};
  const std::string key = journal_session_key(run);
  auto recorded = journal_operation(
      *run.db, op::response, key,
      [key, run_id = run.run_id, response = std::move(response)](
          db::Transaction& tx) -> std::expected<model::ModelTurnResponse, std::string> {
        // The captured response is const inside the lambda, so the renaming works on a copy, which
        // is then returned to the caller.
        std::optional<model::ModelTurnResponse> stored = response;
        if (auto distinct = distinct_call_ids(tx, key, *stored); !distinct) return std::unexpected(distinct.error());
        if (auto done = record_response(tx, key, run_id, stored); !done) return std::unexpected(done.error());
        return std::move(*stored);
      });
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  response = std::move(*recorded);
  return {};
}

// Stores call ids as they were given, without making them distinct. An empty `response` marks the
// pending request failed and appends no event.
std::expected<void, std::string> journal_response(const JournalRun& run,
                                                  std::optional<model::ModelTurnResponse> response) {
  if (!run.db) return {};
  const std::string key = journal_session_key(run);
  return journal_operation(*run.db, op::response, key,
                           [key, run_id = run.run_id, response = std::move(response)](db::Transaction& tx) {
                             return record_response(tx, key, run_id, response);
                           });
}

}  // namespace morvane::journal
