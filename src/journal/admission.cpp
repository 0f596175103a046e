/*
 * Decides which new events enter an agent session's log, within one database transaction.
 * journal_admit runs the request's publish_first hook, then admit_events, which creates the
 * session with its epoch 0 if needed, skips events already stored, appends the others and reports
 * whether compaction is required or tool calls lack a result. Only when no call is open does it go
 * on to the progress budget. journal_before_admission is a separate check that refuses a session
 * with open tool calls. Database errors and refusals alike come back as the error string of the
 * result.
 */
#include "journal/admission.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/operations.hpp"
#include "journal/turn_end.hpp"
#include "journal/worker_seed.hpp"
#include "utils/ids.hpp"

namespace morvane::journal {
namespace {

using Flag = std::expected<bool, std::string>;

// Meant for SELECT EXISTS statements, which yield exactly one row holding 0 or 1, so "not found"
// is a value and not a missing row.
template <class... Args>
Flag exists(db::Transaction& tx, std::string_view sql, const Args&... values) {
  return tx.query_one(sql, [](const db::Statement& r) { return r.column_int64(0) != 0; }, values...);
}

// Runs before the session row is inserted, so that a missing owner is reported by its own message.
// Owners the request leaves out are not checked, except that an execution run needs a process run
// beside it.
std::expected<void, std::string> check_owners(db::Transaction& tx, const AdmissionRequest& request) {
  if (request.process_run_id) {
    auto found = exists(tx, "SELECT EXISTS(SELECT 1 FROM process_runs WHERE id=?1)", *request.process_run_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(fmt::format(fmt::runtime(missing_process_run_error), *request.process_run_id));
  }
  if (request.execution_run_id) {
    if (!request.process_run_id) return std::unexpected(std::string(execution_without_process_error));
    // Existing is not enough: the execution run must hang, through its node run, on the very
    // process run the request names.
    auto found = exists(tx,
                        "SELECT EXISTS(SELECT 1 FROM execution_runs e JOIN process_node_runs n ON "
                        "n.id=e.process_node_run_id WHERE e.id=?1 AND n.run_id=?2)",
                        *request.execution_run_id, *request.process_run_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      return std::unexpected(fmt::format(fmt::runtime(mismatched_execution_run_error), *request.execution_run_id,
                                         *request.process_run_id));
    }
  }
  if (request.conversation_id) {
    auto found = exists(tx, "SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?1)", *request.conversation_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(fmt::format(fmt::runtime(missing_conversation_error), *request.conversation_id));
  }
  return {};
}

std::expected<void, std::string> create_session(db::Transaction& tx, const AdmissionRequest& request) {
  const std::string& key = request.session_key;
  if (auto done = check_owners(tx, request); !done) return done;
  if (auto done = tx.run(
          "INSERT INTO agent_sessions(id,conversation_id,process_run_id,execution_run_id) VALUES(?1,?2,?3,?4)", key,
          request.conversation_id, request.process_run_id, request.execution_run_id);
      !done) {
    return done;
  }
  // Encoded once, so the stored prefix and its hash come from the same bytes.
  const std::string prefix = journal_encode_request(request.prefix);
  if (auto done = tx.run(
          "INSERT INTO agent_epochs(session_id,epoch,prefix_json,config_hash,retained_seq,reason,prefix_hash) "
          "VALUES(?1,0,?2,?3,1,'initial',?4)",
          key, prefix, request.config_hash, journal_event_hash(prefix));
      !done) {
    return done;
  }
  if (request.seed) {
    if (auto done = journal_replay_range(tx, key, *request.seed); !done) return done;
  }
  // Sessions with a "process:" key take no compaction artifacts, even when they name a
  // conversation.
  if (key.starts_with("process:") || !request.conversation_id) return {};
  struct Artifact {
    std::string id;
    std::string content;
  };
  // rowid settles the order of artifacts that share a created_at.
  auto artifacts = tx.query_rows(
      "SELECT id,content_json FROM compaction_artifacts WHERE conversation_id=?1 ORDER BY created_at,rowid",
      [](const db::Statement& r) { return Artifact{r.column_text(0), r.column_text(1)}; }, *request.conversation_id);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  for (Artifact& artifact : *artifacts) {
    // Artifacts enter as user text under the kind "legacy", which admit_events looks for when it
    // decides whether epoch 0 needs compaction.
    model::Content content(model::TextContent{model::ModelMessageRole::User, std::move(artifact.content), {}});
    auto appended = journal_append_event(tx, key, "legacy:artifact:" + artifact.id, "legacy",
                                         journal_encode_content(content));
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  return {};
}

// Content that is neither text nor a tool result counts as holding no media.
std::size_t media_count(const model::Content& content) {
  if (const auto* text = std::get_if<model::TextContent>(&content)) return text->media.size();
  if (const auto* result = std::get_if<model::ToolResultContent>(&content)) return result->result.media.size();
  return 0;
}

// Whether the event is kept, with its final source id.
std::expected<std::optional<std::string>, std::string> admitted_source(db::Transaction& tx, std::string_view key,
                                                                       const AdmissionEvent& event,
                                                                       const std::string& payload) {
  std::string source_id = event.source_id;
  // An environment event is compared with the latest stored one and dropped only if equal: after A
  // and B, another A is kept. It then gets a fresh id, since the one it came with may already be
  // taken and the check below would drop it.
  if (source_id.size() >= 12 && source_id.starts_with("environment:")) {
    auto latest = tx.query_optional(
        "SELECT payload FROM agent_events WHERE session_id=?1 AND kind='environment' ORDER BY seq DESC LIMIT 1",
        [](const db::Statement& r) { return r.column_text(0); }, key);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (*latest && **latest == payload) return std::nullopt;
    source_id = new_prefixed_id("environment");
  }
  // A source id already in the session marks the event as stored, so repeating a request does not
  // append it twice.
  auto taken = exists(tx, "SELECT EXISTS(SELECT 1 FROM agent_events WHERE session_id=?1 AND source_id=?2)", key,
                      source_id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return std::nullopt;
  return source_id;
}

}  // namespace

// A call is open for as long as its result_seq is NULL.
Flag has_unresolved_tool_calls(db::Transaction& tx, std::string_view session) {
  return exists(tx, "SELECT EXISTS(SELECT 1 FROM agent_calls WHERE session_id=?1 AND result_seq IS NULL)", session);
}

std::expected<AdmissionResult, std::string> admit_events(db::Transaction& tx, const AdmissionRequest& request) {
  const std::string& key = request.session_key;
  auto loaded = journal_load_session(tx, key);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const bool created = !*loaded;
  if (created) {
    if (auto done = create_session(tx, request); !done) return std::unexpected(std::move(done.error()));
    // create_session hands back no session, so the row it wrote is loaded here; the code below
    // relies on `loaded` holding a value.
    loaded = journal_load_session(tx, key);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return std::unexpected(std::string(missing_epoch_error));
  }

  auto legacy = exists(tx, "SELECT EXISTS(SELECT 1 FROM agent_legacy_imports WHERE conversation_id=?1)", key);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  // The media limit is lifted only in the call that creates an imported session; later calls for
  // the same session are held to it again.
  const bool skip_media_check = *legacy && created;

  for (const AdmissionEvent& event : request.events) {
    model::Content content = event.content;
    // Works on the copy, so the request keeps its system role while the log gets a user message.
    if (auto* text = std::get_if<model::TextContent>(&content); text && text->role == model::ModelMessageRole::System) {
      text->role = model::ModelMessageRole::User;
    }
    // Compared in the form it would be stored in, so a system-role environment repeats as equal.
    const std::string payload = journal_encode_content(content);
    auto source_id = admitted_source(tx, key, event, payload);
    if (!source_id) return std::unexpected(std::move(source_id.error()));
    // Skipping comes before the media check, so a repeated event cannot fail the request by its
    // media.
    if (!*source_id) continue;
    // The limit holds for each event by itself, not for their sum, and meeting it exactly is
    // allowed: with a limit of 4, four items pass and five are refused. Events earlier in the list
    // have been appended by then.
    if (!skip_media_check && media_count(content) > request.max_media_items) {
      return std::unexpected(std::string(too_many_media_error));
    }
    auto appended = journal_append_event(tx, key, **source_id, event.kind, payload);
    if (!appended) return std::unexpected(std::move(appended.error()));
  }

  // This is the session as loaded before the loop, not read again after the appends.
  AdmissionResult result{std::move(**loaded)};
  // The turn replays and checks the epoch once, after admission.
  if (result.session.epoch == 0) {
    // Only epoch 0 can ask for compaction here. Legacy events below retained_seq do not count, but
    // a recorded import is enough without any.
    auto legacy_event = exists(tx,
                               "SELECT EXISTS(SELECT 1 FROM agent_events WHERE session_id=?1 AND kind='legacy' AND "
                               "seq>=?2)",
                               key, result.session.retained_seq);
    if (!legacy_event) return std::unexpected(std::move(legacy_event.error()));
    result.compaction_required = *legacy || *legacy_event;
  }
  auto unresolved = has_unresolved_tool_calls(tx, key);
  if (!unresolved) return std::unexpected(std::move(unresolved.error()));
  result.unresolved_tool_calls = *unresolved;
  return result;
}

std::expected<bool, std::string> journal_before_admission(const db::DbHandle& handle, std::string session_key) {
  // The lambda needs the key as well, and session_key is moved away in the call below.
  const std::string key = session_key;
  return journal_operation(handle, op::before_admission, std::move(session_key),
                           [key](db::Transaction& tx) -> Flag {
                             // The local name hides the exists helper inside this lambda. On
                             // success the result says whether the session exists; open tool calls
                             // make it an error instead.
                             auto exists = journal_session_exists(tx, key);
                             if (!exists) return exists;
                             auto unresolved = has_unresolved_tool_calls(tx, key);
                             if (!unresolved) return std::unexpected(std::move(unresolved.error()));
                             if (*unresolved) return std::unexpected(std::string(unresolved_tool_execution_error));
                             return exists;
                           });
}

std::expected<AdmissionResult, std::string> journal_admit(const db::DbHandle& handle, AdmissionRequest request) {
  // Copied ahead of the call because the request is moved into the lambda there, and the order in
  // which arguments are evaluated is not fixed.
  std::string key = request.session_key;
  return journal_operation(handle, op::admit, std::move(key),
                           [request = std::move(request)](db::Transaction& tx) -> std::expected<AdmissionResult, std::string> {
                             // Runs first so that rows it writes in this transaction are already
                             // visible to the owner checks in create_session.
                             if (request.publish_first) {
                               if (auto published = request.publish_first(tx); !published)
                                 return std::unexpected(std::move(published.error()));
                             }
                             auto admitted = admit_events(tx, request);
                             // Failure, open tool calls or no judge_progress ends the work here,
                             // and progress_exceeded keeps the value admit_events left in it.
                             if (!admitted || admitted->unresolved_tool_calls || !request.judge_progress) return admitted;
                             auto exceeded = journal_progress_budget(tx, request.session_key, *request.judge_progress);
                             if (!exceeded) return std::unexpected(std::move(exceeded.error()));
                             admitted->progress_exceeded = *exceeded;
                             return admitted;
                           });
}

}  // namespace morvane::journal
