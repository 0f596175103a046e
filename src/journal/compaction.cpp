/*
 * Moves a session to a new epoch in which a model-written checkpoint stands for the older events
 * and a recent tail is kept. Control runs from a snapshot through the choice of split, the
 * checkpoint's size and the model call to measuring the next request and committing. The split
 * feeds all later steps: events before it become the material to condense, and those from it on go
 * into the recent text and the new request. The snapshot must precede the model call, because the
 * commit uses its fingerprint to detect changes made meanwhile.
 */
#include "journal/compaction.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "journal/codecs.hpp"
#include "journal/epoch_provider_request.hpp"
#include "journal/epoch_request.hpp"
#include "journal/event_text.hpp"
#include "journal/result_presentation.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "model/service/history_tail_estimate.hpp"
#include "model/service/counted_turn.hpp"
#include "model/service/input_tokens.hpp"
#include "model/service/model_service.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/log.hpp"

namespace morvane::journal {
namespace {

// Upper bound in tokens for the recent results shown to the condenser; a long history can lower it
// further.
constexpr std::uint64_t recent_context_limit = 6000;
// Room kept for the fixed texts of the compaction prompt.
constexpr std::uint64_t prompt_overhead_tokens = 852;
// Added to the estimate of a pinned request's text. The request length limit and the compaction
// itself must charge the same amount, or a request accepted by one could fail in the other.
constexpr std::uint64_t pinned_request_overhead = 128;

// Subtraction that stops at zero, since unsigned values would wrap: minus(5, 8) is 0, not a huge
// number.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool cancelled(const JournalRun& run) { return run.cancellation && run.cancellation->is_cancelled(); }

// The tail may begin only at one of these kinds, so it never opens with, say, a tool_outcome event
// cut off from what led to it.
bool split_kind(std::string_view kind) { return kind == "provider" || kind == "user"; }

// The split index: events before it are compacted, the rest retained. The
// newest candidates are tried first; the scan stops at the first failure
// after a pass, so the retained tail stays the shortest safe choice. Where the
// provider body allows, each event is measured once as the tail grows instead
// of the whole request being written for every candidate, from the item
// texts the turn's request kept where there are some.
std::expected<std::size_t, std::string> choose_split(const db::DbHandle& handle, const std::string& session_key,
                                                     const settings::SettingsSnapshot& settings,
                                                     const JournalSession& session,
                                                     std::span<const ReplayedEvent> events,
                                                     const CompactionBudget& quantities, std::uint64_t media_limit) {
  using Piece = model::HistoryTailEstimate::Piece;
  const std::size_t n = events.size();
  if (n == 0) return std::unexpected(std::string(irreducible_context_error));
  // The old checkpoint is left out because a new one will replace it; room for the new one is
  // reserved through checkpoint_allowance.
  JournalSession bare = session;
  bare.checkpoint.reset();
  auto by_event = model::HistoryTailEstimate::measure(settings, assemble_epoch_request(bare, {}));
  if (!by_event) return std::unexpected(std::move(by_event.error()));
  std::vector<std::optional<Piece>> kept_pieces;
  bool kept = false;
  // An empty estimate means the request cannot be measured piece by piece, and whole requests are
  // estimated instead.
  if (*by_event) {
    kept_pieces.resize(n);
    kept = journal_visit_kept_pieces(handle, session_key, events,
                                     [&](std::size_t i, const model::OpenAiInputPiece* written) {
                                       if (written) kept_pieces[i] = model::HistoryTailEstimate::piece_of(*written);
                                     });
  }
  // Once kept pieces are in use, an event without one yields nothing here, which makes the
  // estimate below fall back to whole requests.
  const auto piece_at = [&](std::size_t i) {
    return kept ? kept_pieces[i] : model::HistoryTailEstimate::piece_of(events[i].content);
  };
  // Events from `measured` on are in the estimate by event.
  std::size_t measured = n;
  // Must be called with falling indexes, because pieces are only added at the front. With n = 10,
  // a call for 10 adds nothing and a following call for 7 adds events 9, 8 and 7. One missing
  // piece drops the running estimate for this and all later candidates.
  const auto estimate_from = [&](std::size_t i) -> std::expected<std::uint64_t, std::string> {
    for (; *by_event && measured > i; --measured) {
      if (const auto piece = piece_at(measured - 1)) {
        (*by_event)->add_front(*piece);
      } else {
        by_event->reset();
      }
    }
    if (*by_event) return (*by_event)->tokens();
    return model::estimate_turn_input_tokens(settings, assemble_epoch_request(bare, events.subspan(i)));
  };
  std::optional<std::size_t> split;
  std::uint64_t tail_media = 0;
  // Visits n down to 1: for three events the candidates are 3, 2 and 1. Candidate n keeps no
  // events, and 0 is left out because it would compact nothing.
  for (std::size_t i = n + 1; i-- > 1;) {
    if (i < n) {
      // Counted before the kind check, since an event that cannot start the tail is still part of
      // it.
      tail_media += events[i].media_count;
      if (!split_kind(events[i].kind)) continue;
    }
    bool passes = i == n || tail_media <= media_limit;
    if (passes) {
      auto estimate = estimate_from(i);
      if (!estimate) return std::unexpected(std::move(estimate.error()));
      // The first comparison keeps the subtraction from wrapping. With a ceiling of 1000 and an
      // allowance of 200, an estimate of 800 passes and 801 does not.
      passes = *estimate <= quantities.target_ceiling &&
               quantities.target_ceiling - *estimate >= quantities.checkpoint_allowance;
    }
    // Each pass moves the split further back, so the tail grows until the first failure. Failures
    // before any pass do not end the scan.
    if (passes) {
      split = i;
    } else if (split) {
      break;
    }
  }
  if (!split) return std::unexpected(std::string(irreducible_context_error));
  return *split;
}

}  // namespace

// Counts three bytes as one token. A checkpoint budget of 1000 leaves 1000 - 129 = 871 tokens, or
// 2613 bytes; a budget of 129 or less gives 0.
std::uint64_t max_request_text_bytes(const model::ModelBudget& budget) {
  // At least one token of checkpoint must remain beside the pinned request.
  return minus(compaction_budget(budget).checkpoint_budget, pinned_request_overhead + 1) * 3;
}

std::expected<JournalSession, std::string> journal_compaction(const JournalRun& run, const db::DbHandle& handle,
                                                              const std::string& session_key,
                                                              const JournalSession& session,
                                                              std::span<const ReplayedEvent> events,
                                                              std::int64_t through_seq, const std::string& config_hash,
                                                              const std::string& reason,
                                                              model::PreparedProviderRequest* measured_request) {
  const std::optional<std::string> conversation = journal_session_id(run);
  auto snapshot = journal_compaction_snapshot(handle, session_key, conversation);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!run.settings) return std::unexpected(std::string(missing_settings_error));
  // A copy, so the budget, the split and the final measurement all work from the same settings.
  const settings::SettingsSnapshot settings = *run.settings;
  auto budget = model::resolve_endpoint_model_budget(settings);
  if (!budget) return std::unexpected(std::move(budget.error()));
  auto media_limit = model::check_max_media_items(settings);
  if (!media_limit) return std::unexpected(std::move(media_limit.error()));
  const CompactionBudget quantities = compaction_budget(*budget);

