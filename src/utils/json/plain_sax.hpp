#pragma once

// A quick reader for the plain JSON most peers send, reporting to a handler
// of nlohmann's SAX interface (see nlohmann::json::sax_parse). nlohmann's
// lexer goes byte by byte through several buffers; this one copies runs of
// plain text at once. It gives up on anything out of the ordinary (\u
// escapes, a byte order mark, integers of more than 18 digits, numbers out
// of the double range, nesting deeper than 512, and every error), so that
// nlohmann's parser, started over, has the last word.
//
// A handler with `static constexpr bool takes_views = true` gets its texts
// and keys as std::string_view instead: a view into the read text when the
// text has no escape, else into a buffer that the next text may overwrite.
// A handler with `bool skips_value()`, asked after each key, gets no events
// for the member's value when it answers true; the value is still read and
// must be as plain as any other.

#include <bit>
#include <charconv>
#include <concepts>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "utils/utf8.hpp"

namespace morvane::json {

// What a one-letter escape after a backslash stands for ('\n' for "n"), or
// '\0' when the letter is not one.
inline char short_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return '\0';
  }
}

namespace plain_sax_detail {

// Texts are scanned eight bytes at a time, read as a little-endian word.
static_assert(std::endian::native == std::endian::little);

// The high bit of each of the eight bytes that ends a run of plain text (a
// quote, a backslash, a control byte or a byte of a UTF-8 sequence), or
// zero. The lowest bit set is always a true one: a false one can only
// follow a true one, through a borrow.
inline std::uint64_t plain_run_ends(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto below = [](std::uint64_t w, std::uint64_t limit) { return (w - ones * limit) & ~w & highs; };
  const std::uint64_t quote = word ^ (ones * '"');
  const std::uint64_t backslash = word ^ (ones * '\\');
  return (word & highs) | below(word, 0x20) | below(quote, 1) | below(backslash, 1);
}

template <class Handler>
concept TakesViews = requires { requires Handler::takes_views; };

template <class Handler>
concept SkipsValues = requires(Handler& handler) {
  { handler.skips_value() } -> std::convertible_to<bool>;
};

// Takes no events: a value that a handler skips is read only to be checked.
struct NoEvents {
  static constexpr bool takes_views = true;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string_view) { return true; }
  bool key(std::string_view) { return true; }
  bool start_object(std::size_t) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
};

template <class Handler>
class PlainSax {
 public:
  PlainSax(std::string_view text, Handler& handler) : text_(text), handler_(handler) {}

  bool document() {
    if (!value(handler_, 0)) return false;
    blanks();
    return i_ == text_.size();
  }

 private:
  static constexpr int kDepth = 512;

  void blanks() {
    // Most tokens follow one another without any.
    if (i_ < text_.size() && static_cast<unsigned char>(text_[i_]) > ' ') return;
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

  // The events go to `sink`: the handler, or NoEvents for a skipped value.
  template <class Sink>
  bool value(Sink& sink, int depth) {
    blanks();
    if (i_ >= text_.size() || depth > kDepth) return false;
    switch (text_[i_]) {
      case '{': return object(sink, depth);
      case '[': return array(sink, depth);
      case '"': return string(text_buffer_, read_) && deliver(sink, read_, text_buffer_, false);
      case 't': return word("true") && sink.boolean(true);
      case 'f': return word("false") && sink.boolean(false);
      case 'n': return word("null") && sink.null();
      default: return number(sink);
    }
  }

  template <class Sink>
  bool object(Sink& sink, int depth) {
    ++i_;
    if (!sink.start_object(static_cast<std::size_t>(-1))) return false;
    if (next_is('}')) return sink.end_object();
    do {
      blanks();
      if (i_ >= text_.size() || text_[i_] != '"' || !string(key_buffer_, read_) ||
          !deliver(sink, read_, key_buffer_, true))
        return false;
      if (!next_is(':')) return false;
      if constexpr (SkipsValues<Sink>) {
        if (sink.skips_value()) {
          NoEvents none;
          if (!value(none, depth + 1)) return false;
          continue;
        }
      }
      if (!value(sink, depth + 1)) return false;
    } while (next_is(','));
    return next_is('}') && sink.end_object();
  }

  template <class Sink>
  bool array(Sink& sink, int depth) {
    ++i_;
    if (!sink.start_array(static_cast<std::size_t>(-1))) return false;
    if (next_is(']')) return sink.end_array();
    do {
      if (!value(sink, depth + 1)) return false;
    } while (next_is(','));
    return next_is(']') && sink.end_array();
  }

  // A text or key, as a view or in `buffer`, which holds it already when it
  // had escapes.
  template <class Sink>
  bool deliver(Sink& sink, std::string_view read, std::string& buffer, bool is_key) {
    if constexpr (TakesViews<Sink>) {
      return is_key ? sink.key(read) : sink.string(read);
    } else {
      if (read.data() != buffer.data()) buffer.assign(read);
      return is_key ? sink.key(buffer) : sink.string(buffer);
    }
  }

  // The string at the opening quote at i_, its escapes undone: a view into
  // the text when it has none, else the whole of `buffer`.
  bool string(std::string& buffer, std::string_view& out) {
    ++i_;
    const std::size_t first = i_;
    // Once an escape was met: where the bytes not yet copied to the buffer start.
    std::size_t pending = std::string_view::npos;
    for (;;) {
      bool at_end_of_run = false;
      while (i_ + 8 <= text_.size()) {
        std::uint64_t word;
        std::memcpy(&word, text_.data() + i_, 8);
        if (const std::uint64_t ends = plain_run_ends(word); ends != 0) {
          i_ += static_cast<std::size_t>(std::countr_zero(ends)) / 8;
          at_end_of_run = true;
          break;
        }
        i_ += 8;
      }
      while (!at_end_of_run && i_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      if (i_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (c == '"') {
        if (pending == std::string_view::npos) {
          out = text_.substr(first, i_ - first);
        } else {
          buffer.append(text_.data() + pending, i_ - pending);
          out = buffer;
        }
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // nlohmann takes the same well-formed UTF-8 as the strict reader.
        const Utf8Step step = scan_utf8(text_, i_);
        if (step.kind != Utf8Step::Kind::scalar) return false;
        i_ += step.length;
        continue;
      }
      const char escaped = i_ + 1 < text_.size() ? short_escape(text_[i_ + 1]) : '\0';
      if (escaped == '\0') return false;
      if (pending == std::string_view::npos) {
        buffer.clear();
        pending = first;
      }
      buffer.append(text_.data() + pending, i_ - pending);
      buffer.push_back(escaped);
      i_ += 2;
      pending = i_;
    }
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') ++i_;
    return i_ > start;
  }

  template <class Sink>
  bool number(Sink& sink) {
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
        return std::from_chars(first, last, value).ec == std::errc() && sink.number_integer(value);
      }
      std::uint64_t value = 0;
      return std::from_chars(first, last, value).ec == std::errc() && sink.number_unsigned(value);
    }
    double value = 0;
    const auto read = std::from_chars(first, last, value);
    if (read.ec != std::errc() || read.ptr != last || !std::isfinite(value)) return false;
    number_text_.assign(first, last);
    return sink.number_float(value, number_text_);
  }

  std::string_view text_;
  Handler& handler_;
  std::size_t i_ = 0;
  std::string text_buffer_;
  std::string key_buffer_;
  std::string_view read_;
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
