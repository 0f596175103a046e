#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/headless_request.hpp"

namespace morvane::app {
namespace {

TEST(HeadlessRequestTest, ReadsRequests) {
  struct Case {
    const char* line;
    nlohmann::json id;
    const char* cmd;
    nlohmann::json args;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"get_settings","args":{"a":[1,2]}})", 1, "get_settings", {{"a", {1, 2}}}},
      // Absent or null args are an empty object.
      {R"({"id":2,"cmd":"list_skills"})", 2, "list_skills", nlohmann::json::object()},
      {R"({"cmd":"list_skills","args":null,"id":3})", 3, "list_skills", nlohmann::json::object()},
      {R"(  {"id": 18446744073709551615, "cmd": "x", "extra": true}  )", 18446744073709551615ULL, "x",
       nlohmann::json::object()},
      {R"({"id":-4,"cmd":""})", -4, "", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto request = parse_headless_request(c.line);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->id, c.id);
    EXPECT_EQ(request->cmd, c.cmd);
    EXPECT_EQ(request->args, c.args);
  }
}

TEST(HeadlessRequestTest, RefusesLinesThatAreNoRequest) {
  struct Case {
    const char* line;
    nlohmann::json id;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"[1,2]", nullptr, "Invalid request: expected a JSON object"},
      {R"("text")", nullptr, "Invalid request: expected a JSON object"},
      {R"({"cmd":"x"})", nullptr, "Invalid request: `id` must be a number"},
      {R"({"id":"7","cmd":"x"})", nullptr, "Invalid request: `id` must be a number"},
      {R"({"id":null,"cmd":"x"})", nullptr, "Invalid request: `id` must be a number"},
      {R"({"id":7})", 7, "Invalid request: `cmd` must be a string"},
      {R"({"id":7,"cmd":["x"]})", 7, "Invalid request: `cmd` must be a string"},
      {R"({"id":8,"cmd":"x","args":[1]})", 8, "Invalid request: `args` must be an object"},
      {R"({"id":8,"cmd":"x","args":"a"})", 8, "Invalid request: `args` must be an object"},
      // A repeated key, also inside the arguments, makes the request ambiguous.
      {R"({"id":1,"id":2,"cmd":"x"})", nullptr, "Invalid request: duplicate key `id` at line 1 column 12"},
      {R"({"id":1,"cmd":"x","args":{"a":1,"a":2}})", nullptr,
       "Invalid request: duplicate key `a` at line 1 column 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto request = parse_headless_request(c.line);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().id, c.id);
    EXPECT_EQ(request.error().message, c.message);
  }
  // Text that is no JSON (truncated, over-deep, invalid UTF-8) is refused with the reader's reason.
  for (std::string line : {std::string("not json"), std::string(R"({"id":1,"cmd":"x")"), std::string(200, '[') + std::string(200, ']'),
                           std::string("{\"id\":1,\"cmd\":\"\xff\"}")}) {
    SCOPED_TRACE(line);
    auto request = parse_headless_request(line);
    ASSERT_FALSE(request.has_value());
    EXPECT_TRUE(request.error().id.is_null());
    EXPECT_EQ(request.error().message.rfind("Invalid request: ", 0), 0u);
  }
}

}  // namespace
}  // namespace morvane::app
