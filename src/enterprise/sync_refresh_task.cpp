/*
 * Repeats a sync callback on a fixed schedule, running it through the runtime's blocking call and
 * handing its result to announce or its error to the log.
 */
#include "enterprise/sync_refresh_task.hpp"

#include <fmt/format.h>

#include "utils/async/sleep.hpp"
#include "utils/log.hpp"

namespace morvane::enterprise {

boost::asio::awaitable<void> artifact_refresh_task(ArtifactRefresh refresh, async::Runtime& runtime,
                                                   async::CancellationToken token) {
  auto next = std::chrono::steady_clock::now() + refresh.period;
  // Named: g++ 12 destroys a temporary lambda of an awaited call twice.
  const auto sync = refresh.sync;
  while (!token.is_cancelled()) {
    if (!co_await async::sleep_until(next, token)) break;
    // Advanced from the old deadline, not from the clock: with a period of 10 s, a sync running
    // from 10 to 35 leaves next at 20, already past, so the following one is due at once.
    next += refresh.period;
    auto joined = co_await runtime.run_blocking(sync);
    if (!joined) {
      log_line(kEnterpriseLogTarget, fmt::format(fmt::runtime(kRefreshJoinFailed), joined.error().text()));
    } else if (!*joined) {
      log_line(kEnterpriseLogTarget, fmt::format(fmt::runtime(kRefreshFailed), joined->error()));
    } else {
      refresh.announce(**joined);
    }
  }
}

}  // namespace morvane::enterprise
