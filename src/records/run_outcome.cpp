/*
 * Narrows a loop step to the outcomes a run's caller can receive.
 */
#include "records/run_outcome.hpp"

namespace morvane::records {

std::expected<RunOutcome, std::string> into_run_outcome(LoopStep step) {
  return std::visit(
      [](auto&& payload) -> std::expected<RunOutcome, std::string> {
        using P = std::decay_t<decltype(payload)>;
        // The branch must be chosen at compile time: RunOutcome has no ContinueStep alternative,
        // so the other return would not compile for it.
        if constexpr (std::is_same_v<P, ContinueStep>) {
          return std::unexpected(std::string(continue_outcome_error));
        } else {
          return RunOutcome(std::move(payload));
        }
      },
      std::move(step));
}

}  // namespace morvane::records
