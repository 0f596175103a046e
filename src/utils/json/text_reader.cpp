/*
 * Reads JSON text into Node trees or nlohmann values and converts between the two forms.
 * parse_node runs Parser, a recursive descent reader that moves one index forward and stops at the
 * first failure with its position. parse_json_text first tries two quicker SAX passes into
 * ValueBuilder and falls back to parse_node, whose failure is the one callers see. The paths must
 * agree on number kinds, "-0" and repeated keys, or the result would depend on which of them read
 * the text.
 */
#include "utils/json/text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "utils/json/plain_sax.hpp"
#include "utils/utf8.hpp"

namespace morvane::json {
namespace {

// Serves one document. Each parse step starts with i_ on the first byte of its token and, on
// success, leaves it just past the last one. A step that returns false has filled `failure`, so
// callers pass the false upwards without adding to it; the node is then only partly filled.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool parse_document(Node& out) {
    skip_ws();
    if (!parse_value(out, 0)) return false;
    skip_ws();
    if (i_ < text_.size()) return fail("trailing characters", pos_at(i_));
    return true;
  }

  ReadFailure failure;

 private:
  // The index must lie on the current line, since line_ and line_start_ describe only that one.
  // Columns count bytes: in "{\n  x" the second line starts at index 2, so x at index 4 is in
  // column 3.
  TextPos pos_at(std::size_t index) const {
    return TextPos{line_, static_cast<std::uint32_t>(index - line_start_ + 1)};
  }

  // Position of the last byte consumed.
  TextPos last_pos() const { return pos_at(i_ == 0 ? 0 : i_ - 1); }

  bool fail(std::string message, TextPos pos) {
    failure = ReadFailure{std::move(message), pos, true};
    return false;
  }

  // The only place that advances the line count. That suffices because a raw newline inside a
  // string is refused, so newlines occur only between tokens.
  void skip_ws() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  bool at_end() const { return i_ >= text_.size(); }

  bool fail_eof() { return fail("unexpected end of input", pos_at(i_)); }

  bool parse_literal(std::string_view word, Node& out) {
    if (text_.substr(i_, word.size()) != word) {
      // Report the first byte that departs from the word.
      std::size_t k = 0;
      while (i_ + k < text_.size() && k < word.size() && text_[i_ + k] == word[k]) ++k;
      // A word cut short by the end of the text, such as "nul", counts as missing input; "nulx" is
      // an invalid literal at its fourth byte.
      if (i_ + k >= text_.size()) return fail("unexpected end of input", pos_at(i_ + k));
      return fail("invalid literal", pos_at(i_ + k));
    }
    i_ += word.size();
    out.end = last_pos();
    return true;
  }

  // `depth` is the number of containers already open around this value. Only arrays and objects
  // add to it and check the limit. `out` must be a fresh node, because strings, items and keys are
  // appended to it.
  bool parse_value(Node& out, int depth) {
    if (at_end()) return fail_eof();
    out.start = pos_at(i_);
    const char c = text_[i_];
    switch (c) {
      case 'n': out.kind = Node::Kind::null; return parse_literal("null", out);
      case 't': out.kind = Node::Kind::boolean; out.boolean = true; return parse_literal("true", out);
      case 'f': out.kind = Node::Kind::boolean; out.boolean = false; return parse_literal("false", out);
      case '"':
        out.kind = Node::Kind::string;
        if (!parse_string(out.s)) return false;
        out.end = last_pos();
        return true;
      case '[': return parse_array(out, depth + 1);
      case '{': return parse_object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail("expected value", pos_at(i_));
    }
  }

