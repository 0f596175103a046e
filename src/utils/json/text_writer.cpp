/*
 * Turns keys, strings, numbers and whole in-memory values into JSON text appended to one growing
 * string. Each key or value first settles what is due before it, a comma and in indented text a
 * new line, from a stack with one entry per open container and a flag that a key sets. Strings are
 * scanned first: those without escapes go out in one write, the others through an escaping loop,
 * and only texts with bytes of 0x80 or more are checked as UTF-8. Callers must pair begin and end
 * calls and give each key one value.
 */
#include "utils/json/text_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "utils/utf8.hpp"

namespace morvane::json {

using namespace std::string_view_literals;

namespace {

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Writes the escape of `c` (one that needs_escape) at `out`; the end of it.
char* write_escape(char* out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"': out[1] = '"'; return out + 2;
    case '\\': out[1] = '\\'; return out + 2;
    case 0x08: out[1] = 'b'; return out + 2;
    case 0x09: out[1] = 't'; return out + 2;
    case 0x0A: out[1] = 'n'; return out + 2;
    case 0x0C: out[1] = 'f'; return out + 2;
    case 0x0D: out[1] = 'r'; return out + 2;
    default:
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = hex[c >> 4];
      out[5] = hex[c & 0xF];
      return out + 6;
  }
}

constexpr std::size_t longest_escape = 6;

#if defined(__SSE2__)
// The bytes of `chunk` that need an escape, one bit each.
[[gnu::always_inline]] inline int escape_mask(__m128i chunk) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  // Unsigned c <= 0x1F exactly when min(c, 0x1F) == c.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
  // Bit i stands for byte i of the chunk, so the lowest set bit is the earliest byte to escape.
  return _mm_movemask_epi8(
      _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash))));
}
#endif

// What a scan of a text found: whether a byte needs an escape, and whether
// one is 0x80 or more (only then can the text be ill-formed UTF-8).
struct Scan {
  bool escapes = false;
  bool high = false;
};

// Separate bits, so that the classes of many bytes can be ORed together and tested once at the
// end.
constexpr unsigned char kEscapes = 1;
constexpr unsigned char kHigh = 2;

// The class of every byte, so that short texts are scanned without a branch.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) {
    if (needs_escape(static_cast<unsigned char>(c))) classes[c] = kEscapes;
    if (c >= 0x80) classes[c] = kHigh;
  }
  return classes;
}();

constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Nonzero exactly when a byte of `word` is below `limit` (at most 0x80): the
// lowest such byte borrows nothing from below, so its top bit shows.
constexpr std::uint64_t bytes_below(std::uint64_t word, unsigned char limit) {
  // With limit 0x20, byte 0x1F wraps to 0xFF and shows its top bit, 0x20 gives 0, and 0xC3 gives
  // 0xA3 but is masked out by ~word. A borrow can also mark a byte above a true match, so the
  // result tells whether there is one, not where.
  return (word - kEveryByte * limit) & ~word & kHighBits;
}

// Nonzero exactly when a byte of `word` needs an escape.
constexpr std::uint64_t escape_bits(std::uint64_t word) {
  // XOR with a repeated character turns a matching byte into 0, the one value below 1.
  return bytes_below(word, 0x20) | bytes_below(word ^ (kEveryByte * '"'), 1) |
         bytes_below(word ^ (kEveryByte * '\\'), 1);
}

Scan scan_text(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
#if defined(__SSE2__)
  if (size >= 16) {
    int high = 0;
    int escapes = 0;
    std::size_t at = 0;
    for (; at + 16 <= size; at += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
      high |= _mm_movemask_epi8(chunk);
      escapes |= escape_mask(chunk);
    }
    // The last bytes in a chunk that overlaps the one before.
    if (at < size) {
      // For 20 bytes the loop reads 0 to 15 and this reads 4 to 19. Seeing bytes twice is
      // harmless, since results are only ORed.
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size - 16));
      high |= _mm_movemask_epi8(chunk);
      escapes |= escape_mask(chunk);
    }
    return Scan{escapes != 0, high != 0};
  }
#endif
  // Shorter texts (most values) as one or two overlapping words.
  if (size >= 4 && size <= 16) {
    std::uint64_t word = 0;
    std::uint64_t second = 0;
    // Ten bytes are read as 0 to 7 and 2 to 9; five bytes as 0 to 3 and 1 to 4, joined in one
    // word. No read leaves the text.
    if (size >= 8) {
      std::memcpy(&word, in, 8);
      std::memcpy(&second, in + size - 8, 8);
    } else {
      std::uint32_t low = 0;
      std::uint32_t high = 0;
      std::memcpy(&low, in, 4);
      std::memcpy(&high, in + size - 4, 4);
      word = low | static_cast<std::uint64_t>(high) << 32;
      second = word;
    }
    return Scan{(escape_bits(word) | escape_bits(second)) != 0, ((word | second) & kHighBits) != 0};
  }
  unsigned char found = 0;
  for (std::size_t at = 0; at < size; ++at) found |= kByteClass[in[at]];
  return Scan{(found & kEscapes) != 0, (found & kHigh) != 0};
}

}  // namespace

