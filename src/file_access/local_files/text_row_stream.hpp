#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "utils/sha256.hpp"

namespace morvane::file_access {

inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// What a reader needs of the next row: its first `skip` characters are
// only counted, the next `keep` are handed over, the rest only counted.
struct RowNeed {
  bool wanted = false;
  std::size_t skip = 0;
  std::size_t keep = 0;
};

// Receives the rows of a text in order.
class TextRowSink {
 public:
  virtual ~TextRowSink() = default;
  // Asked before each row (1-based).
  virtual RowNeed need(std::size_t row) = 0;
  // A wanted row: `kept` are the characters after the skipped ones (at most
  // `keep`), `length` the row's whole length in characters.
  virtual void row(std::size_t row, std::string_view kept, std::size_t length) = 0;
};

// Splits UTF-8 text arriving in pieces into rows at line feeds (a carriage
// return right before one is dropped; a final line feed starts no empty
// row), validates it, hashes every byte and holds no more of a row than its
// reader keeps, so a file of any size streams through in bounded memory.
class TextRowStream {
 public:
  explicit TextRowStream(TextRowSink& sink) : sink_(sink) {}

  // Fails with kNotUtf8 at the first invalid sequence.
  std::expected<void, std::string> feed(std::string_view bytes);
  // Ends the text; returns the number of rows.
  std::expected<std::size_t, std::string> finish();
  // Lower-case hex SHA-256 of every byte fed; after finish.
  std::string sha256_hex();

 private:
  void take_valid(std::string_view text);
  void start_row();
  void add_char(std::string_view character);
  // Characters without a line feed or carriage return.
  void add_run(std::string_view run);
  void end_row();

  TextRowSink& sink_;
  Sha256 hash_;
  std::string carry_;  // the start of a character cut off by a piece's end
  bool in_row_ = false;
  bool pending_cr_ = false;
  std::size_t rows_ = 0;
  RowNeed need_;
  std::size_t length_ = 0;
  std::string kept_;
  std::string digest_;
};

}  // namespace morvane::file_access