  // Checks the JSON grammar by hand before converting, because std::from_chars alone would accept
  // forms that JSON forbids, such as "01" or "1.". The integer kinds are tried first to keep all
  // 64 bits exact.
  bool parse_number(Node& out) {
    const std::size_t begin = i_;
    bool negative = false;
    if (text_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digit = [&] { return i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9'; };
    if (!digit()) {
      if (at_end()) return fail_eof();
      return fail("invalid number", pos_at(i_));
    }
    if (text_[i_] == '0') {
      ++i_;
      // A zero must stand alone before the fraction or exponent: "0.5" passes, "05" fails at the
      // 5.
      if (digit()) return fail("invalid number", pos_at(i_));
    } else {
      while (digit()) ++i_;
    }
    bool is_float = false;
    if (i_ < text_.size() && text_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!digit()) return at_end() ? fail_eof() : fail("invalid number", pos_at(i_));
      while (digit()) ++i_;
    }
    if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < text_.size() && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
      if (!digit()) return at_end() ? fail_eof() : fail("invalid number", pos_at(i_));
      while (digit()) ++i_;
    }
    const char* first = text_.data() + begin;
    const char* last = text_.data() + i_;
    out.end = last_pos();
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          out.kind = Node::Kind::unsigned_int;
          out.u = u;
          return true;
        }
      } else {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          // "-0" is plain zero: signed numbers are kept for negative values only.
          if (v == 0) {
            out.kind = Node::Kind::unsigned_int;
            out.u = 0;
          } else {
            out.kind = Node::Kind::signed_int;
            out.i = v;
          }
          return true;
        }
      }
    }
    // Reached by numbers with a fraction or exponent and by integers that do not fit 64 bits:
    // 18446744073709551616 is one above the unsigned maximum and becomes a double.
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // from_chars gives the same error for too large and too small, so the magnitude decides:
    // 1e-400 becomes zero, 1e400 is refused. A negative number keeps its sign as -0.0.
    if (r.ec == std::errc::result_out_of_range && decimal_magnitude(first, last) < 0) {
      d = negative ? -0.0 : 0.0;  // too small to hold: it is zero
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      return fail("number out of range", out.end);
    }
    out.kind = Node::Kind::floating;
    out.d = d;
    return true;
  }

  // Power of ten of a number's leading digit, from its text (clamped).
  static long decimal_magnitude(const char* first, const char* last) {
    // The text has already passed the grammar check in parse_number, so a digit surely follows an
    // 'e' or its sign. For "0.00123e5" two zeros after the point give -3, and the exponent lifts
    // it to 2, as fits 123.
    const char* p = first;
    if (*p == '-') ++p;
    long magnitude = 0;
    bool found = false;
    long int_digits = 0;
    for (; p < last && *p >= '0' && *p <= '9'; ++p) {
      if (!found && *p == '0') continue;
      found = true;
      ++int_digits;
    }
    // Leading zeros were not counted, so 123.4 has three integer digits and magnitude 2.
    if (found) magnitude = int_digits - 1;
    if (p < last && *p == '.') {
      ++p;
      long zeros = 0;
      for (; p < last && *p >= '0' && *p <= '9'; ++p) {
        if (!found && *p == '0') ++zeros;
        else if (!found) {
          found = true;
          magnitude = -(zeros + 1);
        }
      }
    }
    // With no digit but zeros the value is zero whatever the exponent; a negative answer makes the
    // caller treat it so.
    if (!found) return -1;
    long exponent = 0;
    if (p < last && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      // The cap is applied at each digit, so an exponent of any length cannot overflow the long.
      for (; p < last; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1000000L);
      if (neg) exponent = -exponent;
    }
    return magnitude + exponent;
  }

  // Expects a code point up to 0x10FFFF that is not a surrogate, which parse_string ensures. The
  // lead byte tells the length and each further byte carries six bits: 0x20AC becomes E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool read_hex4(std::uint32_t& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_eof();
      const char c = text_[i_];
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail("invalid escape", pos_at(i_));
      value = value * 16 + d;
      ++i_;
    }
    return true;
  }

  // Appends the decoded text to `out`. On success the closing quote is the last byte consumed,
  // which is why callers may take last_pos() as the end of the string or key.
  bool parse_string(std::string& out) {
    ++i_;  // opening quote
    while (true) {
      if (at_end()) return fail("unterminated string", pos_at(i_));
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (at_end()) return fail("unterminated string", pos_at(i_));
        // The letter is consumed before it is judged, so last_pos() names it when the escape is
        // invalid.
        const char e = text_[i_++];
        if (const char escaped = short_escape(e); escaped != '\0') {
          out.push_back(escaped);
          continue;
        }
        switch (e) {
          case 'u': {
            std::uint32_t cp;
            if (!read_hex4(cp)) return false;
            // A low surrogate has meaning only after a high one, so one that comes first is
            // refused. Letting it through would make append_utf8 write invalid UTF-8.
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return fail("unpaired surrogate in \\u escape", last_pos());
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (text_.substr(i_, 2) != "\\u")
                return fail("unpaired surrogate in \\u escape", last_pos());
              i_ += 2;
              std::uint32_t low;
              if (!read_hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF)
                return fail("unpaired surrogate in \\u escape", last_pos());
              // Each half carries ten bits above the base 0x10000: D83D and DE00 give 0x10000 +
              // 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: return fail("invalid escape", last_pos());
        }
        continue;
      }
      if (c < 0x20) return fail("unescaped control character in string", pos_at(i_));
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      const Utf8Step step = scan_utf8(text_, i_);
      if (step.kind != Utf8Step::Kind::scalar) return fail("invalid UTF-8 in string", pos_at(i_));
      // The whole sequence is copied as it stands, since it was just checked; only escapes need
      // encoding.
      out.append(text_.substr(i_, step.length));
      i_ += step.length;
    }
  }

  // `depth` includes this array, so the outermost container has depth 1. The limit is checked
  // before the bracket is consumed, which puts the failure on the bracket and bounds the
  // recursion.
  bool parse_array(Node& out, int depth) {
    if (depth > max_nesting_depth) return fail("recursion limit exceeded", pos_at(i_));
    out.kind = Node::Kind::array;
    ++i_;
    skip_ws();
    if (!at_end() && text_[i_] == ']') {
      ++i_;
      out.end = last_pos();
      return true;
    }
    while (true) {
      skip_ws();
      // The element is parsed in place. The reference stays valid because deeper calls grow only
      // the lists of their own nodes, not this one.
      out.items.emplace_back();
      if (!parse_value(out.items.back(), depth)) return false;
      skip_ws();
      if (at_end()) return fail("unterminated array", pos_at(i_));
      const char c = text_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        // Checked here to give a message of its own; the next round would only say "expected
        // value" at the bracket.
        if (!at_end() && text_[i_] == ']') return fail("trailing comma", pos_at(i_));
        continue;
      }
      if (c == ']') {
        ++i_;
        out.end = last_pos();
        return true;
      }
      return fail("expected `,` or `]`", pos_at(i_));
    }
  }

  // Follows the same plan as parse_array. A finished object has keys, key_end and items of equal
  // length, with entry k of each belonging to the same member. Repeated keys are kept as separate
  // entries.
  bool parse_object(Node& out, int depth) {
    if (depth > max_nesting_depth) return fail("recursion limit exceeded", pos_at(i_));
    out.kind = Node::Kind::object;
    ++i_;
    skip_ws();
    if (!at_end() && text_[i_] == '}') {
      ++i_;
      out.end = last_pos();
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return fail("unterminated object", pos_at(i_));
      if (text_[i_] != '"') return fail("object key must be a string", pos_at(i_));
      out.keys.emplace_back();
      if (!parse_string(out.keys.back())) return false;
      out.key_end.push_back(last_pos());
      skip_ws();
      if (at_end()) return fail("unterminated object", pos_at(i_));
      if (text_[i_] != ':') return fail("expected `:`", pos_at(i_));
      ++i_;
      skip_ws();
      out.items.emplace_back();
      if (!parse_value(out.items.back(), depth)) return false;
      skip_ws();
      if (at_end()) return fail("unterminated object", pos_at(i_));
      const char c = text_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (!at_end() && text_[i_] == '}') return fail("trailing comma", pos_at(i_));
        continue;
      }
      if (c == '}') {
        ++i_;
        out.end = last_pos();
        return true;
      }
      return fail("expected `,` or `}`", pos_at(i_));
    }
  }

  std::string_view text_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