// `in`, `high` and `closed` live outside the callback, so a pass that runs out of room stops
// between two characters and the next one resumes there.
bool append_escaped_text(std::string& out, std::string_view text) {
  const char* in = text.data();
  const char* const end = in + text.size();
  bool high = false;
  bool closed = false;
  out.push_back('"');
  // Written straight into the output: room for the rest as it is, the closing
  // quote and some escapes, grown again only when escapes fill it.
  while (!closed) {
    const std::size_t left = static_cast<std::size_t>(end - in);
    const std::size_t base = out.size();
    // For 100 bytes left this makes room for 141. Text without escapes fits in one pass, while 100
    // control characters may need 600 bytes and further passes. The 16 spare bytes let each pass
    // write at least one escape or the closing quote, so the loop ends. The returned length cuts
    // off the unused room.
    out.resize_and_overwrite(base + left + left / 4 + 16, [&](char* buffer, std::size_t size) {
      char* at = buffer + base;
      char* const limit = buffer + size;
#if defined(__SSE2__)
      // The store writes 16 bytes whatever the mask says, so both input and output must have that
      // many left.
      while (end - in >= 16 && limit - at >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), chunk);
        high |= _mm_movemask_epi8(chunk) != 0;
        const int mask = escape_mask(chunk);
        if (mask == 0) {
          in += 16;
          at += 16;
          continue;
        }
        // The bytes before the first escape are in place; what follows it is
        // written again.
        const auto before = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        in += before;
        at += before;
        if (static_cast<std::size_t>(limit - at) < longest_escape) return static_cast<std::size_t>(at - buffer);
        at = write_escape(at, static_cast<unsigned char>(*in++));
      }
#endif
      for (; in != end; ++in) {
        const auto c = static_cast<unsigned char>(*in);
        // Tested before the byte is consumed, so that `in` still points at it when the next pass
        // starts.
        if (static_cast<std::size_t>(limit - at) < longest_escape) return static_cast<std::size_t>(at - buffer);
        high |= c >= 0x80;
        if (needs_escape(c)) {
          at = write_escape(at, c);
        } else {
          *at++ = static_cast<char>(c);
        }
      }
      // Escapes can fill the buffer exactly; the next pass then has no input left and adds just
      // the quote.
      if (at == limit) return static_cast<std::size_t>(at - buffer);
      *at++ = '"';
      closed = true;
      return static_cast<std::size_t>(at - buffer);
    });
  }
  return high;
}

void append_escaped(std::string& out, std::string_view text) { (void)append_escaped_text(out, text); }

QuotedKey quote_key(std::string_view key) {
  QuotedKey quoted;
  if (append_escaped_text(quoted.text, key) && !validate_utf8(key)) quoted.well_formed = false;
  quoted.text.push_back(':');
  return quoted;
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and `ec` needs no test.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  // 3.0 is printed as "3" and becomes "3.0"; "1e+05" has an exponent and stays as it is.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

TextWriter::TextWriter(bool indented) : indented_(indented) { out_.reserve(128); }

TextWriter::TextWriter(std::string out, bool indented) : out_(std::move(out)), indented_(indented) {}

TextWriter TextWriter::continuing(std::string out, bool indented) { return TextWriter(std::move(out), indented); }

void TextWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// In an array the first item clears `first` and gets 0, the second gets a comma. A value after a
// key leaves the level alone, because the key has already taken the comma.
char TextWriter::separator() {
  if (after_key_) {
    after_key_ = false;
    return 0;
  }
  if (stack_.empty()) return 0;
  Level& level = stack_.back();
  const bool first = level.first;
  level.first = false;
  return first ? 0 : ',';
}

void TextWriter::before_value() {
  // Must be read before separator(), which clears after_key_. A value after a key stays on the
  // key's line.
  const bool item = !after_key_ && !stack_.empty();
  if (const char comma = separator()) out_.push_back(comma);
  if (indented_ && item) newline_indent(stack_.size());
}

void TextWriter::put_quoted(char before, std::string_view text, std::string_view after) {
  put_quoted(before, {}, text, after);
}

void TextWriter::put_quoted(char before, std::string_view prefix, std::string_view text, std::string_view after) {
  const Scan found = scan_text(text);
  if (found.escapes) {
    if (before != 0) out_.push_back(before);
    out_.append(prefix);
    // The append has to come first in the condition, as it does the writing. Once strings_valid_
    // is false, later texts skip the UTF-8 check.
    if (append_escaped_text(out_, text) && strings_valid_ && !validate_utf8(text)) strings_valid_ = false;
    out_.append(after);
    return;
  }
  // Most texts need no escape: the separator, what goes before, the quoted
  // text and what follows go out in one write.
  const std::size_t base = out_.size();
  // A comma, the text ab and a following ":" make 1 + 0 + 2 + 2 + 1 = 6 bytes.
  const std::size_t length = (before != 0 ? 1 : 0) + prefix.size() + text.size() + 2 + after.size();
  // The size passed in may be more than asked for (g++ 12 hands over the
  // grown capacity), so the length returned is counted here.
  out_.resize_and_overwrite(base + length, [&](char* buffer, std::size_t) {
    char* at = buffer + base;
    if (before != 0) *at++ = before;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!prefix.empty()) std::memcpy(at, prefix.data(), prefix.size());
    at += prefix.size();
    *at++ = '"';
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '"';
    if (!after.empty()) std::memcpy(at, after.data(), after.size());
    return base + length;
  });
  if (found.high && strings_valid_ && !validate_utf8(text)) strings_valid_ = false;
}

