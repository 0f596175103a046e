/*
 * Drives the dispatcher from a command table through to the answer a caller receives. A table of
 * small commands covers pool bodies, coroutine bodies and bodies that run during dispatch, with
 * arguments read from the page payload or supplied by the shell. The fixture sends each invocation
 * through a PendingCall, which collects the answer and counts how often one came. Bodies that must
 * stay busy wait at a shared gate, so a test that opens the gate has to give the fixture a fresh
 * one before its destructor opens it again. The tests without the fixture cover a stopped runtime,
 * a duplicate name and managed state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "app/dispatcher.hpp"
#include "app/emit_event.hpp"
#include "app_test_support.hpp"
#include "db/kernel_shutdown.hpp"
#include "platform/memory_credential_store.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::app {
namespace {

using testing::PendingCall;
using testing::TempFolder;
using Text = std::expected<std::string, std::string>;

// A body a test can hold at a gate until it opens the gate.
struct Gate {
  // The promise can be set once, and a second set_value throws std::future_error. It must stay
  // declared before the shared future, whose initializer takes its future from it.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Counts the bodies that reached the gate, so a test can wait until they run and not merely
  // until they were dispatched.
  std::atomic<int> entered{0};
};

// The gate command captures the shared pointer by value, so its bodies keep the gate they were
// built with even after the fixture's gate_ is replaced.
CommandTable test_table(std::shared_ptr<Gate> gate) {
  CommandTable table;
  table.add(pool_command(
      "echo_text",
      [](std::string text, std::optional<std::uint32_t> limit) -> std::expected<nlohmann::json, std::string> {
        // nlohmann::json keeps object keys sorted, so limit comes before text in the answer, and
        // an absent limit is written as null.
        return nlohmann::json{{"text", text}, {"limit", limit ? nlohmann::json(*limit) : nlohmann::json()}};
      },
      page_arg<std::string>("text"), page_arg<std::optional<std::uint32_t>>("limit")));
  table.add(pool_command("no_value", []() -> std::expected<void, std::string> { return {}; }));
  table.add(pool_command("no_args", []() -> Text { return "fine"; }));
  // The quotes and the newline in this text let a test see that the error is JSON-escaped and
  // otherwise unchanged.
  table.add(pool_command("fail_with", []() -> Text {
    return std::unexpected(std::string("Skill \"x\" not found.\n"));
  }));
  table.add(pool_command("throw_text", []() -> Text { throw std::runtime_error("boom"); }));
  // An int is not a std::exception, so there is no what() text to quote in the answer.
  table.add(pool_command("throw_other", []() -> Text { throw 42; }));
  table.add(pool_command("app_error", []() -> std::expected<void, AppError> {
    return std::unexpected(json::app_error_new(ErrorCode::RevisionConflict, "stale", true, "corr-1"));
  }));
  // The descriptors after the body fill its parameters in order: id from the page, then the state,
  // which this body takes by value.
  table.add(pool_command(
      "needs_state", [](std::string id, AppState state) -> Text { return id; }, page_arg<std::string>("id"),
      state_arg));
  table.add(pool_command(
      "needs_shared_state", [](std::string id, SharedState) -> Text { return id; }, page_arg<std::string>("id"),
      shared_state_arg));
  table.add(pool_command("gate", [gate]() -> Text {
    gate->entered++;
    // The wait is bounded, so a gate that is never opened gives an error answer instead of holding
    // a pool thread forever.
    if (gate->opened.wait_for(testing::kWait) != std::future_status::ready) return std::unexpected(std::string("gate"));
    return "through";
  }));
  table.add(async_command(
      "async_echo",
      [](std::string text) -> boost::asio::awaitable<Text> { co_return "async " + text; },
      page_arg<std::string>("text")));
  table.add(async_command(
      "async_pool",
      [](std::string text, async::Runtime* runtime) -> boost::asio::awaitable<Text> {
        // The job owns its own copy of the text, so it does not reach into the coroutine's frame
        // while it runs elsewhere.
        auto job = [text] { return "pooled " + text; };
        auto outcome = co_await runtime->run_blocking(std::move(job));
        if (!outcome) co_return std::unexpected(outcome.error().text());
        co_return *outcome;
      },
      page_arg<std::string>("text"), runtime_arg));
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
  // exception is therefore raised when the coroutine runs, not when the body is called.
  table.add(async_command("async_throw", []() -> boost::asio::awaitable<Text> {
    throw std::runtime_error("async boom");
    co_return "unreached";
  }));
  table.add(sync_command(
      "sync_emit",
      [](std::string name, AppHandle app) -> std::expected<void, std::string> {
        emit_event(app, name, nlohmann::json{{"b", 2}, {"a", 1}});
        return {};
      },
      page_arg<std::string>("name"), app_arg()));
  return table;
}

// The members are declared in the order they depend on one another: the dispatcher is built from
// the runtime, the emitter and the gate, and is destroyed before them.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      // Room for two bodies held at the gate and one more.
      : runtime_(async::RuntimeOptions{2, 3}),
        events_(std::make_shared<testing::RecordingEmitter>()),
        gate_(std::make_shared<Gate>()),
        dispatcher_(test_table(gate_), runtime_, AppHandle(events_)) {}

  // Opens the gate before stopping the runtime, so that bodies still held there can finish. A
  // promise that is already set would throw here, and a throw out of a destructor ends the
  // process, so gate_ must hold an unopened gate by now.
  ~DispatcherTest() override {
    gate_->open.set_value();
    runtime_.stop();
  }

  // Sends one call and blocks until its answer comes. With no answer in time it records a failure
  // and returns a default Answer, so the caller's own comparison still runs.
  Answer call(std::string command, Payload payload = nlohmann::json::object()) {
    PendingCall pending;
    dispatcher_.dispatch(pending.invocation(std::move(command), std::move(payload)));
    auto answer = pending.wait();
    EXPECT_TRUE(answer.has_value()) << "no answer in time";
    return answer.value_or(Answer{});
  }

  async::Runtime runtime_;
  std::shared_ptr<testing::RecordingEmitter> events_;
  std::shared_ptr<Gate> gate_;
  Dispatcher dispatcher_;
};

// Lets the tests write the bare error text, without the JSON quoting that a real answer carries.
Answer fail(std::string_view text) { return error_answer(text); }

// The answers are compared as exact JSON text, so key order and escaping count as much as the
// values.
TEST_F(DispatcherTest, AnswersEachCallByItsCommand) {
  struct Case {
    const char* command;
    nlohmann::json args;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"echo_text", {{"text", "hi"}, {"limit", 7}}, ok_answer(R"({"limit":7,"text":"hi"})")},
      // An optional argument given as null is absent.
      {"echo_text", {{"text", "hi"}, {"limit", nullptr}}, ok_answer(R"({"limit":null,"text":"hi"})")},
      {"echo_text", {{"text", "hi"}}, ok_answer(R"({"limit":null,"text":"hi"})")},
      // Keys the command does not read are ignored.
      {"echo_text", {{"text", "hi"}, {"other", [] { return nlohmann::json::array({1, 2}); }()}},
       ok_answer(R"({"limit":null,"text":"hi"})")},
      {"no_value", nlohmann::json::object(), ok_answer("null")},
      {"no_args", {{"anything", true}}, ok_answer(R"("fine")")},
      // The body's error text passes unchanged, only JSON-escaped.
      {"fail_with", nlohmann::json::object(), Answer{false, R"("Skill \"x\" not found.\n")"}},
      {"app_error", nlohmann::json::object(),
       Answer{false,
              R"({"code":"revision.conflict","message":"stale","retryable":true,"correlationId":"corr-1","details":null})"}},
      {"async_echo", {{"text", "x"}}, ok_answer(R"("async x")")},
      {"async_pool", {{"text", "y"}}, ok_answer(R"("pooled y")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(call(c.command, c.args), c.expected);
  }
}

TEST_F(DispatcherTest, RefusesArgumentsThatCannotBeRead) {
  struct Case {
    const char* command;
    Payload payload;
    std::string expected;
  };
  // A payload with only the optional limit is refused for the missing text, and an empty byte body
  // is refused in the same way as one with three bytes.
  const std::vector<Case> cases = {
      {"echo_text", nlohmann::json::object(),
       "invalid args `text` for command `echo_text`: command echo_text missing required key text"},
      {"echo_text", nlohmann::json{{"limit", 3}},
       "invalid args `text` for command `echo_text`: command echo_text missing required key text"},
      // The first page argument reports the byte body.
      {"echo_text", BytesPayload{1, 2, 3},
       "invalid args `text` for command `echo_text`: command echo_text expected a value for key text but the IPC "
       "call used a bytes payload"},
      {"async_echo", BytesPayload{},
       "invalid args `text` for command `async_echo`: command async_echo expected a value for key text but the IPC "
       "call used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(call(c.command, c.payload), fail(c.expected));
  }

  // Wrong JSON types (a required text given as null or a number, an optional
  // count out of range or fractional) carry the JSON reader's reason.
  const std::vector<std::pair<nlohmann::json, std::string>> wrong = {
      {{{"text", nullptr}}, "text"}, {{{"text", 5}}, "text"},         {{{"text", "a"}, {"limit", -1}}, "limit"},
      {{{"text", "a"}, {"limit", 4294967296ULL}}, "limit"},             {{{"text", "a"}, {"limit", 2.5}}, "limit"},
  };
  // The limits chosen lie just outside what std::uint32_t can hold: -1 is below zero and
  // 4294967296 is one above the largest value, while 2.5 is not a whole number.
  for (const auto& [args, key] : wrong) {
    SCOPED_TRACE(args.dump());
    Answer answer = call("echo_text", args);
    EXPECT_FALSE(answer.ok);
    // The answer is a JSON string, so the prefix begins with its opening quote.
    const std::string prefix = "\"invalid args `" + key + "` for command `echo_text`: ";
    EXPECT_EQ(answer.json.rfind(prefix, 0), 0u) << answer.json;
    // The closing quote alone makes the answer one character longer than the prefix, so only a
    // greater length proves that a reason follows.
    EXPECT_GT(answer.json.size(), prefix.size() + 1) << "the reason is missing";
  }
}

// The payload's kind matters only when an argument is read from it, and this body reads none.
TEST_F(DispatcherTest, CommandsWithoutPageArgumentsAcceptAByteBody) {
  EXPECT_EQ(call("no_args", BytesPayload{0xff}), ok_answer(R"("fine")"));
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"Echo_text", "echo_text ", " echo_text", "", "ECHO_TEXT", "echo", "no_such"}) {
    SCOPED_TRACE(name);
    Invocation untouched;
    untouched.command = name;
    // For a name not in the table invoke_handler returns false and must leave the command text in
    // place. Sent through dispatch, the same name gets an answer that quotes it exactly, including
    // spaces or an empty name.
    EXPECT_FALSE(dispatcher_.invoke_handler(untouched));
    EXPECT_EQ(untouched.command, name);
    EXPECT_EQ(call(name, nlohmann::json{{"text", "x"}}), fail("Command " + std::string(name) + " not found"));
  }
}

TEST_F(DispatcherTest, StateIsRequiredBeforeItIsManaged) {
  // Page arguments are read first; the state only after them.
  EXPECT_EQ(call("needs_state", nlohmann::json::object()),
            fail("invalid args `id` for command `needs_state`: command needs_state missing required key id"));
  // The fixture never calls manage, so neither form of the state argument can be filled. The copy
  // and the shared pointer give the same text apart from the command name.
  EXPECT_EQ(call("needs_state", nlohmann::json{{"id", "a"}}),
            fail("state not managed for field `state` on command `needs_state`. You must call `.manage()` before "
                 "using this command"));
  EXPECT_EQ(call("needs_shared_state", nlohmann::json{{"id", "a"}}),
            fail("state not managed for field `state` on command `needs_shared_state`. You must call `.manage()` "
                 "before using this command"));
}

TEST_F(DispatcherTest, APanickingBodyAnswersOnlyItsOwnCall) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"throw_text", R"( panicked with message \"boom\"")"},
      {"throw_other", " panicked\""},
      {"async_throw", R"( panicked with message \"async boom\"")"},
  };
  // The start and the end of each answer are pinned, while the text between "task " and the ending
  // is not compared.
  for (const auto& [command, ending] : cases) {
    SCOPED_TRACE(command);
    Answer answer = call(command);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json.rfind("\"task ", 0), 0u) << answer.json;
    // Stops the test before substr, since the unsigned subtraction below would wrap around for an
    // answer shorter than the ending and substr would throw.
    ASSERT_GE(answer.json.size(), ending.size());
    EXPECT_EQ(answer.json.substr(answer.json.size() - ending.size()), ending) << answer.json;
  }
  // The process and later calls go on as before.
  EXPECT_EQ(call("throw_text").ok, false);
  EXPECT_EQ(call("echo_text", nlohmann::json{{"text", "after"}}), ok_answer(R"({"limit":null,"text":"after"})"));
}

TEST_F(DispatcherTest, NeverWaitsForPoolCommandsAndAnswersOverlappingCallsSeparately) {
  PendingCall first;
  PendingCall second;
  // dispatch returns while both bodies are still held at the gate.
  dispatcher_.dispatch(first.invocation("gate"));
  dispatcher_.dispatch(second.invocation("gate"));
  const auto deadline = std::chrono::steady_clock::now() + testing::kWait;
  // Polls until both bodies are inside the gate, because an unanswered call proves nothing while
  // its body has not started. The deadline turns a stuck pool into a failed assertion instead of
  // an endless loop.
  while (gate_->entered.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Leaving the test here is fine for the destructor, as the gate has not been opened yet.
  ASSERT_EQ(gate_->entered.load(), 2);
  EXPECT_FALSE(first.answered());
  EXPECT_FALSE(second.answered());

  // Another command is served meanwhile.
  EXPECT_EQ(call("no_value"), ok_answer("null"));

  // The held bodies own this gate through the command's capture, so replacing gate_ on the next
  // line does not take it from them.
  gate_->open.set_value();
  gate_ = std::make_shared<Gate>();  // the destructor opens a fresh one
  EXPECT_EQ(first.wait(), ok_answer(R"("through")"));
  EXPECT_EQ(second.wait(), ok_answer(R"("through")"));
  EXPECT_EQ(first.answer_count(), 1);
  EXPECT_EQ(second.answer_count(), 1);
}

TEST_F(DispatcherTest, WithdrawingAnswersTheCallsNotStartedAndNeverRunsThem) {
  // Three pool threads: three calls run, two wait for a thread.
  std::vector<PendingCall> calls(5);
  for (auto& pending : calls) dispatcher_.dispatch(pending.invocation("gate"));
  const auto deadline = std::chrono::steady_clock::now() + testing::kWait;
  while (gate_->entered.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(gate_->entered.load(), 3);

  // Two of the five calls have no thread yet, so they are withdrawn and counted. Their answers
  // must exist when this returns, because the loop below looks without waiting first.
  EXPECT_EQ(dispatcher_.withdraw_unstarted(), 2u);
  int cancelled = 0;
  for (auto& pending : calls) {
    // The running calls are still held at the closed gate, so waiting for them here would only use
    // up the time bound.
    if (!pending.answered()) continue;
    const auto answer = pending.wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_TRUE(answer->json.starts_with("\"task ") && answer->json.ends_with(" was cancelled\"")) << answer->json;
    ++cancelled;
  }
  EXPECT_EQ(cancelled, 2) << "the withdrawn calls are answered at once, the running ones are not";

  // Keeps the old gate within reach, so that its entered count can still be read after gate_ has
  // been replaced.
  auto held = gate_;
  held->open.set_value();
  gate_ = std::make_shared<Gate>();  // the destructor opens a fresh one
  int through = 0;
  for (auto& pending : calls) {
    const auto answer = pending.wait();
    ASSERT_TRUE(answer);
    // The comparison adds 0 or 1: the two cancelled calls add nothing and the three released ones
    // bring the sum to 3.
    through += *answer == ok_answer(R"("through")");
  }
  EXPECT_EQ(through, 3);
  // Let a withdrawn body have its chance to run, had it not been withdrawn.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& pending : calls) EXPECT_EQ(pending.answer_count(), 1);
  EXPECT_EQ(held->entered.load(), 3) << "a withdrawn body ran";
  // All five calls have been answered by now, so a second withdrawal finds nothing and counts 0.
  EXPECT_EQ(dispatcher_.withdraw_unstarted(), 0u);
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeDispatchReturnsAndEmitThroughTheShell) {
  PendingCall pending;
  dispatcher_.dispatch(pending.invocation("sync_emit", nlohmann::json{{"name", "agent-progress"}}));
  // Read without waiting, since a wait would hide an answer that came only after dispatch had
  // returned.
  ASSERT_TRUE(pending.answered());
  EXPECT_EQ(pending.wait(), ok_answer("null"));
  // The payload was written with b before a, and the sorted keys show in the emitted line.
  EXPECT_EQ(events_->lines(), (std::vector<std::string>{R"(agent-progress {"a":1,"b":2})"}));
}

TEST(DispatcherStopTest, ACallTheRunTimeNeverStartsIsAnsweredCancelled) {
  for (const char* command : {"echo_text", "async_echo"}) {
    SCOPED_TRACE(command);
    PendingCall pending;
    {
      // The runtime and the dispatcher are destroyed at the end of this block, before the wait, so
      // the answer must have been sent by then or need neither of them.
      async::Runtime runtime(async::RuntimeOptions{1, 1});
      Dispatcher dispatcher(test_table(std::make_shared<Gate>()), runtime, AppHandle());
      // Stopping before the dispatch means the body is never started, yet the call must still get
      // exactly one answer, for pool and coroutine commands alike.
      runtime.stop();
      dispatcher.dispatch(pending.invocation(command, nlohmann::json{{"text", "late"}}));
    }
    auto answer = pending.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json.rfind("\"task ", 0), 0u) << answer->json;
    EXPECT_NE(answer->json.find(" was cancelled\""), std::string::npos) << answer->json;
    EXPECT_EQ(pending.answer_count(), 1);
  }
}

TEST(CommandTableTest, RefusesADuplicateName) {
  CommandTable table;
  table.add(pool_command("same", []() -> Text { return "a"; }));
  EXPECT_THROW(table.add(pool_command("same", []() -> Text { return "b"; })), std::logic_error);
  // The refused add leaves the table as it was, with the name listed once.
  EXPECT_EQ(table.names(), std::vector<std::string>{"same"});
}

TEST(DispatcherStateTest, PoolBodiesWorkOnACloneOfTheManagedState) {
  TempFolder folder;
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  auto built = build_app_state(folder.path() / "data", runtime, platform::make_memory_credential_store());
  ASSERT_TRUE(built.has_value()) << built.error();

  CommandTable table;
  table.add(pool_command(
      "register_run",
      [](std::string id, AppState state) -> std::expected<bool, std::string> {
        auto registration = state.services.executions.register_execution(id);
        if (!registration) return std::unexpected(registration.error());
        // Seen through the shell's own state while this clone holds it.
        return state.services.executions.cancel_execution(id);
      },
      page_arg<std::string>("id"), state_arg));
  // Carries the address the body saw back to the test. The raw pointer is only compared, never
  // dereferenced, so it does not matter that the body's shared pointer is gone by then.
  auto shared_seen = std::make_shared<std::atomic<const AppState*>>(nullptr);
  table.add(pool_command(
      "shared_state",
      [shared_seen](SharedState state) -> std::expected<void, std::string> {
        shared_seen->store(state.get());
        return {};
      },
      shared_state_arg));
  Dispatcher dispatcher(std::move(table), runtime, AppHandle());
  // The first call installs the state and returns true; the second returns false because a state
  // is already managed.
  EXPECT_TRUE(dispatcher.manage(*built));
  EXPECT_FALSE(dispatcher.manage(*built));

  // A body that only calls services may have the managed state itself.
  PendingCall shared;
  dispatcher.dispatch(shared.invocation("shared_state"));
  EXPECT_EQ(shared.wait(), ok_answer("null"));
  EXPECT_EQ(shared_seen->load(), dispatcher.managed_state().get());

  PendingCall pending;
  dispatcher.dispatch(pending.invocation("register_run", nlohmann::json{{"id", "run-1"}}));
  EXPECT_EQ(pending.wait(), ok_answer("true"));
  // The registration was dropped with the body's clone.
  EXPECT_EQ(built->services.executions.cancel_execution("run-1"), false);

  (void)db::shutdown_storage(built->storage);
  runtime.stop();
}

}  // namespace
}  // namespace morvane::app
