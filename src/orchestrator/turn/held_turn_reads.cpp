/*
 * Reads a run's journal session in a single request and parks the result on the run until it is
 * taken. Holding and taking share the same read, so a take with nothing parked still gets a full
 * result.
 */
#include "orchestrator/turn/held_turn_reads.hpp"

#include <utility>

#include "journal/session_key.hpp"

namespace morvane::orchestrator::turn {
namespace {

// The messages are chosen the same way as in gather_admission_events; if the two differed, the
// known ids would belong to another list.
journal::TurnReadRequest request_of(const OrchestratorRun& run) {
  const journal::JournalRun journal = journal_run_of(run);
  journal::TurnReadRequest request;
  request.session = journal::journal_session_key(journal);
  request.conversation = journal::journal_session_id(journal);
  const auto& messages = run.context_inputs ? run.context_inputs->messages : run.history;
  request.sources.reserve(messages.size());
  for (const auto& message : messages)
    request.sources.push_back({message.id, message.role == "user" && !message.agent_name});
  return request;
}

std::expected<std::shared_ptr<journal::TurnReads>, std::string> read_now(const OrchestratorRun& run) {
  if (!run.journal_db) return std::make_shared<journal::TurnReads>();
  auto reads = journal::journal_turn_reads(*run.journal_db, request_of(run));
  if (!reads) return std::unexpected(std::move(reads.error()));
  return std::make_shared<journal::TurnReads>(std::move(*reads));
}

}  // namespace

std::expected<const journal::TurnReads*, std::string> hold_turn_reads(OrchestratorRun& run) {
  auto reads = read_now(run);
  // On failure, whatever the run held before stays in place.
  if (!reads) return std::unexpected(std::move(reads.error()));
  run.turn_reads = std::move(*reads);
  // The run keeps ownership, so the pointer is good only while these reads are held or shared.
  return run.turn_reads.get();
}

std::expected<std::shared_ptr<journal::TurnReads>, std::string> take_turn_reads(OrchestratorRun& run) {
  if (auto held = std::exchange(run.turn_reads, nullptr)) return held;
  return read_now(run);
}

}  // namespace morvane::orchestrator::turn
