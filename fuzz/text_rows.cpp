// Rows of a local text file: the same bytes fed in pieces or whole give the
// same rows, the same refusal and the same digest, and a row hands over no
// more than its reader keeps.

#include <cstdint>
#include <string_view>
#include <string>
#include <vector>

#include "file_access/local_files/text_row_stream.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace morvane;

struct Row {
  std::size_t number;
  std::string kept;
  std::size_t length;
  bool operator==(const Row&) const = default;
};

// Asks for every row but every third, with windows taken from its number.
class Sink : public file_access::TextRowSink {
 public:
  file_access::RowNeed need(std::size_t row) override {
    if (row % 3 == 0) return {};
    return {true, row % 4, row % 5 == 0 ? SIZE_MAX : row % 7};
  }
  void row(std::size_t row, std::string_view kept, std::size_t length) override {
    // At most four bytes a kept character, and nothing from a row no longer
    // than what is skipped.
    const auto asked = need(row);
    const bool too_long = asked.keep < SIZE_MAX / 4 && kept.size() > 4 * asked.keep;
    const bool past_end = length <= asked.skip && !kept.empty();
    if (too_long || past_end) fuzz::property_violated("a row handed over more than its reader keeps");
    rows.push_back({row, std::string(kept), length});
  }
  std::vector<Row> rows;
};

struct Outcome {
  std::vector<Row> rows;
  std::string error;
  std::size_t count = 0;
  std::string digest;
};

Outcome read(std::string_view text, std::size_t piece) {
  Sink sink;
  file_access::TextRowStream stream(sink);
  Outcome outcome;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (auto fed = stream.feed(text.substr(at, piece)); !fed) {
      outcome.error = fed.error();
      return outcome;
    }
  }
  auto count = stream.finish();
  if (!count) {
    outcome.error = count.error();
    return outcome;
  }
  outcome.rows = std::move(sink.rows);
  outcome.count = *count;
  outcome.digest = stream.sha256_hex();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::FuzzInput input(data, size);
  const auto text = input.rest();
  const Outcome whole = read(text, text.size() + 1);
  const Outcome pieces = read(text, fuzz::chunk_size_for(text, 7));
  fuzz::show(whole.error.empty() ? std::to_string(whole.count) + " rows" : whole.error);
  if (whole.error != pieces.error) fuzz::property_violated("pieces and the whole text are refused differently");
  if (whole.rows != pieces.rows || whole.count != pieces.count || whole.digest != pieces.digest)
    fuzz::property_violated("pieces and the whole text give different rows");
  return 0;
}
