/*
 * Tests how read_arg takes one named argument out of a command's JSON object and converts it to
 * the requested type. Keys that are not asked for are ignored. A failure text names the argument
 * and the command first, then gives the decoding reason, and is compared in full.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_records.hpp"
#include "utils/json/command_args.hpp"

namespace morvane::json {
namespace {

using namespace test_records;

TEST(CommandArgs, ReadsNamedArguments) {
  const auto args = nlohmann::json::parse(
      R"({"cursor":{"createdAt":"t","id":"i"},"limit":5,"note":null,"mode":"blacklist","ignored":[1]})");
  auto cursor = read_arg<StepCursor>(args, "cursor", "get_run_trace");
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_EQ(cursor->id, "i");
  EXPECT_EQ(read_arg<std::uint32_t>(args, "limit", "get_run_trace"), 5u);
  EXPECT_EQ(read_arg<FilterMode>(args, "mode", "x"), FilterMode::Blacklist);

  // There are two layers to test: the outer result says that reading worked, the inner optional
  // whether a value was there. A null and an absent key both succeed with an empty optional, while
  // a required type fails on either.
  auto note = read_arg<std::optional<std::string>>(args, "note", "get_run_trace");
  ASSERT_TRUE(note);
  EXPECT_FALSE(*note);
  auto absent = read_arg<std::optional<std::uint32_t>>(args, "offset", "get_run_trace");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(CommandArgs, FailureTexts) {
  struct Case {
    std::string args;
    std::string error;
  };
  // In the second case both members are wrong, yet the 2 is reported, because the parsed object
  // holds "a" before "b". An array is read as the struct's fields by position, so three elements
  // are too many and one is too few.
  const std::vector<Case> cases = {
      {R"({"input":{"b": 1, "a": "x"}})",
       "invalid args `input` for command `save_thing`: invalid type: integer `1`, expected a string"},
      {R"({"input":{"a": 2, "b": 1}})",
       "invalid args `input` for command `save_thing`: invalid type: integer `2`, expected a string"},
      {R"({"other":1})", "invalid args `input` for command `save_thing`: command save_thing missing required key input"},
      {R"({"input":["a","b","c"]})",
       "invalid args `input` for command `save_thing`: invalid length 3, expected fewer elements in array"},
      {R"({"input":["a"]})",
       "invalid args `input` for command `save_thing`: invalid length 1, expected struct TwoStrings with 2 elements"},
      {R"({"input":null})", "invalid args `input` for command `save_thing`: invalid type: null, expected struct TwoStrings"},
  };
  for (const auto& c : cases) {
    auto r = read_arg<TwoStrings>(nlohmann::json::parse(c.args), "input", "save_thing");
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
  }
  EXPECT_EQ(read_arg<std::uint32_t>(nlohmann::json::parse(R"({"n":-1})"), "n", "c").error(),
            "invalid args `n` for command `c`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(bytes_payload_error("content", "write_skill_resource"),
            "invalid args `content` for command `write_skill_resource`: command write_skill_resource expected a "
            "value for key content but the IPC call used a bytes payload");
}

TEST(CommandArgs, RepeatedKeyInCallHoldsOnce) {
  // The shell parsed the argument object already; it holds each key once.
  const auto args = nlohmann::json::parse(R"({"input":{"a":"1","b":"2","a":"3"}})");
  // The parser keeps the last value of a repeated key, so "3" has replaced "1" before read_arg
  // sees the object.
  auto r = read_arg<TwoStrings>(args, "input", "save_thing");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->a, "3");
}

}  // namespace
}  // namespace morvane::json
