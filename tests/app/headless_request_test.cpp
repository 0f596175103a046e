/*
 * Tests how one line of headless input is read. parse_headless_request turns a line into an id, a
 * command and args, or into an error that carries an id and a message; read_headless_request_id
 * picks the id out of a line that may break off early. Three of the four tests walk a table of
 * cases, the other builds large requests in code, and no state passes between them. Ids are
 * compared as text throughout, with the text null standing for an id that could not be read.
 */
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
    // The id is expected as text, so numbers too large for a 64-bit integer and spellings such as
    // 1.50, which a conversion to a number would lose, can be checked character by character.
    const char* id;
    const char* cmd;
    nlohmann::json args;
  };
  // The nested braces become JSON: a list made up of pairs that begin with a string is taken as an
  // object and {1, 2} as an array, so the first args are {"a":[1,2]}.
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"get_settings","args":{"a":[1,2]}})", "1", "get_settings", {{"a", {1, 2}}}},
      // Absent or null args are an empty object.
      {R"({"id":2,"cmd":"list_skills"})", "2", "list_skills", nlohmann::json::object()},
      {R"({"cmd":"list_skills","args":null,"id":3})", "3", "list_skills", nlohmann::json::object()},
      {R"(  {"id": 18446744073709551615, "cmd": "x", "extra": true}  )", "18446744073709551615", "x",
       nlohmann::json::object()},
      {R"({"id":-4,"cmd":""})", "-4", "", nlohmann::json::object()},
      // The id is kept as it was written, whatever number it is.
      {R"({"id":18446744073709551616,"cmd":"x"})", "18446744073709551616", "x", nlohmann::json::object()},
      {R"({"id":-0,"cmd":"x"})", "-0", "x", nlohmann::json::object()},
      {R"({"id":1e2,"cmd":"x"})", "1e2", "x", nlohmann::json::object()},
      {R"({"id" :	1.50 ,"cmd":"x"})", "1.50", "x", nlohmann::json::object()},
      {R"({"id":-1.5E+300,"cmd":"x"})", "-1.5E+300", "x", nlohmann::json::object()},
      {R"({"cmd":"x","id":123456789012345678901234567890})", "123456789012345678901234567890", "x",
       nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto request = parse_headless_request(c.line);
    // A failed ASSERT leaves the whole test, so the fields below are read only from a request that
    // exists.
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->id, c.id);
    EXPECT_EQ(request->cmd, c.cmd);
    EXPECT_EQ(request->args, c.args);
  }
}

TEST(HeadlessRequestTest, RefusesLinesThatAreNoRequest) {
  struct Case {
    const char* line;
    // The id the refusal must carry: the number that was sent if it could be read, otherwise the
    // text null.
    const char* id;
    const char* message;
  };
  // Columns count from 1 and point at the closing quote of the repeated key: in {"id":1,"id":2 the
  // second key fills columns 9 to 12, hence column 12. In the case with 1e2 the id comes after the
  // repeated cmd, so reading must go on past a duplicate to find it. In the last case the id
  // inside args lies a level down and does not count as a repeat of the top-level 3.
  const std::vector<Case> cases = {
      {"[1,2]", "null", "Invalid request: expected a JSON object"},
      {R"("text")", "null", "Invalid request: expected a JSON object"},
      {R"({"cmd":"x"})", "null", "Invalid request: `id` must be a number"},
      {R"({"id":"7","cmd":"x"})", "null", "Invalid request: `id` must be a number"},
      {R"({"id":null,"cmd":"x"})", "null", "Invalid request: `id` must be a number"},
      {R"({"id":{"n":1},"cmd":"x"})", "null", "Invalid request: `id` must be a number"},
      {R"({"id":7})", "7", "Invalid request: `cmd` must be a string"},
      {R"({"id":7,"cmd":["x"]})", "7", "Invalid request: `cmd` must be a string"},
      {R"({"id":8,"cmd":"x","args":[1]})", "8", "Invalid request: `args` must be an object"},
      {R"({"id":8,"cmd":"x","args":"a"})", "8", "Invalid request: `args` must be an object"},
      // A repeated key makes the request ambiguous; it is answered with the
      // id unless the id itself is what is repeated.
      {R"({"id":1,"id":2,"cmd":"x"})", "null", "Invalid request: duplicate key `id` at line 1 column 12"},
      {R"({"id":1,"cmd":"x","args":{"a":1,"a":2}})", "1", "Invalid request: duplicate key `a` at line 1 column 35"},
      {R"({"id":5,"cmd":"x","cmd":"y"})", "5", "Invalid request: duplicate key `cmd` at line 1 column 23"},
      {R"({"cmd":"x","cmd":"y","id":1e2})", "1e2", "Invalid request: duplicate key `cmd` at line 1 column 16"},
      {R"({"id":3,"cmd":"x","args":{"list":[{"k":1,"k":1}],"id":4}})", "3",
       "Invalid request: duplicate key `k` at line 1 column 44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto request = parse_headless_request(c.line);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().id, c.id);
    EXPECT_EQ(request.error().message, c.message);
  }
  // Text that is no JSON (truncated, over-deep, invalid UTF-8) is refused with the reader's reason.
  for (std::string line : {std::string("not json"), std::string(R"({"id":1,"cmd":"x")"),
                           std::string(R"({"id":1,"cmd":"x"} {})"), std::string(200, '[') + std::string(200, ']'),
                           std::string("{\"id\":1,\"cmd\":\"\xff\"}")}) {
    SCOPED_TRACE(line);
    auto request = parse_headless_request(line);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().id, "null");
    // With a start of 0, rfind can match at position 0 only, which makes this a test for the
    // prefix.
    EXPECT_EQ(request.error().message.rfind("Invalid request: ", 0), 0u);
    // The wording of the reason is left open; at least six characters must follow the prefix.
    EXPECT_GT(request.error().message.size(), std::string("Invalid request: ").size() + 5);
  }
}

