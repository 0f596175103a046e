/*
 * Fans a batch of tool calls out to the runtime's blocking threads and gathers their results in
 * call order. The calling thread takes a permit for each call and submits a body that owns it; the
 * body runs the call and persists its result before the permit is released. The caller then joins
 * the futures one by one.
 */
#include "tools/parallel_tool_batch.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <optional>

#include "utils/async/runtime.hpp"
#include "utils/async/semaphore.hpp"

namespace morvane::tools {

namespace {

constexpr std::string_view cancelled_prefix = "operation.cancelled:";

ToolCallResult cancelled() { return std::unexpected(std::string(tool_execution_cancelled_text)); }

// The blocking body of one call; the permit goes back when it returns, after
// the result was persisted.
ToolCallResult run_spawned_tool_call(std::size_t index, SharedToolCall call, async::SemaphorePermit permit,
                                     const async::CancellationToken& cancel,
                                     const std::shared_ptr<const ToolBatchContext>& context) {
  const async::SemaphorePermit held = std::move(permit);
  // The run may have been cancelled after the permit was taken but before a pool thread picked the
  // body up; stopping here means the tool is not called.
  if (cancel.is_cancelled()) return cancelled();
  ToolCallResult result = execute_shared_tool_call(context->mcp, context->a2a, std::move(call), cancel);
  // An empty persist skips journaling. A failed write replaces even a successful result with an
  // error, so the caller does not go on with an output the journal lacks.
  if (context->persist && !cut_by_cancellation(result, cancel)) {
    if (auto persisted = context->persist(index, result); !persisted) {
      return std::unexpected(
          fmt::format("context.recoverable: result persistence failed after execution: {}", persisted.error()));
    }
  }
  return result;
}

}  // namespace

bool cut_by_cancellation(const ToolCallResult& result, const async::CancellationToken& cancel) {
  // All three conditions count: a success that arrives after cancellation is still persisted, and
  // so is a cancellation error reported while this run's token has not fired.
  return !result && result.error().starts_with(cancelled_prefix) && cancel.is_cancelled();
}

const async::Semaphore& tool_concurrency_limiter() {
  static const async::Semaphore limiter(tool_concurrency_permits);
  return limiter;
}

std::vector<ToolCallResult> spawn_parallel_tool_batch(async::Runtime& runtime, ToolBatchContext context,
                                                      std::vector<SharedToolCall> calls,
                                                      const async::CancellationToken& cancel) {
  const auto& limiter = tool_concurrency_limiter();
  // The pool threads share this one context, so persist can be entered by several of them at once
  // and must cope with that.
  const auto shared = std::make_shared<const ToolBatchContext>(std::move(context));
  // Each slot is filled once, either here on cancellation or by the join loop, which is why the
  // final loop can dereference without a check.
  std::vector<std::optional<ToolCallResult>> settled(calls.size());
  std::vector<std::pair<std::size_t, std::future<std::expected<ToolCallResult, async::JoinError>>>> running;

  // Permits are taken here in call order, so calls start first come, first
  // served; a cancelled run takes none and starts nothing more.
  for (std::size_t index = 0; index < calls.size(); ++index) {
    auto permit = cancel.is_cancelled() ? std::nullopt : limiter.acquire(cancel);
    if (!permit) {
      settled[index] = cancelled();
      continue;
    }
    // The body moves its call and permit out, so it can run only once. Holding the permit through
    // a shared_ptr lets the closure be copied without copying the permit.
    auto body = [index, call = std::move(calls[index]), permit = std::make_shared<std::optional<async::SemaphorePermit>>(
                                                               std::move(permit)),
                 cancel, shared]() mutable {
      return run_spawned_tool_call(index, std::move(call), std::move(**permit), cancel, shared);
    };
    running.emplace_back(index, runtime.submit_blocking(std::move(body)));
  }

  // Joining turns a task failure into that call's error text, so one broken task does not lose the
  // results of the others.
  for (auto& [index, future] : running) {
    auto joined = future.get();
    settled[index] = joined ? std::move(*joined)
                            : ToolCallResult(std::unexpected(fmt::format("Parallel tool task failed: {}",
                                                                         joined.error().text())));
  }
  std::vector<ToolCallResult> results;
  results.reserve(settled.size());
  for (auto& result : settled) results.push_back(std::move(*result));
  return results;
}

}  // namespace morvane::tools