void TextWriter::key(std::string_view key) {
  if (indented_) {
    before_value();
    put_quoted(0, key, ": ");
  } else {
    put_quoted(separator(), key, ":");
  }
  // Set last, since the separator step above would otherwise take the key for a value and drop its
  // comma.
  after_key_ = true;
}

void TextWriter::quoted_key(const QuotedKey& key) {
  const std::string_view quoted = key.text;
  if (!key.well_formed) strings_valid_ = false;
  if (indented_) {
    before_value();
    out_.append(quoted);
    out_.push_back(' ');
  } else {
    if (const char comma = separator()) out_.push_back(comma);
    out_.append(quoted);
  }
  after_key_ = true;
}

void TextWriter::member_string(const QuotedKey& key, std::string_view value) {
  if (indented_) {
    quoted_key(key);
    string(value);
    return;
  }
  if (!key.well_formed) strings_valid_ = false;
  // The separator here is the key's. The value follows in the same write, so after_key_ is never
  // set.
  put_quoted(separator(), key.text, value, {});
}

void TextWriter::begin_object() {
  // Comes before the push, because the comma and indent belong to the enclosing container.
  before_value();
  out_.push_back('{');
  stack_.push_back({});
}

void TextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({});
}

// Needs an open container. The indent uses the depth after the pop, which lines the bracket up
// with the line that opened it; an empty container stays on one line as {} or [].
void TextWriter::end_container(char close) {
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (indented_ && !empty) newline_indent(stack_.size());
  out_.push_back(close);
}

void TextWriter::end_object() { end_container('}'); }
void TextWriter::end_array() { end_container(']'); }

void TextWriter::null() {
  before_value();
  out_.append("null"sv);
}

void TextWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true"sv : "false"sv);
}

void TextWriter::unsigned_int(std::uint64_t value) {
  before_value();
  char buf[24];
  // The longest 64-bit integers take 20 characters, sign included, so 24 are enough.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void TextWriter::signed_int(std::int64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void TextWriter::floating(double value) {
  before_value();
  out_ += format_double(value);
}

void TextWriter::string(std::string_view value) {
  if (indented_) {
    before_value();
    put_quoted(0, value, {});
  } else {
    put_quoted(separator(), value, {});
  }
}

// Recurses once per nesting level, through the same calls a streaming caller makes, so it can also
// be used for one member inside a larger text.
void TextWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    // Binary and discarded values have no JSON form; null keeps the surrounding text well-formed.
    case T::discarded:
    case T::binary: null(); break;
    case T::boolean: boolean(v.get<bool>()); break;
    case T::number_unsigned: unsigned_int(v.get<std::uint64_t>()); break;
    case T::number_integer: signed_int(v.get<std::int64_t>()); break;
    case T::number_float: floating(v.get<double>()); break;
    case T::string: string(v.get_ref<const std::string&>()); break;
    case T::array:
      begin_array();
      for (const auto& item : v) value(item);
      end_array();
      break;
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
  }
}

// Only the separator is handled here: the text must be one complete value, and strings_valid()
// does not cover its contents.
void TextWriter::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

std::string write_json_compact(const nlohmann::json& value) {
  TextWriter w(false);
  w.value(value);
  return w.take();
}

std::string write_json_indented(const nlohmann::json& value) {
  TextWriter w(true);
  w.value(value);
  return w.take();
}

}  // namespace morvane::json
