#pragma once

// Declaring front-end commands. One command is one declaration in its area's
// registration function, for example
//
//   table.add(pool_command("delete_trigger",
//       [](AppState state, std::string id) -> std::expected<void, std::string> { ... },
//       page_arg<std::string>("id"), state_arg));
//
// The body receives the declared parameters in their order. Page arguments
// are read first, in that order; then the values the shell supplies. The
// first one that cannot be read answers the call and the body does not run.
// A body returns std::expected<T, std::string> (or std::expected<T, AppError>
// for the commands whose failures the front end tells apart); T is written
// by the JSON codec, and void answers null.
//
// In coroutine bodies, give a lambda a name before passing it to a call that
// is awaited in the same expression: g++ 12 destroys such a temporary twice.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/call_gate.hpp"
#include "app/command_env.hpp"
#include "app/command_table.hpp"
#include "app/invocation.hpp"
#include "utils/async/asio.hpp"
#include "utils/async/join_error.hpp"
#include "utils/async/panic.hpp"
#include "utils/async/runtime.hpp"
#include "utils/json/app_error.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/command_args.hpp"

namespace morvane::app {

// A named argument read from the page's payload; std::optional<T> makes it
// optional (absent or null reads as nothing).
template <class T>
struct PageArg {
  using value_type = T;
  std::string_view key;
};

template <class T>
constexpr PageArg<T> page_arg(std::string_view key) {
  return PageArg<T>{key};
}

// The managed `AppState` ("state"), cloned for the call.
struct StateArg {
  using value_type = AppState;
};
inline constexpr StateArg state_arg{};

// The managed `AppState` itself, shared instead of cloned, for bodies that
// only call its services: a clone takes a reference on every one of them.
using SharedState = std::shared_ptr<const AppState>;
struct SharedStateArg {
  using value_type = SharedState;
};
inline constexpr SharedStateArg shared_state_arg{};

// The application handle ("app" or "appHandle").
struct AppArg {
  using value_type = AppHandle;
  std::string_view key;
};

constexpr AppArg app_arg(std::string_view key = "appHandle") { return AppArg{key}; }

// The process's run time, for async bodies that hand work to the blocking pool.
struct RuntimeArg {
  using value_type = async::Runtime*;
};
inline constexpr RuntimeArg runtime_arg{};

// The token cancelled once the shell takes no more calls.
struct ClosingArg {
  using value_type = async::CancellationToken;
};
inline constexpr ClosingArg closing_arg{};

// "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command"
std::string state_not_managed_text(std::string_view field, std::string_view command);

namespace detail {

template <class P>
inline constexpr bool is_page_arg_v = false;
template <class T>
inline constexpr bool is_page_arg_v<PageArg<T>> = true;

struct CallInput {
  std::string_view command;
  const Payload& payload;
  const CommandEnv& env;
};

template <class T>
std::expected<T, std::string> read_param(const PageArg<T>& param, const CallInput& in) {
  if (std::holds_alternative<BytesPayload>(in.payload)) {
    return std::unexpected(json::bytes_payload_error(param.key, in.command));
  }
  return json::read_arg<T>(std::get<nlohmann::json>(in.payload), param.key, in.command);
}

inline std::expected<AppState, std::string> read_param(const StateArg&, const CallInput& in) {
  auto state = in.env.state();
  if (!state) return std::unexpected(state_not_managed_text("state", in.command));
  return clone_app_state(*state);
}

inline std::expected<SharedState, std::string> read_param(const SharedStateArg&, const CallInput& in) {
  auto state = in.env.state();
  if (!state) return std::unexpected(state_not_managed_text("state", in.command));
  return state;
}

inline std::expected<AppHandle, std::string> read_param(const AppArg&, const CallInput& in) { return in.env.app(); }

inline std::expected<async::Runtime*, std::string> read_param(const RuntimeArg&, const CallInput& in) {
  return &in.env.runtime();
}

inline std::expected<async::CancellationToken, std::string> read_param(const ClosingArg&, const CallInput& in) {
  return in.env.closing();
}

// Reads every parameter: page arguments first in declaration order, then the
// shell's values. The first failure is the call's answer.
template <class... P>
std::expected<std::tuple<typename P::value_type...>, std::string> read_params(const std::tuple<P...>& params,
                                                                               const CallInput& in) {
  std::tuple<std::optional<typename P::value_type>...> slots;
  std::optional<std::string> failure;
  auto read_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>, bool page_pass) {
    using Param = std::tuple_element_t<I, std::tuple<P...>>;
    if (failure || is_page_arg_v<Param> != page_pass) return;
    auto value = read_param(std::get<I>(params), in);
    if (!value) {
      failure = std::move(value.error());
      return;
    }
    std::get<I>(slots).emplace(std::move(*value));
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (read_one(std::integral_constant<std::size_t, I>{}, true), ...);
    (read_one(std::integral_constant<std::size_t, I>{}, false), ...);
  }(std::index_sequence_for<P...>{});
  if (failure) return std::unexpected(std::move(*failure));
  return std::apply(
      [](auto&... slot) { return std::tuple<typename P::value_type...>(std::move(*slot)...); }, slots);
}

template <class R>
inline constexpr bool is_expected_v = false;
template <class T, class E>
inline constexpr bool is_expected_v<std::expected<T, E>> = true;

// The answer to a body's outcome.
template <class T, class E>
Answer to_answer(const std::expected<T, E>& result) {
  if (!result) {
    if constexpr (std::is_same_v<E, AppError>) {
      return Answer{false, json::app_error_to_json(result.error())};
    } else {
      static_assert(std::is_convertible_v<const E&, std::string_view>, "a body fails with a text or an AppError");
      return error_answer(result.error());
    }
  }
  if constexpr (std::is_void_v<T>) {
    return ok_answer("null");
  } else {
    auto written = json::to_json_string(*result);
    if (!written) return error_answer(fmt::format("JSON error: {}", written.error()));
    return ok_answer(std::move(*written));
  }
}

// The gate of a new pool or async call, tracked until it ends. Made before
// the call's task, so that a task the run time never starts still answers.
inline std::shared_ptr<CallGate> open_call(const CommandEnv& env, Responder responder) {
  auto gate = std::make_shared<CallGate>(std::move(responder), async::next_task_id());
  env.track(gate);
  return gate;
}

template <class Body, class... P>
using body_result_t = std::invoke_result_t<Body&, typename P::value_type...>;

// What a pool command's entry shares with its calls: reads a call, runs the
// body and gives the answer, or nothing for a call withdrawn while queued.
// Behind one virtual call, the queueing and the panic path around it are
// compiled once for every pool command rather than once per command.
struct PoolWork {
  virtual ~PoolWork() = default;
  virtual std::optional<Answer> run(const CallInput& input, CallGate& gate) const = 0;
};

template <class Body, class... P>
struct PoolCommand final : PoolWork {
  PoolCommand(Body b, std::tuple<P...> d) : body(std::move(b)), declared(std::move(d)) {}

