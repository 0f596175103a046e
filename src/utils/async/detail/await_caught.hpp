#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "utils/async/asio.hpp"
#include "utils/async/join_error.hpp"
#include "utils/async/panic.hpp"

namespace morvane::async::detail {

// run_caught for coroutine bodies: awaits `start()`; an exception escaping
// it (or `start` itself) is reported and becomes the join error of task
// `task_id`. Keep the returned awaitable in a variable before awaiting it:
// g++ 12 may destroy a temporary inside a co_await expression twice.
template <class T, class Start>
boost::asio::awaitable<std::expected<T, JoinError>> await_caught(Start start, std::uint64_t task_id,
                                                                 std::source_location where) {
  std::optional<std::expected<T, JoinError>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await start();
      result.emplace();
    } else {
      result.emplace(co_await start());
    }
  } catch (...) {
    result.emplace(std::unexpected(panicked_join_error(task_id, where)));
  }
  co_return std::move(*result);
}

}  // namespace morvane::async::detail
