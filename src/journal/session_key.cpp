#include "journal/session_key.hpp"

namespace morvane::journal {

std::string journal_session_key(const JournalRun& run) {
  if (run.mode == json::RunMode::ProcessNode) return "process:" + run.run_id;
  if (run.conversation_id) return *run.conversation_id;
  return "run:" + run.run_id;
}

std::optional<std::string> journal_session_id(const JournalRun& run) {
  if (run.process_run_id) return std::nullopt;
  return run.conversation_id;
}

}  // namespace morvane::journal
