#pragma once

// The events a model turn offers the run journal: the conversation's new
// messages with their attachment snapshots, the history kept from before the
// journal when a session starts, and the environment document (task, plan,
// approval, permissions, skills). Brings the run's working task up to date.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "journal/admission.hpp"
#include "journal/turn_reads.hpp"
#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator::turn {

// The compact environment document, keys in byte order.
std::expected<std::string, std::string> environment_document(const OrchestratorRun& run);

// From the turn's reads of its session: whether it exists, which messages it
// holds already and its working task.
std::expected<std::vector<journal::AdmissionEvent>, std::string> gather_admission_events(
    OrchestratorRun& run, std::string_view mode_text, journal::TurnReads& reads);

}  // namespace morvane::orchestrator::turn
