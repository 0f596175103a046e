#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_builders.hpp"
#include "app/dispatcher.hpp"
#include "app/emit_event.hpp"
#include "app/headless_output.hpp"
#include "app/headless_shell.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::app {
namespace {

using Text = std::expected<std::string, std::string>;

CommandTable shell_table() {
  CommandTable table;
  table.add(pool_command(
      "slow_echo",
      [](std::string text, AppHandle app) -> Text {
        // Long enough that the end of input comes first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  return table;
}

// Runs the shell over `input` and returns the lines it wrote.
std::vector<std::string> serve(const std::string& input, std::size_t io_threads = 2) {
  async::Runtime runtime(async::RuntimeOptions{io_threads, 4});
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  auto output = std::make_shared<HeadlessOutput>(file);
  Dispatcher dispatcher(shell_table(), runtime, AppHandle(output));
  std::istringstream in(input);
  serve_headless(in, output, dispatcher);
  // Everything was answered before serve_headless returned.
  std::rewind(file);
  std::vector<std::string> lines;
  char buffer[4096];
  std::string current;
  while (std::fgets(buffer, sizeof buffer, file)) {
    current += buffer;
    if (!current.empty() && current.back() == '\n') {
      current.pop_back();
      lines.push_back(current);
      current.clear();
    }
  }
  EXPECT_TRUE(current.empty()) << "unterminated line: " << current;
  std::fclose(file);
  runtime.stop();
  return lines;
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
  EXPECT_EQ(answers, (std::map<std::string, std::string>{
                         {"1", R"({"id":1,"ok":true,"value":"a"})"},
                         {"2", R"({"id":2,"ok":false,"error":"Command no_such not found"})"},
                         {"3", R"({"id":3,"ok":true,"value":"b"})"},
                         {"4", R"({"id":4,"ok":false,"error":"Conversation not found."})"},
                         {"5", R"({"id":5,"ok":false,"error":"invalid args `text` for command `slow_echo`: command )"
                               R"(slow_echo missing required key text"})"},
                         {"6", R"({"id":6,"ok":true,"value":"\"q\""})"},
                     }));
  EXPECT_EQ(others, (std::vector<std::string>{
                        R"({"id":null,"ok":false,"error":"Invalid request: expected a JSON object"})",
                        R"({"event":"echoed","payload":{"text":"a"}})",
                    }));
}

TEST(HeadlessShellTest, LinesFromConcurrentCommandsNeverInterleave) {
  std::string input;
  const int requests = 24;
  for (int i = 0; i < requests; ++i) {
    input += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"slow_echo\",\"args\":{\"text\":\"" +
             std::string(2000, static_cast<char>('a' + i % 26)) + "\"}}\n";
  }
  const auto lines = serve(input, 4);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * requests));
  int answers = 0;
  for (const auto& line : lines) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << line.substr(0, 80);
    if (value.contains("id")) ++answers;
  }
  EXPECT_EQ(answers, requests);
}

TEST(HeadlessShellTest, EndsAtOnceOnEmptyInput) { EXPECT_TRUE(serve("").empty()); }

}  // namespace
}  // namespace morvane::app
