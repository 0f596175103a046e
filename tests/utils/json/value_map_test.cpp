/*
 * Fills one JSON object through the whole family of value_map_put functions and compares its
 * canonical text in a single step. Since the keys come out sorted, the order of the calls does not
 * matter, except where a key is put twice. Empty optionals of each kind must appear as null and
 * not vanish.
 */
#include <gtest/gtest.h>

#include "test_records.hpp"
#include "utils/json/canonical.hpp"
#include "utils/json/value_map.hpp"

namespace morvane::json {
namespace {

using namespace test_records;

TEST(ValueMap, PutsKeepKeysSortedAndLastValue) {
  auto map = nlohmann::json::object();
  value_map_put_str(map, "name", "n");
  value_map_put_opt_str(map, "note", std::nullopt);
  value_map_put_bool(map, "enabled", true);
  // The largest unsigned 64-bit value; passing through a double or a signed integer would change
  // it.
  value_map_put_number(map, "sizeBytes", 18446744073709551615ull);
  value_map_put_number32(map, "version", 1);
  value_map_put_signed(map, "at", -5);
  value_map_put_opt_signed(map, "deadline", std::nullopt);
  value_map_put_value(map, "config", nlohmann::json::parse(R"({"b":1.0,"a":1})"));
  value_map_put_json(map, "details", std::nullopt);
  value_map_put_string_list(map, "ids", {"x", "y"});
  value_map_put_context_mode(map, "contextMode", ProcessContextMode::Inputs);
  value_map_put_filter_mode(map, "mode", FilterMode::Whitelist);
  value_map_put_access_mode(map, "access", ProcessFileAccessMode::ReadOnly);
  value_map_put_opt_tier(map, "tier", std::nullopt);
  value_map_put_opt_tier(map, "effectiveTier", FileAccessTier::Delete);
  value_map_put_record(map, "cursor", StepCursor{"t", "i"});
  value_map_put_opt_record(map, "next", std::optional<StepCursor>());
  value_map_put_record_list(map, "items", std::vector<One>{{"a"}, {"b"}});
  // Puts "name" a second time: the later value replaces "n" and the key appears once.
  value_map_put_str(map, "name", "last");
  // Enums appear as lower-case words, and 1.0 stays apart from 1.
  EXPECT_EQ(canonical_json(map),
            R"({"access":"read_only","at":-5,"config":{"a":1,"b":1.0},"contextMode":"inputs",)"
            R"("cursor":{"createdAt":"t","id":"i"},"deadline":null,"details":null,"effectiveTier":"delete",)"
            R"("enabled":true,"ids":["x","y"],"items":[{"id":"a"},{"id":"b"}],"mode":"whitelist","name":"last",)"
            R"("next":null,"note":null,"sizeBytes":18446744073709551615,"tier":null,"version":1})");
}

}  // namespace
}  // namespace morvane::json
