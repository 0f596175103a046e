/*
 * Turns a run's current situation into a recorded, budget-checked model request. Control passes
 * once through the reads, the event gathering, the settings checks and the journal admission, then
 * enters a loop that builds the request from the journal's events, counts it, compacts at most
 * once, checks the budget and records the dispatch. Two values carry the progress: the journal
 * session, which a transition, compaction or reopening replaces, and the prepared events that go
 * with it. A failure ends the turn with a text, except for one dispatch error that can lead to a
 * second pass.
 */
#include "orchestrator/turn/turn_admission.hpp"

#include <fmt/format.h>

#include "journal/admission.hpp"
#include "journal/compaction.hpp"
#include "journal/dispatch.hpp"
#include "journal/epoch_provider_request.hpp"
#include "journal/epoch_request.hpp"
#include "journal/epoch_transition.hpp"
#include "journal/provider_history.hpp"
#include "journal/result_presentation.hpp"
#include "journal/turn_end.hpp"
#include "orchestrator/turn/admission_events.hpp"
#include "orchestrator/turn/held_turn_reads.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "model/service/counted_turn.hpp"
#include "model/service/model_service.hpp"
#include "model/service/provider_request.hpp"
#include "utils/log.hpp"

namespace morvane::orchestrator::turn {
namespace {

// The snapshot is dereferenced unchecked, so callers must know that the run has one; the test in
// counted_turn and the one in step 4 see to that.
std::expected<model::CountedTurn, std::string> count_turn(const OrchestratorRun& run,
                                                          model::PreparedProviderRequest prepared) {
  model::ModelRunContext context;
  context.settings = *run.settings_snapshot;
  context.model_service = run.model_runtime.service;
  context.cancel = run.cancellation;
  return model::count_prepared_turn(context, std::move(prepared), false);
}

// The provider body is built once for the count, the record and the send.
std::expected<model::CountedTurn, std::string> counted_turn(const OrchestratorRun& run, const db::DbHandle& db,
                                                            std::string_view session,
                                                            const journal::JournalSession& state,
                                                            std::span<const journal::ReplayedEvent> events) {
  if (!run.settings_snapshot) return std::unexpected(std::string(journal::model_settings_unavailable_error));
  auto prepared = journal::journal_epoch_provider_request(db, session, *run.settings_snapshot, state, events);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return count_turn(run, std::move(*prepared));
}

// A present count wins over the estimate even when it is 0, since value_or looks at presence:
// counted 900 with estimated 1000 gives 900, and without a count the result is 1000.
std::uint64_t input_tokens_of(const model::InputTokenCount& count) { return count.counted.value_or(count.estimated); }

}  // namespace

std::expected<AdmittedTurn, std::string> admit_turn_context(OrchestratorRun& run, std::string_view mode_text,
                                                            model::ModelTurnRequest request) {
  // 1. Epoch probe, with what else the turn reads before its admission.
  auto reads = take_turn_reads(run);
  if (!reads) return std::unexpected(std::move(reads.error()));
  // Two layers can fail: taking the reads as a whole, and the session probe inside them. Other
  // parts of the reads keep their errors until the step that needs them.
  if (!(*reads)->session) return std::unexpected((*reads)->session.error());
  // 2. Events.
  auto events = gather_admission_events(run, mode_text, **reads);
  if (!events) return std::unexpected(std::move(events.error()));
  journal::JournalRun journal = journal_run_of(run);
  const std::string session = journal::journal_session_key(journal);
  // 3. Storage.
  if (!run.journal_db) return std::unexpected(std::string(durable_history_required));
  const db::DbHandle& db = *run.journal_db;
  // 4. Budget.
  if (!run.settings_snapshot) return std::unexpected(std::string(journal::model_settings_unavailable_error));
  // Budget and media limit are worked out ahead of journal_admit, so settings that cannot provide
  // them end the turn before an admission is attempted.
  auto budget = model::resolve_endpoint_model_budget(*run.settings_snapshot);
  if (!budget) return std::unexpected(std::move(budget.error()));
  auto media_limit = model::check_max_media_items(*run.settings_snapshot);
  if (!media_limit) return std::unexpected(std::move(media_limit.error()));
  // 5. Before admission.
  const auto& exists = (*reads)->before_admission;
  if (!exists) return std::unexpected(exists.error());
  // The finished calls' results are published in the admission's write.
  std::function<std::expected<void, std::string>(db::Transaction&)> publish_first;
  // When this is false the pending results are not looked at, so a failure to read them does not
  // end the turn either.
  if (*exists) {
    auto& pending = (*reads)->pending;
    if (!pending) return std::unexpected(pending.error());
    auto publication = journal::journal_results_prepare(journal, *events, std::move(*pending));
    if (!publication) return std::unexpected(std::move(publication.error()));
    if (*publication) {
      // The function owns the publication by move, because it is called from the admission, when
      // this block's variables are gone.
      publish_first = [p = std::move(**publication)](db::Transaction& tx) { return journal::journal_publish_results(tx, p); };
    }
  }
  // 6. Pinned request and configuration hash.
  request.messages.clear();
  // The messages were emptied first, so both this hash and the prefix admitted below are taken
  // from the request without its transcript.
  auto config_hash = journal::journal_configuration_hash(journal, request);
  if (!config_hash) return std::unexpected(std::move(config_hash.error()));
  // 7. Admit.
  journal::AdmissionRequest admission;
  admission.session_key = session;
  admission.prefix = request;
  admission.config_hash = *config_hash;
  admission.events = std::move(*events);
  admission.process_run_id = run.process_run_id;
  admission.execution_run_id = run.process_execution_id;
  if (!run.process_run_id) admission.conversation_id = run.conversation_id;
  if (run.worker_scope) admission.seed = *run.worker_scope;
  admission.max_media_items = *media_limit;
  // 8. Progress budget, judged in the admission's transaction.
  admission.judge_progress = journal::journal_tool_effects(journal);
  admission.publish_first = std::move(publish_first);
  auto admitted = journal::journal_admit(db, std::move(admission));
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // An admission call that succeeded can still carry a refusal, so both flags are tested before
  // the session is taken out of the result.
  if (admitted->unresolved_tool_calls) return std::unexpected(std::string(journal::unresolved_tool_execution_error));
  if (admitted->progress_exceeded) return std::unexpected(std::string(journal::progress_exceeded_error));
  journal::JournalSession state = std::move(admitted->session);
  // 9. Prepared events.
  auto prepared = journal::journal_prepared_events(db, session, state.retained_seq);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // 10. Configuration transition.
  if (state.config_hash != *config_hash) {
    auto moved = journal::journal_configuration_transition(
        db, session, state, std::vector<journal::ReplayedEvent>(prepared->events.begin(), prepared->events.end()),
        prepared->last_seq, request, *config_hash);
    if (!moved) return std::unexpected(std::move(moved.error()));
    state = std::move(*moved);
    // The transition returns a new session whose retained_seq need not be the old one, so the
    // events read above are replaced by a read from the new start.
    prepared = journal::journal_prepared_events(db, session, state.retained_seq, true);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
  }
  // 11-19, once more in a reopened epoch when the journal can no longer
  // rebuild what the epoch's earlier requests exposed: a conversation is
  // never refused for good over a shape it cannot meet.
  bool compacted_once = false;
  // At most two passes: reopened is false in the first and true in the second, where either
  // outcome of the dispatch returns. compacted_once lives outside the loop, so a compaction in the
  // first pass rules out another in the second.
  for (bool reopened = false;; reopened = true) {
    // 11-12. Materialize and measure.
    auto counted = counted_turn(run, db, session, state, prepared->events);
    if (!counted) return std::unexpected(std::move(counted.error()));
    // This number serves the compaction decision and its log entry; the budget check takes its own
    // below, because a compaction replaces counted.
    const std::uint64_t tokens = input_tokens_of(counted->count);
    // 13-14. Compaction.
    if (auto reason = compacted_once ? std::nullopt
                                     : journal::compaction_start_reason(*budget, tokens, prepared->media_count,
                                                                        *media_limit)) {
      journal::log_compaction_start(session, state.epoch, *reason, tokens, prepared->events.size());
      model::PreparedProviderRequest measured;
      auto compacted = journal::journal_compaction(journal, db, session, state, prepared->events,
                                                   prepared->last_seq, *config_hash, std::string(*reason), &measured);
      if (!compacted) return std::unexpected(std::move(compacted.error()));
      compacted_once = true;
      state = std::move(*compacted);
      // The events are cut to match the compacted session, since a second pass would build its
      // request from both together; state therefore has to be replaced first.
      prepared->retain_from(state.retained_seq);
      // 15-16. Provider request, measured again: the one the compaction built
      // for the new epoch.
      counted = count_turn(run, std::move(measured));
      if (!counted) return std::unexpected(std::move(counted.error()));
    }
    // 17. Budget.
    const std::uint64_t sent_tokens = input_tokens_of(counted->count);
    // Judged on the final count, so a compaction that did not shrink the request enough ends the
    // turn here, before the dispatch is recorded.
    if (auto fits = model::check_request_fits_budget(*budget, sent_tokens); !fits)
      return std::unexpected(std::move(fits.error()));
    // 18. Provider history.
    auto history = journal::journal_provider_history(counted->prepared);
    if (!history) return std::unexpected(std::move(history.error()));
    // 19. Dispatch.
    journal::ProviderDispatch dispatch;
    dispatch.session_key = session;
    dispatch.run_id = run.run_id;
    if (run.mode != RunMode::ProcessNode) dispatch.conversation_id = run.conversation_id;
    dispatch.epoch = state.epoch;
    dispatch.through_seq = prepared->last_seq;
    dispatch.prefix_hash = std::move(history->prefix_hash);
    dispatch.history = std::move(history->history);
    dispatch.budget = *budget;
    dispatch.input_tokens = sent_tokens;
    dispatch.estimated_tokens = counted->count.estimated;
    dispatch.counted_tokens = counted->count.counted;
    auto sent = journal::journal_dispatch(db, std::move(dispatch));
    if (sent) return AdmittedTurn{std::move(*counted), std::move(state.prefix.deferred_tools)};
    // Only the exposed-prefix refusal, recognised by its text, earns another pass. A different
    // error, or the same one after a reopening, is returned.
    if (reopened || sent.error() != journal::exposed_prefix_error) return std::unexpected(std::move(sent.error()));
    log_line("agent_history", fmt::format("session={} epoch={} reopened: the epoch's exposed prefix cannot be rebuilt",
                                          session, state.epoch));
    auto next = journal::journal_reopen_epoch(db, session, state.epoch, prepared->last_seq);
    if (!next) return std::unexpected(std::move(next.error()));
    // The next pass takes both the request it builds and the epoch it dispatches under from this
    // session, so the old one must not survive the reopening.
    state = std::move(*next);
  }
}


}  // namespace morvane::orchestrator::turn
