/*
 * Checks how one manifest item, the signed envelope and the whole manifest are read from JSON
 * text, and how an item is written back. Each reader returns either a value or an error text, so
 * the tests assert on has_value() before they dereference, and the refusal tables look for a
 * fragment of the error. An item has two written forms: the full one, which must survive a read
 * and a second write unchanged, and the stored one, which leaves out the key, the download address
 * and the secret values. Cases are plain JSON literals, so a new rule normally needs only a new
 * row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "enterprise/manifest_records.hpp"
#include "mcp/managed_resource_verification.hpp"

namespace morvane::enterprise {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds just the four required keys. It also serves further down as the valid first artifact of a
// list whose second entry is broken, so it must stay readable by itself.
constexpr const char* kSmallest = R"({"id":"a","kind":"x","name":"n","revision":"1"})";

// Reading four keys must still produce a complete record, because the writer puts out every key,
// using null or an empty array where the input had nothing.
TEST(ManifestItem, SmallestItemTakesDefaultsAndWritesAll48KeysInOrder) {
  auto item = deserialize_manifest_item(kSmallest);
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_TRUE(item->enabled);
  EXPECT_TRUE(item->autostart);
  EXPECT_FALSE(item->managed);
  EXPECT_EQ(item->publisher_policy, "observe");
  EXPECT_FALSE(item->snapshot_json.has_value());

  const auto text = serialize_manifest_item(*item);
  // ordered_json keeps the keys in the order of the text. Plain json would sort them, and the
  // position checks below would then prove nothing about the writer.
  const auto written = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(written.size(), 48U);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys.front(), "path");
  EXPECT_EQ(keys[4], "id");
  EXPECT_EQ(keys[29], "installed_files");
  EXPECT_EQ(keys.back(), "locked");
  EXPECT_TRUE(written["snapshot_json"].is_null());
  EXPECT_EQ(written["args"], nlohmann::ordered_json::array());
  EXPECT_EQ(written["enabled"], true);

  // Comparing the two texts, not the two records, also covers key order and the way nulls are
  // written.
  auto again = deserialize_manifest_item(text);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(serialize_manifest_item(*again), text);
}

TEST(ManifestItem, ReadRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each row starts from a readable item and spoils one thing. The first shows that a repeated key
  // is refused even when its earlier value was null. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer can hold. The installed file's size may not be negative, unlike
  // archive_size_bytes, which the next test reads as -1.
  const std::vector<Case> cases = {
      {R"({"path":null,"id":"a","kind":"x","name":"n","revision":"1","path":"/p"})", "duplicate field `path`"},
      {R"({"kind":"x","name":"n"})", "missing field `id`"},
      {R"({"id":"a","kind":"x","name":"n","revision":1})", "invalid type"},
      {R"({"id":"a","kind":"x","name":"n","revision":"1","enabled":null})", "invalid type"},
      {R"({"id":"a","kind":"x","name":"n","revision":"1","tier":"READ"})", "unknown variant `READ`"},
      {R"({"id":"a","kind":"x","name":"n","revision":"1","archive_size_bytes":1.5})", "invalid type"},
      {R"({"id":"a","kind":"x","name":"n","revision":"1","archive_size_bytes":9223372036854775808})", "invalid"},
      {R"({"id":"a","kind":"x","name":"n","revision":"1","headers":[{"name":"h"}]})",
       "missing field `value_template`"},
      {R"({"id":"a","kind":"x","name":"n","revision":"1","installed_files":[{"path":"p","size_bytes":-1,"sha256":"s"}]})",
       "invalid"},
  };
  for (const auto& c : cases) {
    auto item = deserialize_manifest_item(c.text);
    // The input is printed on failure because the loop has no other way to show which row broke.
    ASSERT_FALSE(item.has_value()) << c.text;
    EXPECT_THAT(item.error(), HasSubstr(c.error)) << c.text;
  }
}

// The reader is lenient in three ways: an unknown key is skipped whatever its value, a null leaves
// an optional field empty, and archive_size_bytes may be negative. The camel-case skillName counts
// as unknown, so its number 5 neither fills skill_name nor causes a type error.
TEST(ManifestItem, ReadsUnknownKeysNullsAndNegativeSizes) {
  auto item = deserialize_manifest_item(
      R"({"id":"a","kind":"other","name":"n","revision":"1","report_url":{"x":[1]},"skillName":5,)"
      R"("snapshot_json":null,"tier":"write","archive_size_bytes":-1,)"
      R"("variables":[{"name":"k","secret":true}],"config_json":{"b":1,"a":[true]}})");
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_FALSE(item->skill_name.has_value());
  EXPECT_FALSE(item->snapshot_json.has_value());
  EXPECT_EQ(item->tier, json::FileAccessTier::Write);
  EXPECT_EQ(item->archive_size_bytes, -1);
  ASSERT_EQ(item->variables.size(), 1U);
  EXPECT_FALSE(item->variables[0].configured);
  // Plain json compares objects without regard to key order, which suits this part, where only the
  // values matter. The variable comes back with value null and configured false, although the
  // input gave neither.
  const auto written = nlohmann::json::parse(serialize_manifest_item(*item));
  EXPECT_EQ(written["tier"], "write");
  EXPECT_EQ(written["archive_size_bytes"], -1);
  EXPECT_EQ(written["config_json"], nlohmann::json::parse(R"({"a":[true],"b":1})"));
  EXPECT_EQ(written["variables"][0], nlohmann::json::parse(R"({"name":"k","value":null,"secret":true,"configured":false})"));
}

// The stored text must not carry secrets, yet the record it was made from has to stay intact. A
// variable loses its value only when it is marked secret: "hidden" goes, "plain" stays.
TEST(ManifestItem, StoredCopyDropsKeyDownloadAndSecretValues) {
  auto item = deserialize_manifest_item(
      R"({"id":"a","kind":"mcp_http","name":"n","revision":"1","api_key":"sk-1","download_url":"https://d/x",)"
      R"("variables":[{"name":"s","value":"hidden","secret":true},{"name":"p","value":"plain"}],)"
      R"("installed_files":[{"path":"a.txt","size_bytes":3,"sha256":"ab"}]})");
  ASSERT_TRUE(item.has_value()) << item.error();
  const auto stored_text = manifest_json_text(*item);
  // Searching the whole text catches a secret that leaks under any key, which the checks by key
  // below would miss.
  EXPECT_EQ(stored_text.find("sk-1"), std::string::npos);
  EXPECT_EQ(stored_text.find("hidden"), std::string::npos);
  const auto stored = nlohmann::ordered_json::parse(stored_text);
  EXPECT_TRUE(stored["api_key"].is_null());
  EXPECT_TRUE(stored["download_url"].is_null());
  EXPECT_TRUE(stored["variables"][0]["value"].is_null());
  EXPECT_EQ(stored["variables"][1]["value"], "plain");
  // dump() on the ordered form pins the key order inside a file entry as well as its values.
  EXPECT_EQ(stored["installed_files"][0].dump(), R"({"path":"a.txt","size_bytes":3,"sha256":"ab"})");
  // The lower areas' narrow view reads the receipt back from the stored copy.
  auto receipt = mcp::read_installed_files(stored_text);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  ASSERT_EQ(receipt->size(), 1U);
  EXPECT_EQ((*receipt)[0].size_bytes, 3U);
  // The item in memory keeps what the installers need.
  EXPECT_EQ(item->api_key, "sk-1");
  EXPECT_EQ(item->variables[0].value, "hidden");
}

TEST(ManifestResponse, EnvelopeAndManifestForms) {
  // Missing envelope fields become empty strings and are no read error. The refusal of such an
  // envelope is left to verify_signed_manifest.
  auto empty = parse_signed_manifest_response("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->contract_version.empty() && empty->payload.empty() && empty->signature.empty());
  // A JSON array fills the envelope by position, contract version first and algorithm second. Here
  // two elements are enough, and the remaining fields may be left out.
  auto positional = parse_signed_manifest_response(R"(["signed-manifest-v2","Ed25519"])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->algorithm, "Ed25519");
  EXPECT_TRUE(parse_signed_manifest_response(R"({"x":1,"key_id":"k"})").has_value());

  struct Case {
    std::string text;
    std::string error;
  };
  // A field may be absent but not null, and the payload has to be a string, so a manifest object
  // placed there directly is refused.
  const std::vector<Case> envelope_refusals = {
      {R"({"payload":{"manifest_id":"m"}})", "invalid type"},
      {R"({"signature":null})", "invalid type"},
      {R"({"payload":"a","payload":"b"})", "duplicate field `payload`"},
  };
  for (const auto& c : envelope_refusals) {
    auto read = parse_signed_manifest_response(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_THAT(read.error(), HasSubstr(c.error));
  }

  // Has neither braces nor a manifest_version, so that each case can add its own version and close
  // the object itself.
  const std::string head = R"("manifest_id":"m","enterprise_id":"e","member_id":"u","issued_at":"t")";
  auto zero = parse_manifest_response("{" + head + R"(,"manifest_version":0,"file_access_policy_version":null,)"
                                      R"("expires_at":null,"role":null})");
  ASSERT_TRUE(zero.has_value()) << zero.error();
  // Version 0 is readable here. It is validate_manifest_header that refuses it later, with an
  // error of its own.
  EXPECT_EQ(zero->manifest_version, 0U);
  EXPECT_FALSE(zero->file_access_policy_version || zero->expires_at || zero->role);
  EXPECT_TRUE(zero->artifacts.empty());

  // The number rows separate wrong type (1.5, "7") from out of range: -1 for an unsigned version,
  // and 4294967296, which is 2^32 and so one above the 32-bit maximum. A null artifacts list is
  // refused although a missing one reads as empty. In the last row the first artifact is sound and
  // the second lacks its revision, which shows that one bad item fails the whole manifest.
  const std::vector<Case> manifest_refusals = {
      {"{" + head + R"(,"manifest_version":-1})", "invalid"},
      {"{" + head + R"(,"manifest_version":1.5})", "invalid type"},
      {"{" + head + R"(,"manifest_version":"7"})", "invalid type"},
      {"{" + head + R"(,"manifest_version":1,"file_access_policy_version":4294967296})", "invalid"},
      {"{" + head + R"(,"manifest_version":1,"artifacts":null})", "invalid type"},
      {"{" + head + R"(,"manifest_version":1} {})", "trailing characters"},
      {R"({"manifest_version":1,"enterprise_id":"e"})", "missing field `manifest_id`"},
      {"{" + head + R"(,"manifest_version":1,"artifacts":[)" + kSmallest +
           R"(,{"id":"b","kind":"x","name":"n"}]})",
       "missing field `revision`"},
  };
  for (const auto& c : manifest_refusals) {
    auto read = parse_manifest_response(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace morvane::enterprise
