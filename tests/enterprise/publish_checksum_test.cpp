/*
 * Fixes the exact text that a process snapshot is turned into before hashing, and the SHA-256 that
 * results. Whoever computes the checksum elsewhere has to arrive at the same bytes, so key order,
 * number forms and escapes are compared literally. Leaving out the algorithm means the same as
 * naming "morvane-json-v1".
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "enterprise/publish_checksum.hpp"

namespace morvane::enterprise::publish_checksum_test {
namespace {

using nlohmann::json;

TEST(SnapshotChecksum, WritesTheCanonicalTextAndHashesIt) {
  const auto value = json::parse(R"({"b":1,"a":"x<y","c":[1.0,1e2,0.1]})");
  // Keys are sorted, '<' is escaped, and a float keeps a fraction, so 1e2 becomes 100.0.
  EXPECT_EQ(snapshot_checksum_text(value), R"({"a":"x\u003cy","b":1,"c":[1.0,100.0,0.1]})");
  EXPECT_EQ(verify_process_snapshot_checksum(value, std::nullopt).value(),
            "f4642ec910f43c5204319da62b175f940507ee3acec3f1fd22ca08294bc64934");
  EXPECT_EQ(verify_process_snapshot_checksum(value, "morvane-json-v1").value(),
            "f4642ec910f43c5204319da62b175f940507ee3acec3f1fd22ca08294bc64934");
}

TEST(SnapshotChecksum, NumbersStringsAndKeysTable) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The integer 10^22 does not fit into 64 bits, so the parser reads it as a float and it comes
  // out as 1e22. Keys sort by byte value: 'B' (0x42), '_' (0x5f), 'a' (0x61). The accented letter
  // stays as UTF-8, and the escaped slash is written plain.
  const Case cases[] = {
      {"1e16", "1e16"},
      {"0.00001", "0.00001"},
      {"1.5e-7", "1.5e-7"},
      {"10000000000000000000000", "1e22"},
      {"-2.5", "-2.5"},
      {"0.0", "0.0"},
      {"-7", "-7"},
      {"123456789012", "123456789012"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":1,"B":2,"_":3})", R"({"B":2,"_":3,"a":1})"},
      {R"("a&b>c\u2028\u2029é\u0001\t\/")", "\"a\\u0026b\\u003ec\\u2028\\u2029\xc3\xa9\\u0001\\t/\""},
      {"[true,false,null]", "[true,false,null]"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_checksum_text(json::parse(c.json)), c.text) << c.json;
}

TEST(SnapshotChecksum, RefusesAnyOtherAlgorithm) {
  // The name is compared exactly: a capital or a leading blank is enough for a refusal, and the
  // error quotes it as given.
  for (const char* algorithm : {"Morvane-json-v1", " morvane-json-v1", "sha256"})
    EXPECT_EQ(verify_process_snapshot_checksum(json::object(), std::string(algorithm)).error(),
              std::string("Unsupported enterprise process snapshot checksum algorithm '") + algorithm + "'.");
}

}  // namespace
}  // namespace morvane::enterprise::publish_checksum_test
