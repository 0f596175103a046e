#include "file_access/local_files/text_row_stream.hpp"

#include <algorithm>
#include <cstdint>

#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace morvane::file_access {

std::expected<void, std::string> TextRowStream::feed(std::string_view bytes) {
  if (bytes.empty()) return {};
  hash_.update(bytes);
  std::string joined;
  if (!carry_.empty()) {
    joined = carry_ + std::string(bytes);
    carry_.clear();
    bytes = joined;
  }
  auto valid = validate_utf8(bytes);
  if (!valid) {
    // A character cut off by the end of this piece continues in the next.
    if (valid.error().error_len) return std::unexpected(std::string(kNotUtf8));
    carry_.assign(bytes.substr(valid.error().valid_up_to));
    bytes = bytes.substr(0, valid.error().valid_up_to);
  }
  take_valid(bytes);
  return {};
}

namespace {

bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

std::size_t characters_in(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += starts_character(byte);
  return count;
}

// The byte offset of the character `n` characters into `text`, or its size.
std::size_t offset_of_character(std::string_view text, std::size_t n) {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (!starts_character(text[pos])) continue;
    if (n == 0) return pos;
    --n;
  }
  return text.size();
}

}  // namespace

// Runs of characters between line ends are taken whole: a row of hundreds of
// megabytes costs a count, not a step per character.
void TextRowStream::take_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!in_row_) start_row();
    const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    if (end > pos) {
      if (pending_cr_) {
        pending_cr_ = false;
        add_char("\r");
      }
      add_run(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    if (text[pos++] == '\n') {
      pending_cr_ = false;
      end_row();
      continue;
    }
    // A carriage return: dropped if a line feed comes next.
    if (pending_cr_) add_char("\r");
    pending_cr_ = true;
  }
}

void TextRowStream::add_run(std::string_view run) {
  const std::size_t count = characters_in(run);
  if (need_.wanted && need_.keep > 0) {
    // The run's characters among the row's kept ones, [skip, skip + keep).
    const std::size_t from = std::max(need_.skip, length_);
    const std::size_t to = std::min(need_.skip + std::min(need_.keep, SIZE_MAX - need_.skip), length_ + count);
    if (from < to) {
      const std::size_t first = offset_of_character(run, from - length_);
      const std::size_t past = first + offset_of_character(run.substr(first), to - from);
      kept_.append(run.substr(first, past - first));
    }
  }
  length_ += count;
}

void TextRowStream::start_row() {
  in_row_ = true;
  ++rows_;
  need_ = sink_.need(rows_);
  length_ = 0;
  kept_.clear();
}

void TextRowStream::add_char(std::string_view character) {
  if (need_.wanted && length_ >= need_.skip && length_ - need_.skip < need_.keep) kept_.append(character);
  ++length_;
}

void TextRowStream::end_row() {
  if (need_.wanted) sink_.row(rows_, kept_, length_);
  in_row_ = false;
  kept_.clear();
}

std::expected<std::size_t, std::string> TextRowStream::finish() {
  if (!carry_.empty()) return std::unexpected(std::string(kNotUtf8));
  if (in_row_) {
    // A carriage return at the very end stays part of its row.
    if (pending_cr_) add_char("\r");
    pending_cr_ = false;
    end_row();
  }
  digest_ = lower_hex(hash_.finish());
  return rows_;
}

std::string TextRowStream::sha256_hex() { return digest_; }

}  // namespace morvane::file_access
