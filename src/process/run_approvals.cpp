#include "process/detail/runner_parts.hpp"
#include "process/run_reads.hpp"

namespace morvane::process {

inline constexpr const char* kNoPendingProcessApproval = "This process run has no pending approval.";

std::expected<ProcessRunDetail, std::string> accept_process_approval(const ProcessRunner& runner,
                                                                     const RunEmit& emit, const std::string& run_id,
                                                                     const std::optional<std::string>& decision,
                                                                     bool continue_flag) {
  (void)emit;
  (void)decision;
  (void)continue_flag;
  auto state = load_process_run_state(runner.db, run_id);
  if (!state) return state;
  if (!state->pending_capability_approval) return std::unexpected(std::string(kNoPendingProcessApproval));
  return std::unexpected(std::string("not yet"));
}

std::expected<ProcessRunDetail, std::string> reject_process_approval(const ProcessRunner& runner,
                                                                     const RunEmit& emit, const std::string& run_id) {
  (void)emit;
  auto state = load_process_run_state(runner.db, run_id);
  if (!state) return state;
  if (!state->pending_capability_approval) return std::unexpected(std::string(kNoPendingProcessApproval));
  return std::unexpected(std::string("not yet"));
}

}  // namespace morvane::process
