#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "file_access/local_files/text_row_stream.hpp"
#include "utils/hex.hpp"
#include "utils/sha256.hpp"

namespace morvane::file_access::text_row_stream_test {
namespace {

struct Row {
  std::size_t number = 0;
  std::string kept;
  std::size_t length = 0;
  bool operator==(const Row&) const = default;
};

// Asks for rows by a rule of their number and keeps what it is given.
class RecordingSink : public TextRowSink {
 public:
  explicit RecordingSink(std::uint32_t seed) : seed_(seed) {}
  RowNeed need(std::size_t row) override { return need_of(seed_, row); }
  void row(std::size_t row, std::string_view kept, std::size_t length) override {
    rows.push_back({row, std::string(kept), length});
  }
  static RowNeed need_of(std::uint32_t seed, std::size_t row) {
    const std::uint32_t h = (seed ^ static_cast<std::uint32_t>(row) * 2654435761u) >> 3;
    if (h % 5 == 0) return {};
    return {true, h % 7, h % 3 == 0 ? SIZE_MAX : h % 11};
  }
  std::vector<Row> rows;

 private:
  std::uint32_t seed_;
};

std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.emplace_back(text.substr(i, width));
    i += width;
  }
  return out;
}

// The rows as the rules say: split at line feeds, a final one starts no
// row, one carriage return right before a line feed is dropped.
std::vector<Row> expected_rows(const std::string& text, std::uint32_t seed, std::size_t& count) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    std::string part = text.substr(start, at - start);
    if (!part.empty() && part.back() == '\r') part.pop_back();
    parts.push_back(part);
  }
  if (start < text.size()) parts.push_back(text.substr(start));
  count = parts.size();
  std::vector<Row> rows;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const RowNeed need = RecordingSink::need_of(seed, i + 1);
    if (!need.wanted) continue;
    const auto chars = characters(parts[i]);
    Row row{i + 1, "", chars.size()};
    for (std::size_t c = need.skip; c < chars.size() && c - need.skip < need.keep; ++c) row.kept += chars[c];
    rows.push_back(row);
  }
  return rows;
}

// Texts of one- to four-byte characters, carriage returns and line feeds,
// fed in pieces cut anywhere (inside characters too), give the rows, parts
// and digest the rules say.
TEST(TextRowStream, RowsOfAnyTextFedInAnyPiecesAreWhatTheRulesSay) {
  const std::vector<std::string> alphabet = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\r", "\n", "\r\n"};
  std::mt19937 random(7);
  for (std::uint32_t round = 0; round < 400; ++round) {
    std::string text;
    const std::size_t length = random() % (round < 200 ? 40 : 400);
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    RecordingSink sink(round);
    TextRowStream stream(sink);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t piece = 1 + random() % 9;
      ASSERT_TRUE(stream.feed(std::string_view(text).substr(at, piece)));
      at += piece;
    }
    auto rows = stream.finish();
    ASSERT_TRUE(rows);
    std::size_t count = 0;
    const auto expected = expected_rows(text, round, count);
    EXPECT_EQ(*rows, count) << round;
    ASSERT_EQ(sink.rows, expected) << round;
    Sha256 hash;
    hash.update(text);
    EXPECT_EQ(stream.sha256_hex(), lower_hex(hash.finish()));
  }
}

}  // namespace
}  // namespace morvane::file_access::text_row_stream_test
