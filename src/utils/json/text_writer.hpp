#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace morvane::json {

// Appends `text` as a JSON string: only `"`, `\` and control characters are
// escaped (\b \t \n \f \r, others as \u00xx); "/" and non-ASCII stay as they are.
void append_escaped(std::string& out, std::string_view text);
// The same; true when the text holds a byte of 0x80 or more, so only such
// texts need a UTF-8 check.
bool append_escaped_text(std::string& out, std::string_view text);

// A key as a record's writer puts it before a value: quoted and escaped,
// then ":". Records make theirs once per record type.
struct QuotedKey {
  std::string text;
  // False for a key that is not well-formed UTF-8: writing it marks the text
  // as TextWriter::key would.
  bool well_formed = true;
};
QuotedKey quote_key(std::string_view key);

// Shortest text that reads back to the same double; a fraction-free result gets
// ".0" so that it reads back as a floating value, not an integer. Non-finite
// values give "null".
std::string format_double(double value);

// Streaming JSON text writer: compact (no blanks anywhere) or indented (two
// blanks per level, ": " after keys, no final line feed).
class TextWriter {
 public:
  explicit TextWriter(bool indented = false);
  // A writer that goes on after what `out` already holds, as one value of its
  // own (no comma before it): a value placed into text built elsewhere.
  static TextWriter continuing(std::string out, bool indented = false);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);
  // The same text as key(), its bytes not looked at again.
  void quoted_key(const QuotedKey& key);
  // quoted_key(key) then string(value), in one write where it can.
  void member_string(const QuotedKey& key, std::string_view value);

  void null();
  void boolean(bool value);
  void unsigned_int(std::uint64_t value);
  void signed_int(std::int64_t value);
  void floating(double value);
  void string(std::string_view value);
  // A whole in-memory value; its object keys come out in their stored (sorted) order.
  void value(const nlohmann::json& value);
  // JSON text that a record's own writer produced, placed as it is (compact
  // also inside indented output).
  void raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  // False once a string that is not well-formed UTF-8 was written (its bytes
  // went out unchanged, so the text would not read back).
  bool strings_valid() const { return strings_valid_; }
  std::string take() { return std::move(out_); }

 private:
  TextWriter(std::string out, bool indented);
  // The comma due before the next value in compact text, or 0; moves past
  // a key or the first item of a container.
  char separator();
  void before_value();
  // `before` (unless 0), `text` as a JSON string, then `after`.
  void put_quoted(char before, std::string_view text, std::string_view after);
  void put_quoted(char before, std::string_view prefix, std::string_view text, std::string_view after);
  void newline_indent(std::size_t depth);
  void end_container(char close);

  struct Level {
    bool first = true;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool indented_ = false;
  bool after_key_ = false;
  bool strings_valid_ = true;
};

// Compact and indented text of an in-memory value, with the escaping above.
std::string write_json_compact(const nlohmann::json& value);
std::string write_json_indented(const nlohmann::json& value);

}  // namespace morvane::json
