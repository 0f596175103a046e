/*
 * Calls append straight to one output string, and a stack with one flag per open container decides
 * where commas and line breaks go. Keys, scalars and opening brackets pass through before_value
 * first. The caller must match each begin with its end and write a key before each value in an
 * object, since nothing here checks the order.
 */
#pragma once

// A writer of the same JSON text as json::TextWriter, one byte at a time and
// with no shortcut: what the writer's fast paths are checked against.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/text_writer.hpp"
#include "utils/utf8.hpp"

namespace morvane::json::test_support {

class PlainTextWriter {
 public:
  explicit PlainTextWriter(bool indented = false) : indented_(indented) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key takes the comma and line break for the whole member, and after_key_ then lets the
  // value follow directly. In {"a":1,"b":2} the comma is written by key("b"), not by the 2.
  void key(std::string_view key) {
    before_value();
    quote(key);
    out_ += indented_ ? ": " : ":";
    after_key_ = true;
  }
  void null() { scalar("null"); }
  void boolean(bool value) { scalar(value ? "true" : "false"); }
  void unsigned_int(std::uint64_t value) { scalar(std::to_string(value)); }
  void signed_int(std::int64_t value) { scalar(std::to_string(value)); }
  void floating(double value) { scalar(format_double(value)); }
  void string(std::string_view value) {
    before_value();
    quote(value);
  }
  // The text goes in without escaping or checking, so it must already be one JSON value.
  void raw(std::string_view text) { scalar(text); }
  // Discarded and binary values, which have no JSON text, come out as null.
  void value(const nlohmann::json& v) {
    if (v.is_object()) {
      begin_object();
      for (const auto& [name, item] : v.items()) {
        key(name);
        value(item);
      }
      end_object();
    } else if (v.is_array()) {
      begin_array();
      for (const auto& item : v) value(item);
      end_array();
    } else if (v.is_string()) {
      string(v.get_ref<const std::string&>());
    } else if (v.is_boolean()) {
      boolean(v.get<bool>());
    } else if (v.is_number_unsigned()) {
      // Unsigned is tested first because is_number_integer is true for unsigned values too, and
      // those above 9223372036854775807 do not fit the signed type.
      unsigned_int(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      signed_int(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      floating(v.get<double>());
    } else {
      null();
    }
  }

  const std::string& text() const { return out_; }
  // Stays false once a key or string was not valid UTF-8; its bytes are still written.
  bool strings_valid() const { return strings_valid_; }

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // At the top level there is no container, so nothing separates values.
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (indented_) newline();
  }
  void newline() {
    out_ += '\n';
    out_ += std::string(first_.size() * 2, ' ');
  }
  void open(char c) {
    before_value();
    out_ += c;
    // The flag is pushed after before_value, which has to work on the parent's flag.
    first_.push_back(true);
  }
  void close(char c) {
    const bool empty = first_.back();
    // Popping before the line break indents the closing bracket like its parent's members. An
    // empty container closes on the same line, as {} or [].
    first_.pop_back();
    if (indented_ && !empty) newline();
    out_ += c;
  }
  void scalar(std::string_view text) {
    before_value();
    out_ += text;
  }
  void quote(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    if (!validate_utf8(text)) strings_valid_ = false;
    out_ += '"';
    for (const char ch : text) {
      // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
      // below.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 0xF];
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
  // One entry per open container, true until its first member is written; its size is also the
  // indentation depth.
  std::vector<bool> first_;
  bool indented_ = false;
  bool after_key_ = false;
  bool strings_valid_ = true;
};

}  // namespace morvane::json::test_support
