#pragma once

// Test builds only: a built-in call may be held after it ran and before its
// result is written, so that a test can cut the program where the call's
// outcome exists but is not yet recorded. Set by MORVANE_TEST_HOLD_TOOL (the
// tool id) and MORVANE_TEST_HOLD_FOLDER: the held call writes "held" there
// and goes on once "release" appears there, the run is stopped, or a minute
// has passed. Elsewhere it does nothing.

#include <string_view>

#include "utils/async/cancellation_token.hpp"

namespace morvane::orchestrator {

void hold_before_result(std::string_view tool_id, const async::CancellationToken& cancel);

}  // namespace morvane::orchestrator
