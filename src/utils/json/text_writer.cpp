#include "utils/json/text_writer.hpp"

#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "utils/utf8.hpp"

namespace morvane::json {

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte from `at` on that needs an escape, or `end`; sixteen bytes
// at a time where the processor has SSE2 (every x86-64 has).
const char* next_escape(const char* at, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (; end - at >= 16; at += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Unsigned c <= 0x1F exactly when min(c, 0x1F) == c.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
    const __m128i hit =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return at + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; at != end; ++at) {
    if (needs_escape(static_cast<unsigned char>(*at))) return at;
  }
  return end;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs that need no escape are copied whole: long texts are mostly such runs.
  const char* const end = text.data() + text.size();
  const char* run = text.data();
  for (const char* at = next_escape(run, end); at != end; at = next_escape(run, end)) {
    const auto c = static_cast<unsigned char>(*at);
    out.append(run, static_cast<std::size_t>(at - run));
    run = at + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case 0x08: out.append("\\b", 2); break;
      case 0x09: out.append("\\t", 2); break;
      case 0x0A: out.append("\\n", 2); break;
      case 0x0C: out.append("\\f", 2); break;
      case 0x0D: out.append("\\r", 2); break;
      default: {
        const char unicode[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(unicode, sizeof unicode);
      }
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

TextWriter::TextWriter(bool indented) : indented_(indented) { out_.reserve(128); }

void TextWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.first) out_.push_back(',');
  level.first = false;
  if (indented_) newline_indent(stack_.size());
}

void TextWriter::key(std::string_view key) {
  before_value();
  if (strings_valid_ && !validate_utf8(key)) strings_valid_ = false;
  append_escaped(out_, key);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}

void TextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({});
}

void TextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({});
}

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
  out_ += "null";
}

void TextWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void TextWriter::unsigned_int(std::uint64_t value) {
  before_value();
  char buf[24];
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
  before_value();
  if (strings_valid_ && !validate_utf8(value)) strings_valid_ = false;
  append_escaped(out_, value);
}

void TextWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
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
