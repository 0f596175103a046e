/*
 * Tests the headless shell end to end within one process: request lines go in through a file or
 * pipe, serve_headless hands them to a Dispatcher over a small table of test commands, and answers
 * and events come out as lines in a temporary file. The helper serve does a whole run for tests
 * that need only the output. GatedShell keeps the parts open instead, so that a test can look at
 * the shell while its commands are held at a gate. Such a test must open the gate and join the
 * shell thread before it checks the final answers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <future>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_builders.hpp"
#include "app/dispatcher.hpp"
#include "app/emit_event.hpp"
#include "app/headless_output.hpp"
#include "app/headless_shell.hpp"
#include "app_test_support.hpp"
#include "utils/async/runtime.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::app {
namespace {

using namespace std::chrono_literals;
using Text = std::expected<std::string, std::string>;

// Holds the bodies of "gate" until opened; counts those that entered.
struct ShellGate {
  // Declared before opened, which is initialised from it. It can be set only once: a second
  // set_value throws.
  std::promise<void> open;
  // Shared, because many command bodies wait for the same opening; a body that arrives after it
  // passes at once.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered{0};
};

// The commands the tests call. With the default gate nobody can open it, so "gate" would end in
// its error; tests that use that command pass in a gate of their own.
CommandTable shell_table(std::shared_ptr<ShellGate> gate = std::make_shared<ShellGate>()) {
  CommandTable table;
  table.add(pool_command(
      "slow_echo",
      [](std::string text, AppHandle app) -> Text {
        // Long enough that the end of input comes first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Sent before the body returns, so one successful slow_echo writes two lines, an event and
        // an answer.
        emit_event(app, "echoed", nlohmann::json{{"text", text}});
        return text;
      },
      page_arg<std::string>("text"), app_arg()));
  table.add(async_command(
      "async_echo", [](std::string text) -> boost::asio::awaitable<Text> { co_return text; },
      page_arg<std::string>("text")));
  table.add(pool_command("fail", []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("Conversation not found."));
  }));
  // The lambda holds its own share of the gate, so the gate lives at least as long as the command.
  table.add(pool_command("gate", [gate]() -> Text {
    // Counted before the wait, so the number shows the bodies that have started, including those
    // still held.
    gate->entered++;
    // The wait is bounded: a gate that is never opened turns into an error answer instead of a
    // test that hangs.
    if (gate->opened.wait_for(testing::kWait) != std::future_status::ready) return std::unexpected(std::string("gate"));
    return "through";
  }));
  return table;
}

// A file the shell writes its lines to, read back through a handle of its own
// (so that reading never moves the writer's position).
class OutputFile {
 public:
  OutputFile() {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    char name[] = "/tmp/morvane-headless-out-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    // This stream buffers, so lines() sees only what the writer has flushed.
    file_ = std::fopen(path_.c_str(), "w");
  }
  // Whatever writes to file() must be finished by now, since the stream is closed here.
  ~OutputFile() {
    std::fclose(file_);
    ::unlink(path_.c_str());
  }
  std::FILE* file() const { return file_; }

  // The complete lines written so far.
  std::vector<std::string> lines() const {
    std::FILE* reader = std::fopen(path_.c_str(), "r");
    std::vector<std::string> lines;
    char buffer[4096];
    std::string current;
    // fgets returns at most 4095 characters at a time, so a longer line arrives in pieces that are
    // joined in current until its line end appears.
    while (std::fgets(buffer, sizeof buffer, reader)) {
      current += buffer;
      if (!current.empty() && current.back() == '\n') {
        current.pop_back();
        lines.push_back(current);
        current.clear();
      }
    }
    // Whatever is left in current has no line end yet and is dropped, so a reader never takes a
    // half-written line for an answer.
    std::fclose(reader);
    return lines;
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// A file holding `text`, read from its start.
std::FILE* file_with(const std::string& text) {
  // The caller must close the stream; the file has no lasting name and goes away with it.
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  // The shell reads through the descriptor, not the stream, so the bytes must leave the stream's
  // buffer before the descriptor is moved back to the start.
  std::fflush(file);
  ::lseek(fileno(file), 0, SEEK_SET);
  return file;
}

// Runs the shell over `input` and returns the lines it wrote.
std::vector<std::string> serve(const std::string& input, std::size_t io_threads = 2, HeadlessLimits limits = {}) {
  // The second number is the count of pool threads, which run the blocking command bodies. The
  // runtime is declared first and so outlives the dispatcher that uses it.
  async::Runtime runtime(async::RuntimeOptions{io_threads, 4});
  OutputFile out;
  auto output = std::make_shared<HeadlessOutput>(out.file());
  Dispatcher dispatcher(shell_table(), runtime, AppHandle(output));
  std::FILE* in_file = file_with(input);
  // The -1 means that there is no stop descriptor: only the end of input ends this run.
  serve_headless(HeadlessInput{fileno(in_file), -1}, output, dispatcher, limits);
  // Everything was answered before serve_headless returned.
  auto lines = out.lines();
  std::fclose(in_file);
  runtime.stop();
  return lines;
}

// Answers come in the order their commands finish.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Answers by the text of their id; fails the test on an id answered twice.
std::map<std::string, nlohmann::json> answers_by_id(const std::vector<std::string>& lines,
                                                    std::vector<std::string>* others = nullptr) {
  std::map<std::string, nlohmann::json> answers;
  for (const auto& line : lines) {
    // Parsing with exceptions turned off gives a discarded value for bad text, so broken output is
    // reported as a failed check with the line shown.
    auto value = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << line.substr(0, 80);
    // Events have no id and some refusals have a null one; both go to others if the caller asked
    // for them.
    if (value.contains("id") && !value["id"].is_null()) {
      // The id's own text, as written.
      const auto id = line.substr(6, line.find(",\"ok\"") - 6);
      // The key is cut from the line itself, starting after the 6 characters of {"id": and ending
      // before ,"ok", so {"id":12,"ok":true gives 12. emplace leaves an existing key alone and
      // returns false, which exposes a second answer.
      EXPECT_TRUE(answers.emplace(id, value).second) << "answered twice: " << line;
    } else if (others != nullptr) {
      others->push_back(line);
    }
  }
  return answers;
}

TEST(HeadlessShellTest, AnswersEveryRequestOnceAndWaitsForThoseInFlight) {
  const std::string input =
      "{\"id\":1,\"cmd\":\"slow_echo\",\"args\":{\"text\":\"a\"}}\n"
      "\n"
      "   \n"
      "{\"id\":2,\"cmd\":\"no_such\"}\r\n"
      "[1]\n"
      "{\"id\":3,\"cmd\":\"async_echo\",\"args\":{\"text\":\"b\",\"unknown\":1}}\n"
      "{\"id\":4,\"cmd\":\"fail\"}\n"
      "{\"id\":5,\"cmd\":\"slow_echo\"}\n"
      // The last line needs no line end.
      "{\"id\":6,\"cmd\":\"async_echo\",\"args\":{\"text\":\"\\\"q\\\"\"}}";
  const auto lines = serve(input);

  std::map<std::string, std::string> answers;
  std::vector<std::string> others;
  for (const auto& line : lines) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << line;
    if (value.contains("id") && !value["id"].is_null()) {
      EXPECT_TRUE(answers.emplace(value["id"].dump(), line).second) << "answered twice: " << line;
    } else {
      others.push_back(line);
    }
  }
  // Whole lines are compared, so the order of the keys and the escaping are checked too. The blank
  // lines add no answer, and the line ended by \r\n is read like the others.
  EXPECT_EQ(answers, (std::map<std::string, std::string>{
                         {"1", R"({"id":1,"ok":true,"value":"a"})"},
                         {"2", R"({"id":2,"ok":false,"error":"Command no_such not found"})"},
                         {"3", R"({"id":3,"ok":true,"value":"b"})"},
                         {"4", R"({"id":4,"ok":false,"error":"Conversation not found."})"},
                         {"5", R"({"id":5,"ok":false,"error":"invalid args `text` for command `slow_echo`: command )"
                               R"(slow_echo missing required key text"})"},
                         {"6", R"({"id":6,"ok":true,"value":"\"q\""})"},
                     }));
  // The order is certain here: the refusal of [1] needs no command, while the event comes only
  // after the 100 ms sleep. Request 5 fails on its missing argument before the body runs, so it
  // adds no second event.
  EXPECT_EQ(others, (std::vector<std::string>{
                        R"({"id":null,"ok":false,"error":"Invalid request: expected a JSON object"})",
                        R"({"event":"echoed","payload":{"text":"a"}})",
                    }));
}

TEST(HeadlessShellTest, AnswersWithTheIdExactlyAsItWasSent) {
  // Numbers that a conversion would change: the first is one above the largest unsigned 64-bit
  // value, and the last is too small for a double and would become 0.
  const std::vector<std::string> ids = {"18446744073709551616", "-0", "1e2", "1.50", "-7", "0.1e-400"};
  std::string input;
  for (const auto& id : ids) input += "{\"id\":" + id + ",\"cmd\":\"async_echo\",\"args\":{\"text\":\"x\"}}\n";
  // A repeated key is answered with the id when the id itself is not repeated.
  input += R"({"id":1E+2,"cmd":"fail","args":{"a":1,"a":2}})" "\n";
  input += R"({"id":4,"id":5,"cmd":"fail"})" "\n";
  const auto lines = serve(input);

  std::vector<std::string> expected;
  for (const auto& id : ids) expected.push_back("{\"id\":" + id + ",\"ok\":true,\"value\":\"x\"}");
  expected.push_back(R"({"id":1E+2,"ok":false,"error":"Invalid request: duplicate key `a` at line 1 column 41"})");
  expected.push_back(R"({"id":null,"ok":false,"error":"Invalid request: duplicate key `id` at line 1 column 12"})");
  // The commands run concurrently, so both sides are sorted before they are compared.
  EXPECT_EQ(sorted(lines), sorted(expected));
}

TEST(HeadlessShellTest, RefusesAnOverlongLineWithoutHoldingItAndGoesOn) {
  HeadlessLimits limits;
  limits.max_line_bytes = 1024;
  const std::string filler(300000, 'x');
  // Fills the line up to the limit: the request without its text has 46 characters, so 978 are
  // added to reach 1024. The line end does not count.
  const std::string at_limit_text(1024 - std::string(R"({"id":4,"cmd":"async_echo","args":{"text":""}})").size(), 'y');
  const std::string input =
      // The id stands at the start: the refusal carries it.
      R"({"id":1,"cmd":"async_echo","args":{"text":")" + filler + "\"}}\n" +
      // Without a readable id at the start the refusal has none.
      R"({"args":{"text":")" + filler + "\"},\"id\":2}\n" +
      R"({"id":3,"cmd":"async_echo","args":{"text":"after"}})" "\n" +
      // A line of exactly the limit is served.
      R"({"id":4,"cmd":"async_echo","args":{"text":")" + at_limit_text + "\"}}\n" +
      // An overlong last line without a line end.
      R"({"id":5,"cmd":"x","t":")" + filler;
  const auto lines = serve(input, 2, limits);

  const std::string refusal = R"(,"ok":false,"error":"Invalid request: the line is longer than 1024 bytes"})";
  // The answer to request 3 shows that the rest of an overlong line is skipped up to its line end
  // and not read as a new request.
  EXPECT_EQ(sorted(lines), sorted({
                       R"({"id":1)" + refusal,
                       R"({"id":null)" + refusal,
                       R"({"id":3,"ok":true,"value":"after"})",
                       R"({"id":4,"ok":true,"value":")" + at_limit_text + "\"}",
                       R"({"id":5)" + refusal,
                   }));
}

// A shell whose "gate" requests wait until the test opens the gate.
struct GatedShell {
  // The pool size decides how many gate bodies can run at once; the 2 is the number of I/O
  // threads.
  explicit GatedShell(std::size_t pool_threads) : runtime(async::RuntimeOptions{2, pool_threads}) {}
  // Stops the runtime while the gate, the output file and the dispatcher still exist, because
  // members are destroyed only after this body.
  ~GatedShell() { runtime.stop(); }

  static std::string requests(int count) {
    std::string input;
    for (int i = 0; i < count; ++i) input += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"gate\"}\n";
    return input;
  }

  // Waits (bounded) until `count` bodies entered, then a little more, so
  // that any further one would have entered too.
  int entered_after(int count) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kWait;
    while (gate->entered < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Without this pause a body beyond the expected count could enter just after the check and go
    // unnoticed.
    std::this_thread::sleep_for(100ms);
    return gate->entered.load();
  }

  // The order of these members matters: the dispatcher is built from the gate, the runtime and the
  // output, and the output from the file, so each must be declared before what uses it.
  std::shared_ptr<ShellGate> gate = std::make_shared<ShellGate>();
  async::Runtime runtime;
  OutputFile out;
  std::shared_ptr<HeadlessOutput> output = std::make_shared<HeadlessOutput>(out.file());
  Dispatcher dispatcher{shell_table(gate), runtime, AppHandle(output)};
};

TEST(HeadlessShellTest, ReadsNoFurtherWhileTheLimitOfRequestsIsInFlight) {
  // With 16 pool threads against a limit of 8 in flight, the count of 8 below can come only from
  // the limit and not from a lack of threads.
  GatedShell rig(16);
  const int requests = 20000;
  const std::string input = GatedShell::requests(requests);
  std::FILE* in_file = file_with(input);
  const int in_fd = fileno(in_file);

  HeadlessLimits limits;
  limits.max_in_flight = 8;
  std::thread shell([&] { serve_headless(HeadlessInput{in_fd, -1}, rig.output, rig.dispatcher, limits); });
  EXPECT_EQ(rig.entered_after(8), 8) << "no more requests than the limit are started";
  // Moving by 0 from the current position only reports how far the shell has read, since both
  // threads use the same descriptor.
  const auto offset = ::lseek(in_fd, 0, SEEK_CUR);
  // The input is 508890 bytes long, so the position must stay below 127222. That leaves room for
  // reading a block ahead, while reading everything would fail.
  EXPECT_LT(offset, static_cast<off_t>(input.size() / 4)) << "the input was read on while the limit was reached";

  rig.gate->open.set_value();
  // The thread refers to the locals of this test and reads from in_file, so it must end before the
  // file is closed.
  shell.join();
  const auto answers = answers_by_id(rig.out.lines());
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(requests));
  std::fclose(in_file);
}

TEST(HeadlessShellTest, AStopAnswersTheRequestsNotStartedAtOnceAndWaitsOnlyForThoseRunning) {
  // Two pool threads: two requests run, the rest wait.
  GatedShell rig(2);
  int input_pipe[2];
  int stop_pipe[2];
  ASSERT_EQ(::pipe2(input_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop_pipe, O_CLOEXEC), 0);
  const int requests = 30;
  std::string input = GatedShell::requests(requests);
  input += "\n{\"id\":99,";  // an unfinished line is no request yet
  // All 690 bytes are written before anything reads, so they must fit in the pipe. The write end
  // stays open, which means the shell sees no end of input and only the stop can end it.
  ASSERT_EQ(::write(input_pipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));

  HeadlessLimits limits;
  // Of the 10 requests in flight 2 run and 8 wait for a thread, and 20 more lie beyond the limit.
  // The stop has to answer all 28.
  limits.max_in_flight = 10;
  std::atomic<bool> returned{false};
  std::thread shell([&] {
    serve_headless(HeadlessInput{input_pipe[0], stop_pipe[0]}, rig.output, rig.dispatcher, limits);
    returned = true;
  });
  ASSERT_EQ(rig.entered_after(2), 2);

  // One byte makes the stop descriptor readable.
  ASSERT_EQ(::write(stop_pipe[1], "x", 1), 1);
  // Everything but the two running requests is answered without them ending.
  const auto deadline = std::chrono::steady_clock::now() + testing::kWait;
  std::vector<std::string> lines;
  // Polls until the 28 lines are there, or until the deadline, after which the check below reports
  // how many came.
  while (std::chrono::steady_clock::now() < deadline) {
    lines = rig.out.lines();
    if (lines.size() >= static_cast<std::size_t>(requests - 2)) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(requests - 2));
  // The gate is still closed, so serve_headless must be waiting for the two bodies that hold on to
  // it.
  EXPECT_FALSE(returned.load()) << "returned while two requests still ran";
  const std::string cancelled = R"(^\{"id":\d+,"ok":false,"error":"task \d+ was cancelled"\}$)";
  for (const auto& line : lines) EXPECT_TRUE(morvane::testing::whole_match(line, cancelled)) << line;

  rig.gate->open.set_value();
  shell.join();
  lines = rig.out.lines();
  const auto answers = answers_by_id(lines);
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(requests)) << "every request read is answered once";
  int through = 0;
  // An error answer has no value and yields the empty default, so only the answers that passed the
  // gate add 1.
  for (const auto& [id, answer] : answers) through += answer.value("value", "") == "through";
  EXPECT_EQ(through, 2);
  EXPECT_EQ(rig.gate->entered.load(), 2) << "a cancelled request never runs";
  for (int fd : {input_pipe[0], input_pipe[1], stop_pipe[0], stop_pipe[1]}) ::close(fd);
}

TEST(HeadlessShellTest, LinesFromConcurrentCommandsNeverInterleave) {
  std::string input;
  const int requests = 24;
  for (int i = 0; i < requests; ++i) {
    // Each request repeats a letter of its own 2000 times, a to x for the 24 requests, which makes
    // the lines long enough for overlapping writes to show.
    input += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"slow_echo\",\"args\":{\"text\":\"" +
             std::string(2000, static_cast<char>('a' + i % 26)) + "\"}}\n";
  }
  const auto lines = serve(input, 4);
  // Each request gives an event and an answer, so 48 lines in all; a line torn or merged by
  // another would change the count or fail to parse.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * requests));
  int answers = 0;
  for (const auto& line : lines) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << line.substr(0, 80);
    if (value.contains("id")) ++answers;
  }
  // The other 24 lines are the events, which have no id.
  EXPECT_EQ(answers, requests);
}

TEST(HeadlessShellTest, EndsAtOnceOnEmptyInput) { EXPECT_TRUE(serve("").empty()); }

}  // namespace
}  // namespace morvane::app
