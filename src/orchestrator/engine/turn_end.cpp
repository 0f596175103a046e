/*
 * Prepares the session state around a turn and converts the step that closes an iteration into the
 * outcome the loop acts on. A task seeded from the user's message stays in the state through
 * feedback and waiting steps, and is dropped once a step ends the turn. The outcomes carry a copy
 * of the state, so changes to it have to come before they are built. The artifact note is made
 * from its rows alone and touches no state.
 */
#include "orchestrator/engine/turn_end.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "journal/turn_end.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator {

namespace {

constexpr std::size_t kArtifactSummaryLimit = 320;

bool ends_turn(const TurnStep& step) {
  return std::holds_alternative<StructuredOutputStep>(step) || std::holds_alternative<FinalAnswerStep>(step) ||
         std::holds_alternative<PlanStep>(step);
}

// Text that is not JSON gives an empty summary. Valid JSON without a usable "summary" string falls
// back to its own dump, so {"pages":3} is shown as that text.
std::string artifact_summary(const std::string& metadata_json) {
  auto metadata = nlohmann::json::parse(metadata_json, nullptr, false);
  if (metadata.is_discarded()) return {};
  if (metadata.is_object()) {
    auto found = metadata.find("summary");
    if (found != metadata.end() && found->is_string()) {
      auto text = compact_text(found->get_ref<const std::string&>(), kArtifactSummaryLimit);
      if (!text.empty()) return text;
    }
  }
  return compact_text(metadata.dump(), kArtifactSummaryLimit);
}

}  // namespace

std::expected<LoopStep, std::string> record_turn_end(OrchestratorRun& run, TurnStep step) {
  auto& state = run.session_state;
  if (ends_turn(step)) {
    // When the turn's end rides on another write, nothing is written here; the flag records that
    // it is still due. Otherwise it is written at once.
    if (run.journal_db && run.turn_end_rides) {
      run.turn_end_due = true;
    } else if (run.journal_db) {
      if (auto written = journal::journal_turn_end(journal_run_of(run)); !written) {
        // Returning here leaves the active task in place, since the task is cleared after the
        // write has succeeded.
        return std::unexpected(std::move(written.error()));
      }
    }
    state.active_task.reset();
  }
  return std::visit(
      [&](auto&& s) -> LoopStep {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, FeedbackStep>) {
          // The note is copied into the state before the state is copied into the outcome, and
          // moved out last.
          state.last_transition_note = s.note;
          return records::ContinueStep{state, std::move(s.note)};
        } else if constexpr (std::is_same_v<S, WaitingStep>) {
          return records::WaitingStep{std::move(s.summary), state};
        } else if constexpr (std::is_same_v<S, FinalAnswerStep>) {
          return records::CompletedStep{std::move(s.text), state, std::nullopt};
        } else if constexpr (std::is_same_v<S, StructuredOutputStep>) {
          // The text is made before the value is moved into the outcome; the other order would
          // print a moved-from value.
          auto text = s.value.dump(2);
          return records::CompletedStep{std::move(text), state, std::move(s.value)};
        } else {
          return records::PlanReadyStep{std::move(s.markdown), state};
        }
      },
      std::move(step));
}

records::RunSessionState seed_active_task(records::RunSessionState state,
                                          const std::vector<records::MessageRecord>& messages) {
  if (state.active_task) return state;
  // Searches from the end, so the latest user message wins over earlier ones. With no user message
  // the state comes back without a task.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    records::ActiveTask task;
    task.request_sources = {it->id};
    task.objective = it->content;
    state.active_task = std::move(task);
    break;
  }
  return state;
}

std::string format_persistent_artifacts_note(const std::vector<chat::ConversationArtifactRow>& artifacts) {
  std::vector<std::string> entries;
  for (const auto& artifact : artifacts) {
    if (artifact.artifact_type == "compaction_tool_summary" || artifact.artifact_type == "compaction_summary") {
      continue;
    }
    auto entry = fmt::format("- {} [{}] {}", artifact.label, artifact.artifact_type, artifact.path);
    if (artifact.metadata_json) {
      auto summary = artifact_summary(*artifact.metadata_json);
      // The summary goes on an indented second line of the same entry, which is left out when
      // there is nothing to show.
      if (!summary.empty()) entry += fmt::format("\n  Summary: {}", summary);
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return {};
  return fmt::format(fmt::runtime(persistent_artifacts_heading), fmt::join(entries, "\n"));
}

void clear_pending_turn_state(records::RunSessionState& state) {
  state.pending_tool_calls = std::move(state.node_access_suspended_calls);
  // A moved-from container has no guaranteed content, so it is emptied explicitly; otherwise
  // suspended calls might be restored twice.
  state.node_access_suspended_calls.clear();
  state.pending_approval_summary.reset();
  state.pending_approval_payload.reset();
  state.pending_approval_capability_name.reset();
  state.pending_tool_calls_require_approval = false;
  state.pending_tool_calls_approved = false;
}

bool session_state_is_blank(const records::RunSessionState& state) { return records::is_empty_run_session_state(state); }

}  // namespace morvane::orchestrator
