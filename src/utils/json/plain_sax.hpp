#pragma once

// A quick reader for the plain JSON most peers send, reporting to a handler
// of nlohmann's SAX interface (see nlohmann::json::sax_parse). nlohmann's
// lexer goes byte by byte through several buffers; this one copies runs of
// plain text at once. It gives up on anything out of the ordinary (\u
// escapes, a byte order mark, integers of more than 18 digits, numbers out
// of the double range, nesting deeper than 512, and every error), so that
// nlohmann's parser, started over, has the last word.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::json {

namespace plain_sax_detail {

template <class Handler>
class PlainSax {
 public:
  PlainSax(std::string_view text, Handler& handler) : text_(text), handler_(handler) {}

  bool document() {
    if (!value(0)) return false;
    blanks();
    return i_ == text_.size();
  }

 private:
  static constexpr int kDepth = 512;

  void blanks() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++i_;
    }
  }
  bool next_is(char c) {
    blanks();
    if (i_ >= text_.size() || text_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool word(std::string_view w) {
    if (text_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool value(int depth) {
    blanks();
    if (i_ >= text_.size() || depth > kDepth) return false;
    switch (text_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(text_buffer_) && handler_.string(text_buffer_);
      case 't': return word("true") && handler_.boolean(true);
      case 'f': return word("false") && handler_.boolean(false);
      case 'n': return word("null") && handler_.null();
      default: return number();
    }
  }

  bool object(int depth) {
    ++i_;
    if (!handler_.start_object(static_cast<std::size_t>(-1))) return false;
    if (next_is('}')) return handler_.end_object();
    do {
      blanks();
      if (i_ >= text_.size() || text_[i_] != '"' || !string(key_buffer_) || !handler_.key(key_buffer_)) return false;
      if (!next_is(':') || !value(depth + 1)) return false;
    } while (next_is(','));
    return next_is('}') && handler_.end_object();
  }

  bool array(int depth) {
    ++i_;
    if (!handler_.start_array(static_cast<std::size_t>(-1))) return false;
    if (next_is(']')) return handler_.end_array();
    do {
      if (!value(depth + 1)) return false;
    } while (next_is(','));
    return next_is(']') && handler_.end_array();
  }

  static bool continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return c >= low && c <= high;
  }

  // Well-formed UTF-8 of two to four bytes at i_ (nlohmann's own table);
  // its length, or 0.
  std::size_t multibyte() const {
    const auto at = [&](std::size_t k) -> unsigned char {
      return i_ + k < text_.size() ? static_cast<unsigned char>(text_[i_ + k]) : 0;
    };
    const unsigned char c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return continuation(at(1)) ? 2 : 0;
    if (c == 0xE0) return continuation(at(1), 0xA0) && continuation(at(2)) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return continuation(at(1)) && continuation(at(2)) ? 3 : 0;
    if (c == 0xED) return continuation(at(1), 0x80, 0x9F) && continuation(at(2)) ? 3 : 0;
    if (c == 0xF0) return continuation(at(1), 0x90) && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return continuation(at(1)) && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
    if (c == 0xF4) return continuation(at(1), 0x80, 0x8F) && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
    return 0;
  }

  // The string at the opening quote at i_, its escapes undone.
  bool string(std::string& out) {
    out.clear();
    ++i_;
    for (;;) {
      const std::size_t start = i_;
      while (i_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(text_.data() + start, i_ - start);
      if (i_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t length = multibyte();
        if (length == 0) return false;
        out.append(text_.data() + i_, length);
        i_ += length;
        continue;
      }
      if (i_ + 1 >= text_.size()) return false;
      switch (text_[i_ + 1]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false;
      }
      i_ += 2;
    }
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    const std::size_t start = i_;
    const bool negative = text_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= text_.size()) return false;
    if (text_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    const std::size_t integer_end = i_;
    bool floating = false;
    if (i_ < text_.size() && text_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
      floating = true;
    }
    if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) {
      ++i_;
      if (i_ < text_.size() && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
      if (!digits()) return false;
      floating = true;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + i_;
    if (!floating) {
      if (integer_end - start - (negative ? 1 : 0) > 18) return false;
      if (negative) {
        std::int64_t value = 0;
        return std::from_chars(first, last, value).ec == std::errc() && handler_.number_integer(value);
      }
      std::uint64_t value = 0;
      return std::from_chars(first, last, value).ec == std::errc() && handler_.number_unsigned(value);
    }
    double value = 0;
    const auto read = std::from_chars(first, last, value);
    if (read.ec != std::errc() || read.ptr != last || !std::isfinite(value)) return false;
    number_text_.assign(first, last);
    return handler_.number_float(value, number_text_);
  }

  std::string_view text_;
  Handler& handler_;
  std::size_t i_ = 0;
  std::string text_buffer_;
  std::string key_buffer_;
  std::string number_text_;
};

}  // namespace plain_sax_detail

// True when the whole text was read and reported; false when it left the
// plain subset or is not JSON, after any number of events: the handler's
// work is then to be thrown away.
template <class Handler>
bool sax_parse_plain(std::string_view text, Handler& handler) {
  return plain_sax_detail::PlainSax<Handler>(text, handler).document();
}

}  // namespace morvane::json