// Many tiny values would take far more memory than their text: such a
// request is refused instead of being built.
TEST(HeadlessRequestTest, RefusesRequestsWhoseValuesWouldTakeManyTimesTheirSize) {
  // Builds a request whose args hold one array of equal items: two items of "1" give [1,1]. Each
  // item adds its own text and a comma, so 400000 ones make a line of about 800 KB.
  auto with_array = [](std::size_t items, const std::string& item) {
    std::string line = R"({"id":9,"cmd":"x","args":{"a":[)";
    for (std::size_t i = 0; i < items; ++i) {
      if (i > 0) line += ',';
      line += item;
    }
    return line + "]}}";
  };
  // The shortest texts of a number, an array, a string and an object, one or two characters each.
  for (const std::string& item : {std::string("1"), std::string("[]"), std::string(R"("")"), std::string("{}")}) {
    SCOPED_TRACE(item);
    const auto line = with_array(400000, item);
    auto request = parse_headless_request(line);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().id, "9");
    EXPECT_EQ(request.error().message.rfind("Invalid request: its values would take more than ", 0), 0u)
        << request.error().message;
  }
  // Values that are large for their count are held: a long text, long numbers.
  const std::string text(3 << 20, 'x');
  // This line is over 3 MiB, longer than the refused array of ones, and is still accepted: the
  // length of the text alone does not decide.
  auto long_text = parse_headless_request(R"({"id":1,"cmd":"x","args":{"t":")" + text + "\"}}");
  ASSERT_TRUE(long_text.has_value()) << long_text.error().message;
  EXPECT_EQ(long_text->args.at("t").get_ref<const std::string&>().size(), text.size());
  // Each number takes 11 bytes of text with its comma, against 2 for the refused ones, and there
  // are half as many.
  auto numbers = parse_headless_request(with_array(200000, "1234567890"));
  ASSERT_TRUE(numbers.has_value()) << numbers.error().message;
  EXPECT_EQ(numbers->args.at("a").size(), 200000u);
  // Small requests always fit, whatever their shape.
  EXPECT_TRUE(parse_headless_request(with_array(1000, "1")).has_value());
}

TEST(HeadlessRequestTest, ReadsTheIdFromTheStartOfALine) {
  struct Case {
    std::string start;
    const char* id;
  };
  // A number counts only when what follows shows that it is complete: {"id":123 gives null because
  // more digits could come, while the comma in {"id":-0, ends it. After the id the line may break
  // off anywhere, even inside a string as in the first case.
  const std::vector<Case> cases = {
      {R"({"id": 12, "cmd":"x","args":{"t":"aaaa)", "12"},
      {R"({"cmd":"x","id":18446744073709551616,"args":{"t":[1,2,)", "18446744073709551616"},
      {R"({"id":-0,)", "-0"},
      // Only a top-level number id, read whole, once.
      {R"({"args":{"id":3},"cmd":"x","t":")", "null"},
      {R"([{"id":1},)", "null"},
      {R"({"id":"7","cmd")", "null"},
      {R"({"id":123)", "null"},
      {R"({"id":1,"id":2,"t":")", "null"},
      {R"(not json {"id":1,)", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(read_headless_request_id(c.start), c.id);
  }
}

}  // namespace
}  // namespace morvane::app
