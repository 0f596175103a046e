/*
 * Decides inside the caller's transaction whether a message becomes a run or a queued steer, and
 * writes the rows for it. `dispatch_sent_message` and `start_follow_up_run` look at the latest run
 * and the steer queue first, while `start_message_run` skips both. Runs are then made in one of
 * two ways: `insert_user_message_run` stores the message itself as the root, and
 * `insert_steer_message_run` turns queued steers into the run's messages. Nothing is undone here
 * on an error, so rows already written stay in `tx` for its owner to roll back.
 */
#include "chat/run_dispatch.hpp"

#include "chat/conversation_lifecycle.hpp"
#include "chat/steering_queue.hpp"
#include "db/connection.hpp"
#include "db/sqlite_error.hpp"
#include "records/run_session_state.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {
namespace {

using storage_steps::first_row;
using storage_steps::run;

// Reduces a write's result to success or error. The number is dropped unchecked, so a statement
// that reports zero still counts as done.
std::expected<void, std::string> done(std::expected<std::int64_t, std::string> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// True when the latest run is "running" or "waiting".
std::expected<bool, std::string> has_active_run(db::Transaction& tx, std::string_view conversation_id) {
  // Only the newest run counts: an older one that is still "running" does not make the
  // conversation active. `rowid` settles equal start times in favour of the later insert.
  auto row = first_row(tx,
                       "SELECT status FROM execution_runs WHERE conversation_id = ?1 "
                       "ORDER BY started_at DESC, rowid DESC LIMIT 1",
                       conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  const std::string status = (*row)->column_text(0);
  return status == "running" || status == "waiting";
}

// The row is "running" from the moment it is inserted, so a later `has_active_run` in the same
// transaction already sees it. The session state is a default one carrying just the endpoint
// snapshot, and the configuration is written as the JSON that `read_stored_run_config` reads back.
std::expected<void, std::string> insert_execution_run(db::Transaction& tx, std::string_view run_id,
                                                      std::string_view conversation_id,
                                                      std::string_view root_message_id, std::string_view started_at,
                                                      const NormalizedRunConfig& config,
                                                      const model::ModelEndpointSnapshot& endpoint) {
  records::RunSessionState state;
  state.model_endpoint_snapshot = endpoint;
  return done(run(tx,
                  "INSERT INTO execution_runs (id, conversation_id, root_message_id, top_agent, status, started_at, "
                  "finished_at, summary, state_json, run_config_json) VALUES (?1, ?2, ?3, ?4, 'running', ?5, NULL, "
                  "?6, ?7, ?8)",
                  run_id, conversation_id, root_message_id, kTopAgent, started_at, kPlanningSummary,
                  records::serialize_run_session_state(state), json::to_json_text(config)));
}

// A conversation still titled "New Conversation" is named after its first message.
std::expected<void, std::string> apply_title_rule(db::Transaction& tx, std::string_view conversation_id,
                                                  std::string_view content) {
  auto row = first_row(tx, "SELECT title FROM conversations WHERE id = ?1", conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing row or a title that differs from the default ends the rule without a write, so a
  // name given earlier is kept.
  if (!*row || (*row)->column_text(0) != kDefaultConversationTitle) return {};
  (*row)->reset();
  // The title query has been reset before this point, so its statement is no longer open on the
  // row being updated.
  return done(
      run(tx, "UPDATE conversations SET title = ?1 WHERE id = ?2", compact_text(content, kAutoTitleLimit), conversation_id));
}

// The message id comes from the caller and doubles as the run's root message id, which is why only
// the run id is made here. The message is inserted before the run that refers to it.
std::expected<ChatRunStart, std::string> insert_user_message_run(db::Transaction& tx, const UserMessageRun& m,
                                                                 const IdMaker& make_id) {
  if (auto open = find_open_conversation(tx, m.conversation_id); !open) return std::unexpected(std::move(open.error()));
  std::string run_id = make_id(kRunIdPrefix);
  NewChatMessage message{"user", m.content, m.created_at, m.attachments, m.message_id, std::nullopt};
  if (auto inserted = insert_chat_message(tx, m.conversation_id, {message}, make_id); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  if (auto inserted = insert_execution_run(tx, run_id, m.conversation_id, m.message_id, m.created_at, m.config,
                                           m.endpoint);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  auto touched =
      run(tx, "UPDATE conversations SET updated_at = ?1 WHERE id = ?2", m.created_at, m.conversation_id);
  if (!touched) return std::unexpected(std::move(touched.error()));
  if (auto titled = apply_title_rule(tx, m.conversation_id, m.content); !titled) {
    return std::unexpected(std::move(titled.error()));
  }
  return ChatRunStart{m.conversation_id, std::move(run_id), m.config};
}

// Works the other way round from `insert_user_message_run`: the run row is written first, because
// injecting the steers needs its id. The root message id is therefore chosen before that message
// exists.
std::expected<ChatRunStart, std::string> insert_steer_message_run(db::Transaction& tx,
                                                                  std::string_view conversation_id,
                                                                  const NormalizedRunConfig& config,
                                                                  const model::ModelEndpointSnapshot& endpoint,
                                                                  std::string_view now, const IdMaker& make_id) {
  if (auto open = find_open_conversation(tx, conversation_id); !open) return std::unexpected(std::move(open.error()));
  auto queued = list_queued_steers(tx, conversation_id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // An empty queue is an error here, and the check must stay ahead of `front()`, which is
  // undefined on an empty vector.
  if (queued->empty()) return std::unexpected(std::string(db::kNoRowsMessage));
  const std::string first_content = queued->front().content;
  std::string root_message_id = make_id("msg");
  std::string run_id = make_id(kRunIdPrefix);
  if (auto inserted = insert_execution_run(tx, run_id, conversation_id, root_message_id, now, config, endpoint);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  // The first steer's message is the run's root message.
  std::optional<std::string> root = root_message_id;
  // The first id asked for is the one already stored as the run's root, whatever the prefix;
  // `std::exchange` empties `root`, so later calls go to `make_id`. With three steers, the first
  // gets `root_message_id` and the other two get new ids. This relies on the first request being
  // for the first steer's message.
  const IdMaker message_ids = [&root, &make_id](std::string_view prefix) {
    if (root) return std::exchange(root, std::nullopt).value();
    return make_id(prefix);
  };
  auto injected = inject_queued_steers(tx, conversation_id, run_id, now, message_ids);
  if (!injected) return std::unexpected(std::move(injected.error()));
  if (auto titled = apply_title_rule(tx, conversation_id, first_content); !titled) {
    return std::unexpected(std::move(titled.error()));
  }
  return ChatRunStart{std::string(conversation_id), std::move(run_id), config};
}

}  // namespace

// With an active run the message is queued. With no active run and an empty queue it starts a run
// of its own. With no active run but steers left over, it is queued with them and a run is started
// from the queue, so the older steers are not passed over; `message_id` goes unused on that path.
std::expected<SendDispatchOutcome, std::string> dispatch_sent_message(db::Transaction& tx,
                                                                      const UserMessageRun& m,
                                                                      const IdMaker& make_id) {
  if (auto open = find_open_conversation(tx, m.conversation_id); !open) return std::unexpected(std::move(open.error()));
  auto active = has_active_run(tx, m.conversation_id);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) {
    // Refused before anything is written, since the queued steer is given only the text and the
    // time.
    if (!m.attachments.empty()) return std::unexpected(std::string(kAttachmentsWhileActive));
    auto queued = insert_queued_steer(tx, m.conversation_id, m.content, m.created_at, make_id);
    if (!queued) return std::unexpected(std::move(queued.error()));
    return DispatchQueued{};
  }
  auto waiting = list_queued_steers(tx, m.conversation_id);
  if (!waiting) return std::unexpected(std::move(waiting.error()));
  if (waiting->empty()) {
    auto started = insert_user_message_run(tx, m, make_id);
    if (!started) return std::unexpected(std::move(started.error()));
    return std::move(*started);
  }
  if (!m.attachments.empty()) return std::unexpected(std::string(kAttachmentsWhileQueued));
  if (auto queued = insert_queued_steer(tx, m.conversation_id, m.content, m.created_at, make_id); !queued) {
    return std::unexpected(std::move(queued.error()));
  }
  auto started = insert_steer_message_run(tx, m.conversation_id, m.config, m.endpoint, m.created_at, make_id);
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(*started);
}

// Attachments are dropped on a copy, whatever the caller supplied, because the message comes in as
// const.
std::expected<ChatRunStart, std::string> start_message_run(db::Transaction& tx, const UserMessageRun& message,
                                                           const IdMaker& make_id) {
  UserMessageRun without_attachments = message;
  without_attachments.attachments.clear();
  return insert_user_message_run(tx, without_attachments, make_id);
}

// The open check comes first, so a missing conversation is reported as an error and not as
// "nothing due".
std::expected<bool, std::string> follow_up_due(db::Transaction& tx, std::string_view conversation_id) {
  if (auto open = find_open_conversation(tx, conversation_id); !open) return std::unexpected(std::move(open.error()));
  auto active = has_active_run(tx, conversation_id);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) return false;
  return has_queued_steers(tx, conversation_id);
}

std::expected<std::optional<ChatRunStart>, std::string> start_follow_up_run(
    db::Transaction& tx, std::string_view conversation_id, const NormalizedRunConfig& config,
    const model::ModelEndpointSnapshot& endpoint, const IdMaker& make_id) {
  auto due = follow_up_due(tx, conversation_id);
  if (!due) return std::unexpected(std::move(due.error()));
  if (!*due) return std::nullopt;
  auto queued = list_queued_steers(tx, conversation_id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // Ends quietly on an empty list, where `insert_steer_message_run` would answer with the no-rows
  // error.
  if (queued->empty()) return std::nullopt;
  // Taken once a run is certain to be tried; the same time goes to the run row and to the injected
  // messages.
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  auto started = insert_steer_message_run(tx, conversation_id, config, endpoint, *now, make_id);
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(*started);
}

// The comparison is done in SQL and comes back as 1 or 0. A "waiting" run gives false, although
// `has_active_run` counts it as active.
std::expected<bool, std::string> run_may_start(db::Transaction& tx, std::string_view run_id) {
  auto row = first_row(tx, "SELECT status = 'running' FROM execution_runs WHERE id = ?1", run_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string(db::kNoRowsMessage));
  return (*row)->column_int64(0) != 0;
}

}  // namespace morvane::chat
