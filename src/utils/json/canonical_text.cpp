#include <charconv>
#include <cstring>

#include "utils/json/canonical.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/utf8.hpp"

namespace morvane::json {
namespace {

// Containers nested deeper take the readers' slower paths, whose limits differ.
constexpr int kDeepest = 64;
constexpr std::size_t kLongestInteger = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One pass over the text, refusing at the first byte the writer would not
// have put there.
class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool whole() { return value(0) && at_ == end_; }

 private:
  bool value(int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool object(int depth) {
    if (depth >= kDeepest) return false;
    ++at_;
    if (at_ != end_ && *at_ == '}') return ++at_, true;
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::string_view key;
      if (at_ == end_ || *at_ != '"' || !string(&key)) return false;
      // Keys come out of the value's map in ascending byte order, once each.
      if (!first && !(previous < key)) return false;
      previous = key;
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      if (!value(depth + 1) || at_ == end_) return false;
      if (*at_ == '}') return ++at_, true;
      if (*at_++ != ',') return false;
    }
  }

  bool array(int depth) {
    if (depth >= kDeepest) return false;
    ++at_;
    if (at_ != end_ && *at_ == ']') return ++at_, true;
    for (;;) {
      if (!value(depth + 1) || at_ == end_) return false;
      if (*at_ == ']') return ++at_, true;
      if (*at_++ != ',') return false;
    }
  }

  // A string at its opening quote; a key (`key` set) must hold no escape, so
  // that its bytes are the ones its order is taken from.
  bool string(std::string_view* key) {
    const char* const begin = ++at_;
    bool high = false;
    for (;;) {
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (key != nullptr || !escape()) return false;
        continue;
      }
      high |= c >= 0x80;
      ++at_;
    }
    const std::string_view content(begin, static_cast<std::size_t>(at_ - begin));
    ++at_;
    if (high && !validate_utf8(content)) return false;
    if (key != nullptr) *key = content;
    return true;
  }

  // An escape at its backslash, in the writer's form: the short one where it
  // has one, else \u00xx in lower case for the other control characters.
  bool escape() {
    if (end_ - at_ < 2) return false;
    switch (at_[1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r': at_ += 2; return true;
      case 'u': break;
      default: return false;
    }
    if (end_ - at_ < 6 || at_[2] != '0' || at_[3] != '0' || (at_[4] != '0' && at_[4] != '1')) return false;
    const char last = at_[5];
    const bool hex = is_digit(last) || (last >= 'a' && last <= 'f');
    if (!hex) return false;
    const int code = (at_[4] - '0') * 16 + (is_digit(last) ? last - '0' : last - 'a' + 10);
    if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D) return false;
    at_ += 6;
    return true;
  }

  bool word(std::string_view text) {
    if (static_cast<std::size_t>(end_ - at_) < text.size() || std::memcmp(at_, text.data(), text.size()) != 0)
      return false;
    at_ += text.size();
    return true;
  }

  bool digits() {
    const char* const begin = at_;
    while (at_ != end_ && is_digit(*at_)) ++at_;
    return at_ != begin;
  }

  bool number() {
    const char* const begin = at_;
    if (at_ != end_ && *at_ == '-') ++at_;
    if (at_ == end_ || !is_digit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      digits();
    }
    const bool fraction = at_ != end_ && *at_ == '.';
    if (fraction) {
      ++at_;
      if (!digits()) return false;
    }
    const bool exponent = at_ != end_ && (*at_ == 'e' || *at_ == 'E');
    if (exponent) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits()) return false;
    }
    const std::string_view text(begin, static_cast<std::size_t>(at_ - begin));
    if (!fraction && !exponent) {
      // "-0" reads as plain zero.
      const std::size_t length = text.size() - (text[0] == '-' ? 1 : 0);
      return length <= kLongestInteger && text != "-0";
    }
    double parsed = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), parsed);
    return read.ec == std::errc() && read.ptr == at_ && format_double(parsed) == text;
  }

  const char* at_;
  const char* const end_;
};

}  // namespace

bool is_canonical_json_text(std::string_view text) { return CanonicalScan(text).whole(); }

}  // namespace morvane::json
