/*
 * Checks a RawJson member inside an ordinary record: its stored text goes into the written output
 * as it stands, and reading turns parsed input back into such text.
 */
#include "utils/json/raw_json.hpp"

#include <gtest/gtest.h>

#include "utils/json/test_records.hpp"

namespace morvane::json {
namespace {

struct Holder {
  RawJson inner;
  std::optional<RawJson> maybe;
};
inline auto json_record(Of<Holder>) {
  return record<Holder>("Holder", field(&Holder::inner, "inner"), field(&Holder::maybe, "maybe"));
}

TEST(RawJson, NestedTextKeepsTheOrderOfItsOwnWriter) {
  const test_records::StepCursor cursor{"2026-01-01", "s1"};
  const Holder holder{raw_json_of(cursor), std::nullopt};
  EXPECT_EQ(to_json_text(holder), R"({"inner":{"createdAt":"2026-01-01","id":"s1"},"maybe":null})");
  // Only the outer record is indented; the nested text stays on one line.
  EXPECT_EQ(to_json_indented(holder), "{\n  \"inner\": {\"createdAt\":\"2026-01-01\",\"id\":\"s1\"},\n  \"maybe\": null\n}");
  // As an in-memory value it is a value like any other.
  EXPECT_EQ(to_json_value(holder)["inner"]["id"], "s1");
  // Text taken from input comes back with sorted keys, so z before a is not preserved.
  auto read = from_json_text<Holder>(R"({"inner":{"z":1,"a":[true]},"maybe":null})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->inner.text, R"({"a":[true],"z":1})");
}

}  // namespace
}  // namespace morvane::json
