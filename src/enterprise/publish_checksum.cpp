/*
 * Produces the canonical text of a JSON value and its SHA-256 digest. write walks the value
 * recursively and appends to one string, float_text fixes how floating-point numbers look, and
 * snapshot_checksum_text then escapes certain characters in the finished text. A change to a
 * single output byte changes the digest, so the sender and the receiver must agree on these rules.
 */
#include "enterprise/publish_checksum.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/sha256.hpp"

namespace morvane::enterprise {

namespace {

std::string shortest(double value, std::chars_format format) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, format).ptr;
  return std::string(buffer, end);
}

// Plain decimal from 0.00001 up to 1e16, else "d[.ddd]e[-]x".
std::string float_text(double value) {
  // Zero would otherwise fall below 1e-5 and take the exponent form. Negative zero loses its sign
  // here.
  if (value == 0.0) return "0.0";
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    std::string text = shortest(value, std::chars_format::fixed);
    // to_chars gives "100" for 100.0; the suffix makes it "100.0", distinct from the integer 100.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // to_chars writes a signed exponent of at least two digits: 1e16 arrives as "1e+16" and leaves
  // as "1e16", and 1.5e-7 arrives as "1.5e-07" and leaves as "1.5e-7".
  std::string text = shortest(value, std::chars_format::scientific);
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

void write(const nlohmann::json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // nlohmann's objects keep their keys in std::string order: byte order.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would
        // throw.
        out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ':';
        write(member, out);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        write(value[i], out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::number_float:
      out += float_text(value.get<double>());
      return;
    default:
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

// In JSON text these characters can occur only inside strings, so escaping them after the text is
// built does not alter the value it stands for.
std::string snapshot_checksum_text(const nlohmann::json& value) {
  std::string text;
  write(value, text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "\\u0026";
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte UTF-8 sequence.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the digest without comparing it to anything; that is left to the caller.
std::expected<std::string, std::string> verify_process_snapshot_checksum(
    const nlohmann::json& value, const std::optional<std::string>& algorithm) {
  if (algorithm && *algorithm != kSnapshotChecksumAlgorithm)
    return std::unexpected(fmt::format(fmt::runtime(kUnsupportedChecksumAlgorithm), *algorithm));
  return sha256_hex(snapshot_checksum_text(value));
}

}  // namespace morvane::enterprise
