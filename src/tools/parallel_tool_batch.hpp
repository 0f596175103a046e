#pragma once

// Several MCP or agent calls of one action run at once: each on its own
// blocking-pool thread, at most 8 across the whole process, none started
// once the run is cancelled, each result persisted as soon as it is in.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/shared_tool_executor.hpp"
#include "tools/tool_runtimes.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::async {
class Runtime;
class Semaphore;
}  // namespace morvane::async

namespace morvane::tools {

inline constexpr std::size_t tool_concurrency_permits = 8;
inline constexpr std::string_view tool_execution_cancelled_text = "operation.cancelled: tool execution cancelled";

// Whether a call ended because its run was stopped: such a call records no
// result of its own (the run's end closes it as interrupted).
bool cut_by_cancellation(const ToolCallResult& result, const async::CancellationToken& cancel);

// The process-wide limiter of batched calls; made on first use, never closed.
const async::Semaphore& tool_concurrency_limiter();

// Writes one call's result to the run journal, with the planned call at the
// same index; the engine builds it from the run's context.
using PersistToolResult = std::function<std::expected<void, std::string>(std::size_t index, const ToolCallResult&)>;

struct ToolBatchContext {
  McpRuntimeHandle mcp;
  A2aRuntimeHandle a2a;
  PersistToolResult persist;
};

// One result per call, in call order. Blocks the calling thread, which must
// not be one of the runtime's io threads.
std::vector<ToolCallResult> spawn_parallel_tool_batch(async::Runtime& runtime, ToolBatchContext context,
                                                      std::vector<SharedToolCall> calls,
                                                      const async::CancellationToken& cancel);

}  // namespace morvane::tools
