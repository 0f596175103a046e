// The strict JSON reader: text to node tree, to value and into declared
// records. Whatever it accepts must be written back as text it reads again to
// the same thing.

#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "utils/json/canonical.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/strict_equal.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/json/test_records.hpp"

namespace {

using namespace morvane;

// Refused text ends the check at once, so only input that the reader accepts is held to the round
// trip.
void value_round_trip(std::string_view text) {
  auto value = json::parse_json_text(text);
  if (!value) return;
  // Both writers start from the same value, and each text is checked on its own, so a fault in
  // either one stops the run.
  for (const std::string& written : {json::write_json_compact(*value), json::canonical_json(*value)}) {
    auto again = json::parse_json_text(written);
    if (!again) fuzz::property_violated("written JSON is not read back");
    if (!json::json_equal_strict(*value, *again)) fuzz::property_violated("JSON read back differs");
  }
}

// T is never deduced from the text, so each caller names the record type to read.
template <class T>
void record_round_trip(std::string_view text) {
  auto record = json::from_json_text<T>(text);
  if (!record) return;
  const std::string written = json::to_json_text(*record);
  auto again = json::from_json_text<T>(written);
  if (!again) fuzz::property_violated("written record is not read back");
  // Compares the second writing with the first, not with the input, whose spacing may differ; T
  // then needs no equality operator.
  if (json::to_json_text(*again) != written) fuzz::property_violated("record read back differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::FuzzInput input(data, size);
  const auto text = input.rest();
  // The tree and its conversion are run without checking the result, so only a crash shows here.
  if (auto node = json::parse_node(text)) (void)json::node_to_value(*node);
  value_round_trip(text);
  using namespace json::test_records;
  // The same text is tried as each type in turn; a type that refuses it returns early and the next
  // still runs.
  record_round_trip<Outer>(text);
  record_round_trip<Numbers>(text);
  record_round_trip<Mixed>(text);
  record_round_trip<SecretInput>(text);
  record_round_trip<EditBatch>(text);
  return 0;
}