  std::optional<Answer> run(const CallInput& input, CallGate& gate) const override {
    auto values = read_params(declared, input);
    if (!values) return error_answer(values.error());
    // A call withdrawn while queued was answered already.
    if (!gate.begin()) return std::nullopt;
    return to_answer(std::apply(body, std::move(*values)));
  }

  mutable Body body;
  std::tuple<P...> declared;
};

CommandEntry pool_entry(std::string name, std::shared_ptr<const PoolWork> work);

}  // namespace detail

// A command whose body runs on the blocking pool with its own clone of
// `AppState`; the call's task waits for it without holding an io thread.
template <class Body, class... P>
CommandEntry pool_command(std::string name, Body body, P... params) {
  using Result = detail::body_result_t<Body, P...>;
  static_assert(detail::is_expected_v<Result>, "a command body returns std::expected");
  return detail::pool_entry(std::move(name), std::make_shared<const detail::PoolCommand<Body, P...>>(
                                                 std::move(body), std::make_tuple(params...)));
}

// A command whose body is a coroutine on the io threads (it hands blocking
// work to the pool itself). The body returns boost::asio::awaitable of
// std::expected.
template <class Body, class... P>
CommandEntry async_command(std::string name, Body body, P... params) {
  auto shared_body = std::make_shared<Body>(std::move(body));
  auto declared = std::make_tuple(params...);
  auto start = [shared_body, declared](CommandCall call) {
    auto env = call.env;
    auto runtime = &env->runtime();
    auto responder = detail::open_call(*env, std::move(call.invocation.responder));
    auto task = [shared_body, declared, env = std::move(env), responder,
                 call = std::make_shared<CommandCall>(std::move(call))]() -> boost::asio::awaitable<void> {
      const std::string& command = call->invocation.command;
      auto values = detail::read_params(declared, detail::CallInput{command, call->invocation.payload, *env});
      if (!values) {
        responder->answer(error_answer(values.error()));
        co_return;
      }
      if (!responder->begin()) co_return;
      std::optional<Answer> answer;
      try {
        auto pending = std::apply(*shared_body, std::move(*values));
        auto result = co_await std::move(pending);
        answer.emplace(detail::to_answer(result));
      } catch (...) {
        auto message = async::report_exception(std::current_exception(), std::source_location::current());
        answer.emplace(error_answer(
            async::JoinError{async::JoinError::Kind::panicked, responder->task_id(), std::move(message)}.text()));
      }
      responder->answer(std::move(*answer));
    };
    runtime->spawn(std::move(task));
  };
  return CommandEntry{std::move(name), RunKind::async, std::move(start)};
}

// A command whose body runs on the thread that delivered the call and
// answers before the dispatcher returns.
template <class Body, class... P>
CommandEntry sync_command(std::string name, Body body, P... params) {
  using Result = detail::body_result_t<Body, P...>;
  static_assert(detail::is_expected_v<Result>, "a command body returns std::expected");
  auto shared_body = std::make_shared<Body>(std::move(body));
  auto declared = std::make_tuple(params...);
  auto start = [shared_body, declared](CommandCall call) {
    CallGate responder(std::move(call.invocation.responder), async::next_task_id());
    auto values =
        detail::read_params(declared, detail::CallInput{call.invocation.command, call.invocation.payload, *call.env});
    if (!values) {
      responder.answer(error_answer(values.error()));
      return;
    }
    try {
      responder.answer(detail::to_answer(std::apply(*shared_body, std::move(*values))));
    } catch (...) {
      auto message = async::report_exception(std::current_exception(), std::source_location::current());
      responder.answer(error_answer(
          async::JoinError{async::JoinError::Kind::panicked, responder.task_id(), std::move(message)}.text()));
    }
  };
  return CommandEntry{std::move(name), RunKind::sync, std::move(start)};
}

}  // namespace morvane::app
