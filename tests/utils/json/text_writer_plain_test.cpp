#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plain_text_writer.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::json {
namespace {

using test_support::PlainTextWriter;

// A record's key, and a record's text member: the key quoted beforehand, as
// records quote theirs.
void record_key(PlainTextWriter& w, const std::string& text) { w.key(text); }
void record_key(TextWriter& w, const std::string& text) { w.quoted_key(quote_key(text)); }
void record_text(PlainTextWriter& w, const std::string& key, const std::string& text) {
  w.key(key);
  w.string(text);
}
void record_text(TextWriter& w, const std::string& key, const std::string& text) {
  w.member_string(quote_key(key), text);
}

// The same calls on both writers, around `value`: a key and a string of
// their own, record keys and text members first and later in an object, raw
// text, and the value in an object and in an array.
template <class Writer>
void write_around(Writer& w, const std::string& text, const nlohmann::json& value) {
  w.begin_object();
  w.key(text);
  w.string(text);
  record_key(w, text);
  w.begin_object();
  record_key(w, text);
  w.null();
  record_key(w, "b");
  w.string(text);
  record_text(w, text, "c");
  w.end_object();
  record_text(w, "d", text);
  record_key(w, "e");
  w.begin_object();
  record_text(w, text, text);
  w.end_object();
  w.key("raw");
  w.raw("[1,2]");
  w.key("value");
  w.value(value);
  w.key("list");
  w.begin_array();
  w.value(value);
  w.string(text);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
}

void expect_same_text(const std::string& text, const nlohmann::json& value, const std::string& what) {
  for (const bool indented : {false, true}) {
    TextWriter fast(indented);
    PlainTextWriter plain(indented);
    write_around(fast, text, value);
    write_around(plain, text, value);
    ASSERT_EQ(fast.text(), plain.text()) << what << (indented ? " (indented)" : "");
    ASSERT_EQ(fast.strings_valid(), plain.strings_valid()) << what;
  }
}

TEST(TextWriterAgainstPlain, WritesTheSameTextForEveryKindOfValue) {
  struct Case {
    std::string what;
    std::string text;
    nlohmann::json value;
  };
  const std::vector<Case> cases = {
      {"empty", "", nlohmann::json::object()},
      {"quotes and backslashes", "say \"hi\" \\ now", R"(a"b\c)"},
      {"every control byte", std::string("\x00\x01\b\t\n\x0b\f\r\x1e\x1f", 10), "\x7f/"},
      {"escapes past sixteen bytes", std::string(17, 'a') + "\"" + std::string(20, 'b') + "\n", nullptr},
      {"non-ASCII", "é ✓ 😀 ünïcødé", nlohmann::json::array({"日本語", "ß"})},
      {"long non-ASCII", std::string(40, 'x') + "😀" + std::string(30, 'y'), true},
      {"ill-formed UTF-8", "bad \xc3 byte", std::string("\xff\xfe")},
      {"cut sequence at a chunk's end", std::string(15, 'a') + "\xe2\x9c", false},
      {"large numbers",
       "n",
       nlohmann::json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                              std::numeric_limits<std::uint64_t>::max(), 0, -1})},
      {"doubles", "d",
       nlohmann::json::array({1e300, -0.0, 5e-324, 0.1 + 0.2, 1.0, std::numeric_limits<double>::quiet_NaN()})},
      {"nested", "k", nlohmann::json::parse(R"({"b":[{"x":{}},[]],"a":{"y":[1,"2",null]},"":"e"})")},
  };
  for (const auto& c : cases) expect_same_text(c.text, c.value, c.what);
}

// Texts drawn from bytes that need escapes, multi-byte characters and
// stray bytes, at every length across the writer's sixteen-byte chunks.
TEST(TextWriterAgainstPlain, WritesTheSameTextForDrawnTexts) {
  const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", std::string(1, '\0'), "\n", "\x1f", "\x7f",
                                           "/", "é", "✓", "😀", "\xc3", "\xff", "\x80"};
  std::mt19937 random(90210);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 48);
  const auto draw = [&] {
    std::string text;
    const std::size_t n = length(random);
    // Mostly plain letters, as real texts are.
    for (std::size_t i = 0; i < n; ++i) text += random() % 4 == 0 ? pieces[piece(random)] : "a";
    return text;
  };
  for (int round = 0; round < 2000; ++round) {
    const std::string text = draw();
    nlohmann::json value = {{draw(), draw()}, {"n", static_cast<std::int64_t>(random()) - (1LL << 31)}};
    expect_same_text(text, value, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace morvane::json
