/*
 * Pins down the exact JSON text that append_escaped, format_double, TextWriter and the record
 * functions produce, byte for byte. The tests build upward from escaping single strings, through
 * numbers and hand-driven writer calls, to whole records from test_records.hpp. Several outputs
 * are read back with from_json_text, so the writer and the reader must agree. Validity is tracked
 * apart from writing: ill-formed UTF-8 is still written, and it is strings_valid or to_json_string
 * that reports it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_records.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::json {
namespace {

using namespace test_records;

TEST(TextWriter, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string raw;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a/b", R"("a/b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é ✓ 😀", "\"é ✓ 😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped(out, c.raw);
    EXPECT_EQ(out, c.written);
  }
}

// Long texts are scanned many bytes at a time: every byte that needs an
// escape is found wherever it sits, and bytes from 0x7f up pass as they are.
TEST(TextWriter, EscapesInLongTextsWhereverTheyFall) {
  // Builds the expected text from one-byte calls, which leave nothing for a wide scan to skip
  // over. Each result loses its own two quotes before it is joined to the rest.
  const auto escaped_by_byte = [](std::string_view raw) {
    std::string out = "\"";
    for (const char c : raw) {
      const std::string one(1, c);
      std::string written;
      append_escaped(written, one);
      out += written.substr(1, written.size() - 2);
    }
    return out + "\"";
  };
  for (const char special : {'"', '\\', '\x00', '\n', '\x1f', '\x20', '\x7f', '\x80', '\xff'}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string raw(40, 'a');
      raw[at] = special;
      // Adds a second byte to escape at a shifting distance: at 0 puts it at 3, at 1 puts it at
      // 10. It never overwrites the special byte, since the two places differ by 6 * at + 3, which
      // is odd and so no multiple of 40.
      raw[(at * 7 + 3) % 40] = '"';
      std::string out;
      append_escaped(out, raw);
      // The cast through unsigned char makes a failing 0xff print as 255 and not as a negative
      // number.
      EXPECT_EQ(out, escaped_by_byte(raw)) << "byte " << static_cast<int>(static_cast<unsigned char>(special))
                                           << " at " << at;
    }
  }
}

// Texts made mostly of escapes outgrow the room first kept for them; what
// the output already held stays in front, and a writer continuing such an
// output places one value after it.
TEST(TextWriter, EscapesDenseTextsAfterWhatTheOutputHeld) {
  // Covers the empty text, both sides of 16 bytes, and sizes where the escapes add up.
  for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u, 5000u}) {
    std::string raw;
    std::string expected = "\"";
    for (std::size_t i = 0; i < length; ++i) {
      // Every third byte grows to six characters and the others to two, so 100 bytes become 34 * 6
      // + 66 * 2 = 336 characters between the quotes.
      raw.push_back(i % 3 == 0 ? '\x01' : '"');
      expected += i % 3 == 0 ? "\\u0001" : "\\\"";
    }
    expected += '"';
    std::string out = "held:";
    // The result tells whether the text held a byte from 0x80 up, not whether writing worked; here
    // all bytes are below that.
    EXPECT_FALSE(append_escaped_text(out, raw));
    EXPECT_EQ(out, "held:" + expected) << length;

    TextWriter writer = TextWriter::continuing("[1,");
    writer.string(raw);
    EXPECT_EQ(writer.take(), "[1," + expected) << length;
  }
}

// Only texts with bytes from 0x80 up are checked as UTF-8, wherever such a
// byte falls in a long text.
TEST(TextWriter, MarksIllFormedStrings) {
  for (std::size_t at = 0; at < 40; ++at) {
    std::string raw(40, 'a');
    // 0xc3 opens a two-byte sequence, so it is ill-formed both before an 'a' and as the last byte.
    raw[at] = '\xc3';
    TextWriter bad;
    bad.string(raw);
    EXPECT_FALSE(bad.strings_valid()) << at;

    // The two bytes of "é", starting at `at` or ending there.
    const std::size_t lead = at + 1 < raw.size() ? at : at - 1;
    raw[lead] = '\xc3';
    raw[lead + 1] = '\xa9';
    TextWriter good;
    good.key(raw);
    good.string(raw);
    EXPECT_TRUE(good.strings_valid()) << at;
    std::string escaped;
    EXPECT_TRUE(append_escaped_text(escaped, raw));
  }
  std::string ascii;
  EXPECT_FALSE(append_escaped_text(ascii, std::string(40, '\x7f')));
}

TEST(TextWriter, Doubles) {
  struct Case {
    double value;
    std::string written;
  };
  // Whole values keep ".0", so they still read as doubles, and 0.1 + 0.2 needs all 17 digits to
  // come back as the same value. JSON has no form for NaN or the infinities, so they become null
  // and are left out of the read-back below.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {2.5, "2.5"},
      {-0.1, "-0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.written);
    if (std::isfinite(c.value)) {
      auto back = from_json_text<double>(c.written);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, c.value);
    }
  }
}

TEST(TextWriter, RecordTextInDeclarationOrderValueSorted) {
  StepCursor cursor{"2026-01-01", "s1"};
  EXPECT_EQ(to_json_text(cursor), R"({"createdAt":"2026-01-01","id":"s1"})");
  // The counts are given as z, a and the payload as b, a; both come out sorted, while the record's
  // own members keep their declared order.
  Outer outer{"o", std::nullopt, {}, {{"z", 1}, {"a", 2}}, nlohmann::json::parse(R"({"b":1,"a":[1.5,-2]})")};
  EXPECT_EQ(to_json_text(outer), R"({"id":"o","cursor":null,"items":[],"counts":{"a":2,"z":1},"payload":{"a":[1.5,-2],"b":1}})");
  // Going through a JSON value loses the declared order: the members are now sorted as well, so
  // "counts" comes before "id".
  EXPECT_EQ(write_json_compact(to_json_value(outer)),
            R"({"counts":{"a":2,"z":1},"cursor":null,"id":"o","items":[],"payload":{"a":[1.5,-2],"b":1}})");
  EXPECT_EQ(to_json_text(One{"a"}), R"({"id":"a"})");
  EXPECT_EQ(to_json_text(Numbers{1, 2, -3, std::nan(""), false}), R"({"u32":1,"u64":2,"i64":-3,"f64":null,"flag":false})");
  EXPECT_TRUE(to_json_value(Numbers{1, 2, -3, std::nan(""), false}).at("f64").is_null());

  // An optional member without a value is written as null, and reads back the same.
  Mixed mixed{"n", std::nullopt, {"t"}, 7, std::nullopt};
  const std::string text = to_json_text(mixed);
  EXPECT_EQ(text, R"({"name":"n","note":null,"tags":["t"],"count":7,"tier":null})");
  EXPECT_EQ(to_json_text(*from_json_text<Mixed>(text)), text);
}

// Keys that need escapes, and one that is not well-formed UTF-8.
struct OddKeys {
  std::string quoted;
  std::int64_t control = 0;
  std::optional<std::string> accented;
  std::optional<std::string> absent;
};
inline auto json_record(Of<OddKeys>) {
  // The keys are given raw here, with real quotes, tabs and control bytes; escaping them is left
  // to the writing side.
  return record<OddKeys>("OddKeys", field(&OddKeys::quoted, "say \"hi\" \\"),
                         field(&OddKeys::control, "tab\there\x01"), field(&OddKeys::accented, "clé"),
                         field(&OddKeys::absent, "none"));
}
struct IllFormedKey {
  std::string value;
};
inline auto json_record(Of<IllFormedKey>) {
  return record<IllFormedKey>("IllFormedKey", field(&IllFormedKey::value, "k\xc3"));
}

TEST(TextWriter, RecordKeysComeOutAsKeyWritesThem) {
  const OddKeys odd{"a\n", -1, "é", std::nullopt};
  // Writes the same object by hand through key and the value calls, then expects the record
  // functions to give the identical text in both layouts.
  for (const bool indented : {false, true}) {
    TextWriter w(indented);
    w.begin_object();
    w.key("say \"hi\" \\");
    w.string("a\n");
    w.key("tab\there\x01");
    w.signed_int(-1);
    w.key("clé");
    w.string("é");
    w.key("none");
    w.null();
    w.end_object();
    EXPECT_EQ(indented ? to_json_indented(odd) : to_json_text(odd), w.text());
  }
  EXPECT_EQ(to_json_text(odd), R"({"say \"hi\" \\":"a\n","tab\there\u0001":-1,"clé":"é","none":null})");
  // Written byte for byte, but refused where the text must read back.
  EXPECT_EQ(to_json_text(IllFormedKey{"v"}), "{\"k\xc3\":\"v\"}");
  EXPECT_FALSE(to_json_string(IllFormedKey{"v"}));
  EXPECT_TRUE(to_json_string(odd));
}

// Three states give three texts: a bare nullopt drops the key, an empty optional string writes
// null, and a filled one writes its value. Merging the first two would lose the difference between
// a key left out and one set to null.
TEST(TextWriter, AbsentKeyAndNullWrittenApart) {
  EXPECT_EQ(to_json_text(SecretInput{"n", std::nullopt}), R"({"name":"n"})");
  EXPECT_EQ(to_json_text(SecretInput{"n", std::optional<std::string>()}), R"({"name":"n","secretValue":null})");
  EXPECT_EQ(to_json_text(SecretInput{"n", std::optional<std::string>("s")}), R"({"name":"n","secretValue":"s"})");
}

// Each level adds two spaces, and empty arrays and objects stay closed on one line, even inside a
// list.
TEST(TextWriter, IndentedForm) {
  Outer outer{"o", StepCursor{"t", "c"}, {}, {}, nlohmann::json::parse(R"({"list":[1,{}],"empty":[]})")};
  EXPECT_EQ(to_json_indented(outer),
            "{\n"
            "  \"id\": \"o\",\n"
            "  \"cursor\": {\n"
            "    \"createdAt\": \"t\",\n"
            "    \"id\": \"c\"\n"
            "  },\n"
            "  \"items\": [],\n"
            "  \"counts\": {},\n"
            "  \"payload\": {\n"
            "    \"empty\": [],\n"
            "    \"list\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_json_indented(nlohmann::json::object()), "{}");
  EXPECT_EQ(write_json_indented(nlohmann::json::parse(R"({"a":"x/y\n"})")), "{\n  \"a\": \"x/y\\n\"\n}");
}

TEST(TextWriter, LargeResultWrittenWhole) {
  Outer outer{"o", std::nullopt, {}, {}, nullptr};
  for (int i = 0; i < 500; ++i) outer.items.push_back({"t", std::to_string(i)});
  auto text = to_json_string(outer);
  ASSERT_TRUE(text);
  EXPECT_GT(text->size(), 10000u);
  auto back = from_json_text<Outer>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->items.back().id, "499");
}

TEST(TextWriter, ToJsonStringRefusesTextThatWouldNotReadBack) {
  auto bad = to_json_string(StepCursor{"t", std::string("\xff\xfe")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "a string to write is not valid UTF-8");
  // A map key is checked just as a string value is: here the value is a plain number and only the
  // key is ill-formed.
  Outer outer{"o", std::nullopt, {}, {{std::string("k\xc3"), 1}}, nullptr};
  EXPECT_FALSE(to_json_string(outer));

  // A page without a next cursor, and one without steps.
  EXPECT_EQ(to_json_string(Outer{"o", std::nullopt, {}, {}, nullptr}),
            R"({"id":"o","cursor":null,"items":[],"counts":{},"payload":null})");
}

}  // namespace
}  // namespace morvane::json
