/*
 * Tests the mapping between enum values and their texts, and how such enums are read and written
 * as JSON. A value can be read from a plain string or from an object with one key and a null, such
 * as {"read": null}. Reading from a parsed value and reading from text are tested apart, because
 * their messages differ: errors from text carry a line and column, and some are worded
 * differently.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_records.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/enums.hpp"

namespace morvane::json {
namespace {

using namespace test_records;

// Gathers the texts in the order given, so a whole enum can be compared with one list.
template <class E>
std::vector<std::string> all_texts(std::initializer_list<E> values) {
  std::vector<std::string> out;
  for (E v : values) out.emplace_back(enum_text(v));
  return out;
}

TEST(UnitEnum, TextsInDeclarationOrder) {
  using S = std::vector<std::string>;
  EXPECT_EQ(all_texts({FileAccessTier::Read, FileAccessTier::Write, FileAccessTier::Delete}),
            (S{"read", "write", "delete"}));
  EXPECT_EQ(all_texts({FilterMode::Whitelist, FilterMode::Blacklist}), (S{"whitelist", "blacklist"}));
  EXPECT_EQ(all_texts({ProcessContextMode::None, ProcessContextMode::All, ProcessContextMode::Inputs}),
            (S{"none", "all", "inputs"}));
  EXPECT_EQ(all_texts({RunMode::Chat, RunMode::Plan, RunMode::ProcessNode}), (S{"chat", "plan", "process_node"}));
  EXPECT_EQ(all_texts({ProcessFileAccessMode::ReadOnly, ProcessFileAccessMode::Full}), (S{"read_only", "full"}));
  EXPECT_EQ(all_texts({DesktopQualityFailureCategory::Assertion, DesktopQualityFailureCategory::Model,
                       DesktopQualityFailureCategory::Infrastructure, DesktopQualityFailureCategory::Approval}),
            (S{"assertion", "model", "infrastructure", "approval"}));
  // These texts are capitalized, unlike those of the other enums here, so the lower-case "none" is
  // refused further down.
  EXPECT_EQ(all_texts({ModelToolChoice::Auto, ModelToolChoice::None}), (S{"Auto", "None"}));

  EXPECT_EQ(enum_rank(FileAccessTier::Read), 0u);
  EXPECT_EQ(enum_rank(FileAccessTier::Delete), 2u);
  // Tiers are ordered Read, Write, Delete. The first argument of tier_at_least is the tier held
  // and the second the one required, so Delete satisfies Write but Read does not.
  EXPECT_TRUE(compare_tiers(FileAccessTier::Read, FileAccessTier::Write) < 0);
  EXPECT_TRUE(compare_tiers(FileAccessTier::Delete, FileAccessTier::Write) > 0);
  EXPECT_TRUE(tier_at_least(FileAccessTier::Delete, FileAccessTier::Write));
  EXPECT_FALSE(tier_at_least(FileAccessTier::Read, FileAccessTier::Write));
}

TEST(UnitEnum, TextsMatchExactly) {
  struct Case {
    std::string text;
    std::string error;
  };
  // There is no trimming and no case folding, and an empty text is reported as an unknown variant
  // like the rest.
  const std::vector<Case> tiers = {
      {"Read", "unknown variant `Read`, expected one of `read`, `write`, `delete`"},
      {"READ", "unknown variant `READ`, expected one of `read`, `write`, `delete`"},
      {" read", "unknown variant ` read`, expected one of `read`, `write`, `delete`"},
      {"", "unknown variant ``, expected one of `read`, `write`, `delete`"},
  };
  for (const auto& c : tiers) {
    auto r = enum_from_text<FileAccessTier>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // With two variants the message joins them with "or"; with three, as above, it says "one of" and
  // lists them.
  EXPECT_EQ(enum_from_text<ModelToolChoice>("none").error(), "unknown variant `none`, expected `Auto` or `None`");
  EXPECT_EQ(enum_from_text<FilterMode>("allow").error(), "unknown variant `allow`, expected `whitelist` or `blacklist`");
  EXPECT_EQ(enum_from_text<ModelToolChoice>("None"), ModelToolChoice::None);
  EXPECT_EQ(enum_from_text<RunMode>("process_node"), RunMode::ProcessNode);
}

TEST(UnitEnum, ReadFromParsedValue) {
  struct Case {
    std::string input;
    std::optional<FileAccessTier> value;
    std::string error;
  };
  // The object form needs exactly one key, and its value must be null. An empty object and one
  // with two keys give the same message, even when both keys are valid variants.
  const std::vector<Case> cases = {
      {R"("write")", FileAccessTier::Write, ""},
      {R"({"read": null})", FileAccessTier::Read, ""},
      {R"({"delete": null})", FileAccessTier::Delete, ""},
      {R"({"read": 1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"read": null, "write": null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"Read": null})", std::nullopt, "unknown variant `Read`, expected one of `read`, `write`, `delete`"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected string or map"},
      {R"(["read"])", std::nullopt, "invalid type: sequence, expected string or map"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
  };
  // A case with a value must succeed; one without must fail with the given error.
  for (const auto& c : cases) {
    auto r = from_json_value<FileAccessTier>(nlohmann::json::parse(c.input));
    if (c.value) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
  }
}

TEST(UnitEnum, ReadFromText) {
  struct Case {
    std::string input;
    std::optional<FilterMode> value;
    std::string error;
  };
  // Columns point at the last character read: 7 is the closing quote of "black", 14 is the 1 in
  // {"blacklist":1}, and 19 is the final brace of the object with two keys. There the key count is
  // reported, although "a" is no variant either. The bare 7 is said to need a variant identifier,
  // where the parsed value above asks for a string or map.
  const std::vector<Case> cases = {
      {R"({"blacklist":null})", FilterMode::Blacklist, ""},
      {R"("black")", std::nullopt, "unknown variant `black`, expected `whitelist` or `blacklist` at line 1 column 7"},
      {R"({"blacklist":1})", std::nullopt, "invalid type: integer `1`, expected unit at line 1 column 14"},
      {R"({"a":null,"b":null})", std::nullopt, "invalid value: map, expected map with a single key at line 1 column 19"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected variant identifier at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<FilterMode>(c.input);
    if (c.value) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
  }
}

TEST(UnitEnum, OptionalEnumWrittenAsNullOrLeftOut) {
  // An empty optional has two written forms, depending on the record: RunState keeps the key with
  // a null, while QualityResult leaves the key out, in the text as well as in the value.
  EXPECT_EQ(to_json_text(RunState{3, std::nullopt}), R"({"turn":3,"runMode":null})");
  EXPECT_EQ(to_json_text(RunState{3, RunMode::ProcessNode}), R"({"turn":3,"runMode":"process_node"})");
  EXPECT_EQ(to_json_text(QualityResult{"s", std::nullopt}), R"({"step":"s"})");
  EXPECT_EQ(to_json_value(QualityResult{"s", std::nullopt}), nlohmann::json::parse(R"({"step":"s"})"));
  EXPECT_EQ(to_json_text(QualityResult{"s", DesktopQualityFailureCategory::Infrastructure}),
            R"({"step":"s","failure_category":"infrastructure"})");
}

}  // namespace
}  // namespace morvane::json
