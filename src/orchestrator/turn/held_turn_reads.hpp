#pragma once

// A turn's reads of its journal session, taken once when its instructions
// are built and held on the run until its admission takes them. Nothing the
// run writes comes between the two within one iteration, and the loop lets
// go of what a turn did not take, so no later turn is told an older session.

#include <expected>
#include <memory>
#include <string>

#include "journal/turn_reads.hpp"
#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator::turn {

// Reads the session and holds what it read on the run.
std::expected<const journal::TurnReads*, std::string> hold_turn_reads(OrchestratorRun& run);

// What is held, let go of, or a fresh read when nothing is. A run without a
// journal reads nothing: no session, no sources, no task.
std::expected<std::shared_ptr<journal::TurnReads>, std::string> take_turn_reads(OrchestratorRun& run);

}  // namespace morvane::orchestrator::turn