  auto split = choose_split(handle, session_key, settings, session, events, quantities, *media_limit);
  if (!split) return std::unexpected(std::move(split.error()));
  const std::size_t s = *split;
  const std::size_t n = events.size();

  // The newest request is pinned only when its event falls before the split; otherwise the tail
  // already carries it. With the first retained event at 20, a request at 12 is pinned and one at
  // 25 is not. Testing s == n first avoids reading past the last event.
  const bool pinned =
      snapshot->request_text && (s == n || snapshot->request_seq < events[s].seq);
  const std::uint64_t request_cost =
      pinned ? estimated_text_tokens(*snapshot->request_text) + pinned_request_overhead : 0;
  // The checkpoint shares its budget with the pinned request and cannot exceed the model's output
  // limit. A budget of 4000 and a request of 500 + 128 leave 3372, cut to 3000 if that is the
  // output limit.
  const std::uint64_t target = std::min(minus(quantities.checkpoint_budget, request_cost), budget->output_tokens);
  if (target == 0) return std::unexpected(std::string(no_checkpoint_capacity_error));

  std::string material;
  // The new checkpoint replaces the old one, so anything only the old one holds must be part of
  // the material to survive.
  if (session.checkpoint) material = "Previous checkpoint (historical text):\n" + *session.checkpoint + "\n\n";
  auto older = render_events_text(events.first(s));
  if (!older) return std::unexpected(std::move(older.error()));
  material.append("Older journal events:\n").append(*older);
  const std::string head = condensation_relevance_head(snapshot->request_text.value_or(""), run.active_task);
  // Recent results get whatever input room is left. With 20000 available, a head of 500 and
  // material of 15000, that is 20000 - 16352 = 3648; when nothing is left the limit is 0.
  const std::uint64_t recent_limit =
      std::min(recent_context_limit, minus(quantities.available, estimated_text_tokens(head) +
                                                                     estimated_text_tokens(material) +
                                                                     prompt_overhead_tokens));
  auto recent = journal_export_results(events.subspan(s), recent_limit);
  if (!recent) return std::unexpected(std::move(recent.error()));

