/*
 * Pins down how records are read from JSON, both the accepted forms and the exact wording of
 * refusals. Most tests run input through read_via, which sends it either straight to the text
 * reader or through nlohmann's parser and then to the value reader. The two paths share their
 * messages, but only text failures end in a line and column. They also differ on repeated keys and
 * on the order in which members are visited, so several tests compare them side by side. The
 * record declarations come from test_records.hpp, and the expected errors depend on their field
 * order, defaults and strictness.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_records.hpp"
#include "utils/json/codec.hpp"

namespace morvane::json {
namespace {

using namespace test_records;

enum class Via { Text, Value };

std::string via_name(Via via) { return via == Via::Text ? "text" : "value"; }

// Reads T from `input` as JSON text or, after parsing it, as an in-memory value.
template <class T>
std::expected<T, std::string> read_via(Via via, const std::string& input) {
  // The text path can report positions. The value path has none left to report, and nlohmann's
  // parse throws on malformed text, so Via::Value inputs must be well-formed JSON.
  if (via == Via::Text) return from_json_text<T>(input);
  return from_json_value<T>(nlohmann::json::parse(input));
}

struct FailureCase {
  Via via;
  std::string input;
  std::string error;
};

// Compares the complete error text, so a changed position or quote mark fails the case. An ASSERT
// returns from this helper only: if an input is unexpectedly accepted, the remaining cases are
// skipped but the calling test goes on.
template <class T>
void expect_failures(const std::vector<FailureCase>& cases) {
  for (const auto& c : cases) {
    auto result = read_via<T>(c.via, c.input);
    ASSERT_FALSE(result) << via_name(c.via) << ": " << c.input;
    EXPECT_EQ(result.error(), c.error) << via_name(c.via) << ": " << c.input;
  }
}

struct UnitNamed {
  std::string mode;
  Triple limits;
};
// null_as_unit changes how a refused null is worded, for the record itself and also for what lies
// inside it: a null in limits.a is called a unit value here, although Triple read on its own calls
// it null. Other wrong types, such as 7 for mode, keep their usual wording.
inline auto json_record(Of<UnitNamed>) {
  return record<UnitNamed>("UnitNamed", field(&UnitNamed::mode, "mode").or_default("write"),
                           field(&UnitNamed::limits, "limits").or_default())
      .null_as_unit();
}

TEST(RecordRead, ARecordMayNameARefusedNullUnitValue) {
  expect_failures<UnitNamed>({
      {Via::Value, R"({"mode":null})", "invalid type: unit value, expected a string"},
      {Via::Value, R"({"limits":{"a":null}})", "invalid type: unit value, expected u32"},
      {Via::Value, "null", "invalid type: unit value, expected struct UnitNamed"},
      {Via::Value, R"({"mode":7})", "invalid type: integer `7`, expected a string"},
  });
  expect_failures<Triple>({{Via::Value, R"({"a":null})", "invalid type: null, expected u32"}});
}

// Too few elements are reported with the length found, and in text at the closing bracket: column
// 5 of [1,2]. Too many are worded differently on each path. The value reader knows the whole
// length, 4, while the text reader stops at the first extra element, the 4 at column 8 of
// [1,2,3,4].
TEST(RecordRead, PositionalFormLengths) {
  expect_failures<Triple>({
      {Via::Value, "[1, 2]", "invalid length 2, expected struct Triple with 3 elements"},
      {Via::Value, "[1, 2, 3, 4]", "invalid length 4, expected fewer elements in array"},
      {Via::Text, "[1,2]", "invalid length 2, expected struct Triple with 3 elements at line 1 column 5"},
      {Via::Text, "[1,2,3,4]", "trailing characters at line 1 column 8"},
      {Via::Value, "[]", "invalid length 0, expected struct Triple with 3 elements"},
  });
  expect_failures<StepCursor>({
      {Via::Value, R"(["a"])", "invalid length 1, expected struct StepCursor with 2 elements"},
      {Via::Value, R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {Via::Text, "[\n  \"a\",\n  \"b\",\n  \"c\"\n]", "trailing characters at line 4 column 3"},
  });
  // With a single field the message says "element", not "elements".
  expect_failures<One>({{Via::Value, "[]", "invalid length 0, expected struct One with 1 element"}});

  // Elements fill the members in the order of the field list, with no keys involved.
  for (Via via : {Via::Text, Via::Value}) {
    auto t = read_via<Triple>(via, "[1,2,3]");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->a, 1u);
    EXPECT_EQ(t->b, 2u);
    EXPECT_EQ(t->c, 3u);
  }
}

// The length in the error is the position of the first member that cannot be filled, not the
// input's size. For ["n",null] the name and note are read, tags and count take their defaults, and
// tier at index 4 has no element, hence "invalid length 4" for an array of two. A default replaces
// a missing element only, so an explicit null for tags is refused.
TEST(RecordRead, PositionalFormPresenceClasses) {
  // An optional member still needs its element; defaulted ones may be left off.
  expect_failures<Mixed>({
      {Via::Value, R"(["n"])", "invalid length 1, expected struct Mixed with 5 elements"},
      {Via::Value, R"(["n",null])", "invalid length 4, expected struct Mixed with 5 elements"},
      {Via::Value, R"(["n",null,null,1,null])", "invalid type: null, expected a sequence"},
  });
  for (Via via : {Via::Text, Via::Value}) {
    auto m = read_via<Mixed>(via, R"(["n",null,["x"],3,"write"])");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->name, "n");
    EXPECT_FALSE(m->note);
    EXPECT_EQ(m->tags, std::vector<std::string>{"x"});
    EXPECT_EQ(m->count, 3u);
    EXPECT_EQ(m->tier, FileAccessTier::Write);
  }
}

TEST(RecordRead, PresenceClassesInObjectForm) {
  for (Via via : {Via::Text, Via::Value}) {
    auto bare = read_via<Mixed>(via, R"({"name":"n"})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->note);
    EXPECT_TRUE(bare->tags.empty());
    // The 7 comes from or_default(7) in the field list, not from the member initializer, which is
    // 0.
    EXPECT_EQ(bare->count, 7u);
    EXPECT_FALSE(bare->tier);

    // For an optional member null reads the same as a missing key. An empty string still counts as
    // present, so the required name is satisfied by "".
    auto nulls = read_via<Mixed>(via, R"({"name":"","note":null,"tier":null})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(nulls->name, "");
    EXPECT_FALSE(nulls->note);
    EXPECT_FALSE(nulls->tier);
  }
  // A missing field can be known only once the object ends, so the text error points at the
  // closing brace, column 12 of {"note":"x"}. A key differing only in case is no match, and null
  // does not trigger a default. A string quoted in a message is escaped again, as the last case
  // shows.
  expect_failures<Mixed>({
      {Via::Value, R"({})", "missing field `name`"},
      {Via::Text, R"({"note":"x"})", "missing field `name` at line 1 column 12"},
      {Via::Value, R"({"Name":"n"})", "missing field `name`"},
      {Via::Value, R"({"name":"n","tags":null})", "invalid type: null, expected a sequence"},
      {Via::Value, R"({"name":"n","count":null})", "invalid type: null, expected u64"},
      {Via::Value, R"({"name":"n","note":5})", "invalid type: integer `5`, expected a string"},
      {Via::Value, R"("abc")", "invalid type: string \"abc\", expected struct Mixed"},
      {Via::Value, R"(7)", "invalid type: integer `7`, expected struct Mixed"},
      {Via::Value, R"(true)", "invalid type: boolean `true`, expected struct Mixed"},
      {Via::Value, R"(null)", "invalid type: null, expected struct Mixed"},
      {Via::Text, R"("a\"b")", "invalid type: string \"a\\\"b\", expected struct Mixed at line 1 column 6"},
  });
}

// With only c given, both a and b are missing, and the first one declared is named.
TEST(RecordRead, MissingFieldIsFirstInDeclarationOrder) {
  expect_failures<Triple>({
      {Via::Value, R"({"c":1})", "missing field `a`"},
      {Via::Value, R"({"a":1})", "missing field `b`"},
  });
}

// The text reader sees each key as it arrives and refuses the second id at the end of that key,
// column 30.
TEST(RecordRead, DuplicateKeysOnlyInText) {
  const std::string input = R"({"id":"a","createdAt":"t","id":"b"})";
  auto from_text = from_json_text<StepCursor>(input);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error(), "duplicate field `id` at line 1 column 30");

  // nlohmann keeps the last of equal keys, so only id "b" reaches the record reader and no repeat
  // is left to notice. The two spellings of reportUrl below are different keys to nlohmann; both
  // survive parsing, so the value path reports that repeat as well.
  auto from_value = from_json_value<StepCursor>(nlohmann::json::parse(input));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(from_value->id, "b");

  // Unknown keys are skipped without any check for repeats.
  auto unknown_twice = from_json_text<StepCursor>(R"({"x":1,"x":[2],"id":"a","createdAt":"t"})");
  ASSERT_TRUE(unknown_twice) << unknown_twice.error();

  // An alternative key fills the same member; the repeat names the main key.
  expect_failures<PrepareResult>({
      {Via::Text, R"({"reportUrl":"a","report_url":"b"})", "duplicate field `reportUrl` at line 1 column 29"},
      {Via::Value, R"({"reportUrl":"a","report_url":"b"})", "duplicate field `reportUrl`"},
  });
  auto alt = from_json_text<PrepareResult>(R"({"report_url":"r","enterprise_url":"e"})");
  ASSERT_TRUE(alt) << alt.error();
  EXPECT_EQ(alt->report_url, "r");
  EXPECT_EQ(alt->enterprise_url, "e");
}

TEST(RecordRead, KeysAreMatchedExactly) {
  // StepCursor is not strict, so CreatedAt is skipped as an unknown key and does not compete with
  // createdAt.
  auto skipped = from_json_value<StepCursor>(nlohmann::json::parse(R"({"CreatedAt":"x","createdAt":"t","id":"i"})"));
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->created_at, "t");

  // A strict record refuses an unknown key and lists the accepted ones in declaration order. Even
  // a trailing space makes a key unknown.
  expect_failures<StrictGrant>({
      {Via::Value, R"({"id":"a","path":"p","Recursive":true})",
       "unknown field `Recursive`, expected one of `id`, `path`, `recursive`"},
      {Via::Text, R"({"id":"a","path ":"p"})", "unknown field `path `, expected one of `id`, `path`, `recursive` at line 1 column 17"},
  });
  expect_failures<Empty>({{Via::Value, R"({"x":1})", "unknown field `x`, there are no fields"}});
  // PrepareResult is not strict: reporturl matches neither the main nor the alternative key and is
  // skipped, so the failure is the missing member rather than the unknown key.
  expect_failures<PrepareResult>({{Via::Value, R"({"reporturl":"r"})", "missing field `reportUrl`"}});

  auto strict_ok = from_json_text<StrictGrant>(R"({"path":"p","id":"a"})");
  ASSERT_TRUE(strict_ok) << strict_ok.error();
  EXPECT_FALSE(strict_ok->recursive);
}

// Both members have a wrong type and only the first failure is reported, so the number in the
// message shows which member was visited first: 2 belongs to a, 1 to b.
TEST(RecordRead, ParsedValueVisitsKeysInByteOrder) {
  // "a" comes before "b" in a parsed value whatever the text order, so "a" fails first.
  auto from_value = from_json_value<TwoStrings>(nlohmann::json::parse(R"({"b": 1, "a": 2})"));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error(), "invalid type: integer `2`, expected a string");
  auto from_text = from_json_text<TwoStrings>(R"({"b": 1, "a": 2})");
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error(), "invalid type: integer `1`, expected a string at line 1 column 7");
}

// A number of the right kind but out of range is an "invalid value"; another kind is an "invalid
// type". So 4294967296, one past the u32 maximum, is an invalid value, while 1.0 is refused by its
// type although it is whole. An integer literal above the u64 maximum becomes a floating point
// number, which is why 18446744073709551616 is reported with ".0". Strings are not converted to
// numbers or booleans.
TEST(RecordRead, IntegersAndFloatsStayApart) {
  expect_failures<Numbers>({
      {Via::Value, R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
      {Via::Text, R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {Via::Value, R"({"u32":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {Via::Text, R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {Via::Text, R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 10"},
      {Via::Value, R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {Via::Text, R"({"u64":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 9"},
      {Via::Text, R"({"u64":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 27"},
      {Via::Value, R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {Via::Value, R"({"i64":"1"})", "invalid type: string \"1\", expected i64"},
      {Via::Value, R"({"f64":"1.5"})", "invalid type: string \"1.5\", expected f64"},
      {Via::Value, R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {Via::Value, R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {Via::Value, R"({"flag":[]})", "invalid type: sequence, expected a boolean"},
      {Via::Value, R"({"flag":{}})", "invalid type: map, expected a boolean"},
  });
  // Both ends of the ranges are accepted. The rule works one way only: an integer literal such as
  // 3 may fill a double.
  for (Via via : {Via::Text, Via::Value}) {
    auto n = read_via<Numbers>(
        via, R"({"u32":4294967295,"u64":18446744073709551615,"i64":-9223372036854775808,"f64":3,"flag":true})");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->u32, 4294967295u);
    EXPECT_EQ(n->u64, 18446744073709551615ull);
    EXPECT_EQ(n->i64, INT64_MIN);
    EXPECT_EQ(n->f64, 3.0);
    EXPECT_TRUE(n->flag);
  }
}

TEST(RecordRead, NestedRecordsListsMapsAndRawValues) {
  // The cursor is written in positional form and the item in object form; a nested record accepts
  // either, whatever form its parent has.
  const std::string input =
      R"({"id":"o","cursor":["t","c"],"items":[{"id":"1","createdAt":"a"}],"counts":{"x":1,"y":2},)"
      R"("payload":{"n":1,"f":1.0,"s":[null,true]}})";
  for (Via via : {Via::Text, Via::Value}) {
    auto o = read_via<Outer>(via, input);
    ASSERT_TRUE(o) << o.error();
    ASSERT_TRUE(o->cursor);
    EXPECT_EQ(o->cursor->created_at, "t");
    EXPECT_EQ(o->cursor->id, "c");
    ASSERT_EQ(o->items.size(), 1u);
    EXPECT_EQ(o->items[0].id, "1");
    EXPECT_EQ(o->counts.at("y"), 2u);
    // The free payload must keep 1 and 1.0 apart, because a later dump would otherwise write a
    // different text.
    EXPECT_TRUE(o->payload.at("n").is_number_integer());
    EXPECT_TRUE(o->payload.at("f").is_number_float());
  }
  expect_failures<Outer>({
      {Via::Text, "{\"id\":\"o\",\n\"items\":[{\"id\":\"1\"}]}", "missing field `createdAt` at line 2 column 19"},
      {Via::Value, R"({"id":"o","counts":{"x":-1}})", "invalid value: integer `-1`, expected u32"},
      {Via::Value, R"({"id":"o","counts":[]})", "invalid type: sequence, expected a map"},
      {Via::Value, R"({"id":"o","cursor":"c"})", "invalid type: string \"c\", expected struct StepCursor"},
  });
}

// A single optional, like note in Mixed, gives the same result for a missing key and for null. The
// second level of optional keeps them apart, so the outer has_value must be asserted before the
// inner one is looked at.
TEST(RecordRead, AbsentKeyNullAndValueAreThreeInputs) {
  for (Via via : {Via::Text, Via::Value}) {
    auto absent = read_via<SecretInput>(via, R"({"name":"n"})");
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->secret_value.has_value());

    auto null = read_via<SecretInput>(via, R"({"name":"n","secretValue":null})");
    ASSERT_TRUE(null) << null.error();
    ASSERT_TRUE(null->secret_value.has_value());
    EXPECT_FALSE(null->secret_value->has_value());

    auto text = read_via<SecretInput>(via, R"({"name":"n","secretValue":"s"})");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->secret_value, std::optional<std::string>("s"));
  }
}

TEST(RecordRead, RecursiveRecordsAndDepth) {
  const std::string input = R"({"name":"root","children":[{"name":"a","children":[{"name":"b"}]},{"name":"c"}]})";
  auto tree = from_json_text<TreeField>(input);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->children[0].children[0].name, "b");
  // A leaf read without children is written with an empty array, so the output is longer than the
  // input.
  EXPECT_EQ(to_json_text(*tree),
            R"({"name":"root","children":[{"name":"a","children":[{"name":"b","children":[]}]},)"
            R"({"name":"c","children":[]}]})");

  // An in-memory value nested deeper than text may be is refused the same way.
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
  auto refused = from_json_value<nlohmann::json>(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recursion limit exceeded");
  // The empty array is level one and 126 wraps bring it to 127, the deepest nesting the text
  // reader accepts too.
  nlohmann::json fine = nlohmann::json::array();
  for (int i = 0; i < 126; ++i) fine = nlohmann::json::array({fine});
  EXPECT_TRUE(from_json_value<nlohmann::json>(fine));
}

// Members a and b are already read when c fails at column 20. The expected holds either a record
// or an error, so callers cannot reach the half-filled one.
TEST(RecordRead, FailedReadLeavesNoPartialRecord) {
  auto r = from_json_text<Triple>(R"({"a":1,"b":2,"c":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: string \"x\", expected u32 at line 1 column 20");
}

}  // namespace
}  // namespace morvane::json
