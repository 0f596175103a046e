/*
 * Plays a whole chat turn for tests and hands back the request that was sent, or the first error
 * as text. The session value is the shared state: a configuration change or a compaction replaces
 * it, and whatever is read or assembled afterwards must use the new one. The events, their media
 * count and the request are rebuilt to match before the dispatch is recorded. The first failing
 * step ends the turn, so later steps can rely on the earlier ones having succeeded.
 */
#pragma once

// The journal side of one chat model turn as the turn's context admission
// drives it: admit, open a new epoch when the configuration changed, assemble
// the epoch's request, compact when it reaches 80 % of the input (or holds
// too many media), dispatch, send to the provider and record the answer.

#include <algorithm>
#include <expected>
#include <string>

#include "journal/journal.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "model/service/model_service.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::orchestrator::testing {

// The run must carry a database, settings and a model service, because all three are dereferenced
// without a check.
inline std::expected<model::ModelTurnRequest, std::string> drive_chat_turn(const journal::JournalRun& run,
                                                                           const std::string& message_id,
                                                                           const std::string& text) {
  using namespace journal;
  const db::DbHandle& db = *run.db;
  const std::string key = journal_session_key(run);
  // A run without a token gets a fresh one that nothing here cancels.
  const async::CancellationToken cancel = run.cancellation ? *run.cancellation : async::CancellationToken();
  model::ModelTurnRequest prefix;
  prefix.instructions = "Be brief.";
  // The hash covers the prefix, so the prefix must be complete by now. The same hash goes into the
  // admission and is compared with the session's own below.
  auto hash = journal_configuration_hash(run, prefix);
  if (!hash) return std::unexpected(hash.error());

  AdmissionRequest admission;
  admission.session_key = key;
  admission.prefix = prefix;
  admission.config_hash = *hash;
  admission.conversation_id = journal_session_id(run);
  admission.max_media_items = 8;
  admission.events.push_back({message_id, "user", model::TextContent{model::ModelMessageRole::User, text, {}}});
  // The id is derived from the message: "msg-1" gives "environment:msg-1", so the two events of
  // one message keep different ids.
  admission.events.push_back({"environment:" + message_id, "environment",
                              model::TextContent{model::ModelMessageRole::User, R"({"type":"environment"})", {}}});
  auto admitted = journal_admit(db, admission);
  if (!admitted) return std::unexpected(admitted.error());
  JournalSession session = admitted->session;
  bool new_configuration = false;
  if (session.config_hash != *hash) {
    // The old epoch's events are read with the old session's retained_seq, since the transition
    // takes them as input and then replaces the session.
    auto old = journal_prepared_events(db, key, session.retained_seq);
    if (!old) return std::unexpected(old.error());
    auto next = journal_configuration_transition(db, key, session,
                                                 std::vector<ReplayedEvent>(old->events.begin(), old->events.end()),
                                                 old->last_seq, prefix, *hash);
    if (!next) return std::unexpected(next.error());
    session = std::move(*next);
    new_configuration = true;
  }
  // This read has to follow the transition, because the session it takes retained_seq from may be
  // a new one.
  auto prepared = journal_prepared_events(db, key, session.retained_seq, new_configuration);
  if (!prepared) return std::unexpected(prepared.error());
  model::ModelTurnRequest request = assemble_epoch_request(session, prepared->events);

  auto budget = model::resolve_endpoint_model_budget(*run.settings);
  if (!budget) return std::unexpected(budget.error());
  auto media_limit = model::check_max_media_items(*run.settings);
  if (!media_limit) return std::unexpected(media_limit.error());
  model::ModelRunContext counting{*run.settings, *run.model_service, cancel};
  auto count = model::count_turn_input_tokens(counting, request, false);
  if (!count) return std::unexpected(count.error());
  // The counted value wins and the estimate fills in when there is none: no count and an estimate
  // of 900 give 900.
  const std::uint64_t tokens = count->counted.value_or(count->estimated);
  std::uint64_t media = 0;
  for (const auto& event : prepared->events) media += event.media_count;
  // The count kept with the events is theirs.
  if (prepared->media_count != media) return std::unexpected("kept media count " + std::to_string(prepared->media_count));
  if (auto reason = compaction_start_reason(*budget, tokens, media, *media_limit)) {
    log_compaction_start(key, session.epoch, *reason, tokens, prepared->events.size());
    auto next = journal_compaction(run, db, key, session, prepared->events, prepared->last_seq, *hash,
                                   std::string(*reason));
    if (!next) return std::unexpected(next.error());
    session = std::move(*next);
    // The events must follow the new session's retained_seq before the request is rebuilt. The sum
    // below checks that the kept media count went along with them.
    prepared->retain_from(session.retained_seq);
    std::uint64_t retained = 0;
    for (const auto& event : prepared->events) retained += event.media_count;
    if (prepared->media_count != retained)
      return std::unexpected("retained media count " + std::to_string(prepared->media_count));
    // Without this the provider would still get the request assembled before the compaction.
    request = assemble_epoch_request(session, prepared->events);
  }

  ProviderDispatch dispatch;
  dispatch.session_key = key;
  dispatch.run_id = run.run_id;
  dispatch.conversation_id = journal_session_id(run);
  dispatch.epoch = session.epoch;
  dispatch.through_seq = prepared->last_seq;
  dispatch.prefix_hash = "prefix";
  std::vector<nlohmann::json> history;
  // The history lists sequence numbers only, not event contents: events 4 and 5 add the numbers 4
  // and 5.
  for (const auto& event : prepared->events) history.push_back(event.seq);
  dispatch.history = journal::journal_history_text(history);
  dispatch.budget = *budget;
  dispatch.input_tokens = tokens;
  dispatch.estimated_tokens = count->estimated;
  // The dispatch is recorded before the provider is called, so if recording fails nothing is sent.
  if (auto done = journal_dispatch(db, dispatch); !done) return std::unexpected(done.error());
  auto answer = model::complete_model_turn(*run.model_service, *run.settings, request, cancel, std::nullopt);
  if (!answer) {
    (void)journal_response(run, std::nullopt);
    return std::unexpected(answer.error());
  }
  // The answer is moved into the journal. The caller gets the request instead, so a test can check
  // what was sent.
  if (auto done = journal_response(run, std::move(*answer)); !done) return std::unexpected(done.error());
  return request;
}

}  // namespace morvane::orchestrator::testing
