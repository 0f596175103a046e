#include "app/command_builders.hpp"

namespace morvane::app {

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

namespace detail {
namespace {

// One pool call with its gate, in one allocation: the job handed to the pool
// is a single pointer, small enough to need none of its own.
struct PoolCall {
  PoolCall(std::shared_ptr<const PoolWork> work, CommandCall accepted, std::uint64_t gate_id)
      : work(std::move(work)),
        call(std::move(accepted)),
        gate(std::move(call.invocation.responder), gate_id),
        task_id(async::next_task_id()) {}

  std::shared_ptr<const PoolWork> work;
  CommandCall call;
  CallGate gate;
  std::uint64_t task_id;
};

void run_pool_call(PoolCall& pool_call) {
  auto outcome = async::run_caught<std::optional<Answer>>(
      [&]() -> std::optional<Answer> {
        const Invocation& invocation = pool_call.call.invocation;
        const CallInput input{invocation.command, invocation.payload, *pool_call.call.env};
        return pool_call.work->run(input, pool_call.gate);
      },
      pool_call.task_id, std::source_location::current());
  if (!outcome) {
    pool_call.gate.answer(error_answer(outcome.error().text()));
  } else if (*outcome) {
    pool_call.gate.answer(std::move(**outcome));
  }
}

}  // namespace

CommandEntry pool_entry(std::string name, std::shared_ptr<const PoolWork> work) {
  // Straight onto the pool: a hop through an io thread on the way there and
  // back cost more than many bodies do.
  auto start = [work = std::move(work)](CommandCall call) {
    auto& env = *call.env;
    auto pool_call = std::make_shared<PoolCall>(work, std::move(call), async::next_task_id());
    env.track(std::shared_ptr<CallGate>(pool_call, &pool_call->gate));
    const auto task_id = pool_call->task_id;
    if (!env.runtime().blocking_pool().post([pool_call]() mutable { run_pool_call(*pool_call); })) {
      pool_call->gate.answer(error_answer(async::join_cancelled(task_id).error().text()));
    }
  };
  return CommandEntry{std::move(name), RunKind::pool, std::move(start)};
}

}  // namespace detail

}  // namespace morvane::app