// The tree copies its strings, so it does not depend on `text` after the call. On failure the
// partly built tree is dropped.
std::expected<Node, ReadFailure> parse_node(std::string_view text) {
  Parser parser(text);
  Node node;
  if (!parser.parse_document(node)) return std::unexpected(std::move(parser.failure));
  return node;
}

namespace {

// Fills a fresh node from a value already in memory. There is no text behind it, so the positions
// keep their zeros and key_end stays empty, unlike in a tree from parse_node.
bool convert_value(const nlohmann::json& value, Node& node, int depth) {
  using T = nlohmann::json::value_t;
  // The increment runs only for containers, through the short circuit, so a scalar inside the
  // deepest allowed container still passes. `depth` is a copy, so siblings do not add up.
  if ((value.is_array() || value.is_object()) && ++depth > max_nesting_depth) return false;
  switch (value.type()) {
    // Node has no kind for discarded or binary values, so both turn into null.
    case T::null:
    case T::discarded:
    case T::binary: node.kind = Node::Kind::null; break;
    case T::boolean:
      node.kind = Node::Kind::boolean;
      node.boolean = value.get<bool>();
      break;
    case T::number_unsigned:
      node.kind = Node::Kind::unsigned_int;
      node.u = value.get<std::uint64_t>();
      break;
    case T::number_integer: {
      const auto v = value.get<std::int64_t>();
      // A value of zero or more goes to the unsigned kind even when stored signed, as parse_number
      // does, so consumers find signed_int only for negative numbers.
      if (v >= 0) {
        node.kind = Node::Kind::unsigned_int;
        node.u = static_cast<std::uint64_t>(v);
      } else {
        node.kind = Node::Kind::signed_int;
        node.i = v;
      }
      break;
    }
    case T::number_float:
      node.kind = Node::Kind::floating;
      node.d = value.get<double>();
      break;
    case T::string:
      node.kind = Node::Kind::string;
      node.s = value.get_ref<const std::string&>();
      break;
    case T::array:
      node.kind = Node::Kind::array;
      node.items.reserve(value.size());
      for (const auto& item : value) {
        node.items.emplace_back();
        if (!convert_value(item, node.items.back(), depth)) return false;
      }
      break;
    case T::object:
      node.kind = Node::Kind::object;
      node.items.reserve(value.size());
      node.keys.reserve(value.size());
      // Members come in the key order of nlohmann's object, not in the order of any input text.
      for (auto it = value.begin(); it != value.end(); ++it) {
        node.keys.push_back(it.key());
        node.items.emplace_back();
        if (!convert_value(it.value(), node.items.back(), depth)) return false;
      }
      break;
  }
  return true;
}

}  // namespace

