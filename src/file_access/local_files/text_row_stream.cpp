#include "file_access/local_files/text_row_stream.hpp"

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

void TextRowStream::take_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view character = text.substr(pos, width);
    pos += width;
    if (!in_row_) start_row();
    if (character == "\n") {
      pending_cr_ = false;
      end_row();
      continue;
    }
    if (pending_cr_) {
      pending_cr_ = false;
      add_char("\r");
    }
    if (character == "\r") {
      pending_cr_ = true;
      continue;
    }
    add_char(character);
  }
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