  if (!run.condenser) return std::unexpected(std::string(compaction_without_model_error));
  // The counter is a running total, so the calls of this compaction are the difference taken
  // afterwards.
  const std::uint64_t calls_before = run.condenser->model_calls();
  auto checkpoint = run.condenser->compact_material(material, {}, head + *recent, target);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  // Compared with the memory budget, not the target asked for, so a checkpoint somewhat over
  // target can still go on to the full measurement.
  if (estimated_text_tokens(*checkpoint) > budget->memory_tokens) {
    return std::unexpected(std::string(checkpoint_too_large_error));
  }
  const std::uint64_t calls = run.condenser->model_calls() - calls_before;

  JournalSession next;
  next.prefix = session.prefix;
  next.config_hash = config_hash;
  next.checkpoint = std::move(*checkpoint);
  if (pinned) next.pinned_request = snapshot->request_text;
  next.epoch = session.epoch + 1;
  // The first event the new epoch keeps. With no tail it is one past the last event, so a last
  // sequence of 40 gives 41. An empty history was already refused by choose_split, so events[n -
  // 1] exists.
  next.retained_seq = s < n ? events[s].seq : events[n - 1].seq + 1;

  model::ModelRunContext counting;
  counting.settings = settings;
  if (run.model_service) counting.model_service = *run.model_service;
  if (run.cancellation) counting.cancel = *run.cancellation;
  // The request measured is the one the next turn sends: built once, from
  // the item texts kept for the retained events where there are some.
  auto measured = [&]() -> std::expected<model::CountedTurn, std::string> {
    auto request = journal_epoch_provider_request(handle, session_key, settings, next, events.subspan(s));
    if (!request) return std::unexpected(std::move(request.error()));
    return model::count_prepared_turn(counting, std::move(*request), true);
  }();
  // A run cancelled once the model has answered reports the compaction's own
  // cancellation, whichever step notices it first.
  if (!measured && cancelled(run)) return std::unexpected(std::string(compaction_cancelled_error));
  if (!measured) return std::unexpected(std::move(measured.error()));
  // Uses the counted size where there is one and the estimate otherwise.
  const std::uint64_t tokens = measured->count.counted.value_or(measured->count.estimated);
  if (tokens > quantities.target_ceiling) return std::unexpected(std::string(compaction_target_missed_error));
  // Measuring can succeed even though the run was cancelled meanwhile; this is the last check
  // before the write.
  if (cancelled(run)) return std::unexpected(std::string(compaction_cancelled_error));

  CompactionCommit commit;
  commit.snapshot_fingerprint = snapshot->fingerprint;
  commit.session_key = session_key;
  commit.reason = reason;
  commit.conversation_id = conversation;
  // The epoch and last sequence are those this compaction worked from, not values read again, so
  // the commit can tell whether the session has moved on.
  commit.previous_epoch = session.epoch;
  commit.through_seq = through_seq;
  // Copied rather than moved, because next is still logged and returned after the commit.
  commit.next = next;
  if (auto done = journal_compaction_commit(handle, std::move(commit)); !done) {
    return std::unexpected(std::move(done.error()));
  }
  log_line("agent_history",
           fmt::format("session={} epoch={} reason={} compacted_input_tokens={} compaction_calls={} source_events={}",
                       session_key, next.epoch, reason, tokens, calls, s));
  // Handed over only after the commit succeeded, so on failure the caller's request is left as it
  // was.
  if (measured_request) *measured_request = std::move(measured->prepared);
  return next;
}

}  // namespace morvane::journal