std::expected<Node, ReadFailure> node_from_value(const nlohmann::json& value) {
  Node node;
  // Without text there is no position to give, so has_pos is false and text() returns the bare
  // message.
  if (!convert_value(value, node, 0)) return std::unexpected(ReadFailure{"recursion limit exceeded", {}, false});
  return node;
}

nlohmann::json node_to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return nullptr;
    case Node::Kind::boolean: return node.boolean;
    case Node::Kind::unsigned_int: return node.u;
    case Node::Kind::signed_int: return node.i;
    case Node::Kind::floating: return node.d;
    case Node::Kind::string: return node.s;
    case Node::Kind::array: {
      // Starting from array() keeps an empty list an array; a default-made value would be null.
      auto out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(node_to_value(item));
      return out;
    }
    case Node::Kind::object: {
      auto out = nlohmann::json::object();
      // Assigning through operator[] lets the last of several equal keys win: {"a":1,"a":2} gives
      // 2.
      for (std::size_t k = 0; k < node.items.size(); ++k) out[node.keys[k]] = node_to_value(node.items[k]);
      return out;
    }
  }
  return nullptr;
}

// Moves strings, keys and nested values out, so the node must not be read afterwards. The result
// equals that of the copying overload.
nlohmann::json node_to_value(Node&& node) {
  switch (node.kind) {
    case Node::Kind::string: return std::move(node.s);
    case Node::Kind::array: {
      auto out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(node.items.size());
      for (auto& item : node.items) items.push_back(node_to_value(std::move(item)));
      return out;
    }
    case Node::Kind::object: {
      auto out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      // As in the copying overload, a repeated key ends up with its last value.
      for (std::size_t k = 0; k < node.items.size(); ++k)
        members.insert_or_assign(std::move(node.keys[k]), node_to_value(std::move(node.items[k])));
      return out;
    }
    // Scalars gain nothing from a move, so the copying overload handles them.
    default: return node_to_value(static_cast<const Node&>(node));
  }
}

namespace {

// Builds a value straight from nlohmann's SAX events, as the node tree would
// give it ("-0" as plain zero, a repeated key keeping its last value). It
// gives up on anything unusual, so that the reader above has the last word.
class ValueBuilder {
 public:
  // Complete only when the parse that fed the builder returned true; after a refusal it may hold a
  // partial tree.
  nlohmann::json root;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  // A signed zero event comes from "-0"; storing it unsigned matches what Parser yields.
  bool number_integer(std::int64_t value) { return value == 0 ? put(std::uint64_t{0}) : put(value); }
  bool number_unsigned(std::uint64_t value) { return put(value); }
  bool number_float(double value, const std::string&) { return put(value); }
  // Moving the text out empties the parser's buffer at will. PlainSax allows for that, since it
  // clears or reassigns the buffer for each text.
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(nlohmann::json::object()); }
  // One pending key is enough: place() uses it up when the member's value begins, before any key
  // of a nested object can arrive.
  bool key(std::string& value) {
    key_ = std::move(value);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(nlohmann::json::array()); }
  bool end_array() { return close(); }
  // The error details are dropped because parse_node reads the text again and words the failure
  // itself.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  // Deeper values take the reader's path, which knows its own limit.
  static constexpr std::size_t kDepth = 64;

  bool put(nlohmann::json value) {
    place(std::move(value));
    return true;
  }
  // Puts a value at the root, at the end of the innermost array, or under the pending key, and
  // returns where it now lives. Such a pointer stays valid while its container is open, because
  // the parent receives no further values until the container is closed.
  nlohmann::json* place(nlohmann::json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    nlohmann::json& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<nlohmann::json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // A repeated key finds the earlier member's slot, and the assignment below replaces its old
    // value.
    nlohmann::json& slot = top.get_ref<nlohmann::json::object_t&>()[std::move(key_)];
    slot = std::move(value);
    return &slot;
  }
  bool open(nlohmann::json container) {
    // Refusing a 65th open container ends the fast pass only; the text may still succeed through
    // parse_node.
    if (open_.size() >= kDepth) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  // The containers open now, outermost first. They point into root, so the builder must stay where
  // it is during a parse.
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

}  // namespace

// Each attempt starts from the first byte with a builder of its own, because a failed pass leaves
// partial values behind.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  // The fast paths: plain text first, then nlohmann's lexer (which would
  // also skip a byte order mark, which the reader refuses).
  if (ValueBuilder plain; sax_parse_plain(text, plain)) return std::move(plain.root);
  if (!text.starts_with("\xEF\xBB\xBF")) {
    ValueBuilder builder;
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root);
  }
  // Arriving here does not mean the text is bad: valid nesting beyond the builder's 64 levels also
  // ends up here and is read up to max_nesting_depth.
  auto node = parse_node(text);
  if (!node) return std::unexpected(node.error().text());
  return node_to_value(std::move(*node));
}

}  // namespace morvane::json
