/*
 * Decodes the bytes of a text file to UTF-8 and names the encoding, and counts delimiter
 * candidates for delimited text. Without a label the encoding is detected from a byte order mark
 * or the content, and malformed input is repaired, so this path returns no error. With a label
 * decoding is strict: an unknown label or malformed bytes give an error. A byte order mark
 * overrides the label's decoder. ICU handles the encodings that have no decoder here, and its
 * output goes through the same UTF-16 step as UTF-16 input.
 */
#include <unicode/ucnv.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "documents/office/basic_readers.hpp"
#include "documents/office/office_texts.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

namespace {

// Labels must be stored in lower case, because the lookup compares them with a lower-cased input.
struct EncodingLabel {
  std::string_view label;
  std::string_view name;  // the Encoding Standard's name, also ICU's converter
};

// The labels of the Encoding Standard that people and programs write for
// delimited text; ICU decodes each under the standard's name.
constexpr std::array<EncodingLabel, 46> kLabels = {{
    {"unicode-1-1-utf-8", "UTF-8"}, {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"utf-16le", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"unicode", "UTF-16LE"}, {"ucs-2", "UTF-16LE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"unicodefeff", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"}, {"unicodefffe", "UTF-16BE"},
    {"windows-1252", "windows-1252"}, {"latin1", "windows-1252"}, {"iso-8859-1", "windows-1252"},
    {"iso8859-1", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"l1", "windows-1252"},
    {"ascii", "windows-1252"}, {"us-ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"ibm819", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"windows-1250", "windows-1250"}, {"cp1250", "windows-1250"}, {"windows-1251", "windows-1251"},
    {"cp1251", "windows-1251"}, {"iso-8859-2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"iso-8859-15", "ISO-8859-15"}, {"latin9", "ISO-8859-15"}, {"koi8-r", "KOI8-R"}, {"koi8-u", "KOI8-U"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"euc-jp", "EUC-JP"}, {"gbk", "GBK"},
    {"gb2312", "GBK"}, {"gb18030", "gb18030"}, {"big5", "Big5"}, {"euc-kr", "EUC-KR"},
}};

// The bytes 0x80 to 0x9F of windows-1252 as the Encoding Standard maps them.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Cannot fail, because each byte has a mapping. 0x80 takes entry 0 of the table, U+20AC, while
// 0x41 and 0xE9 lie outside the table and are their own code points.
std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    // Plain char may be signed, in which case 0x80 would be negative and miss the range test.
    const auto b = static_cast<unsigned char>(byte);
    append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : static_cast<char32_t>(b));
  }
  return out;
}

// UTF-16 to UTF-8; unpaired surrogates fail when `strict`, else become U+FFFD.
std::expected<std::string, std::monostate> decode_utf16(std::string_view bytes, bool little_endian, bool strict) {
  std::string out;
  const auto unit_at = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t unit = unit_at(i);
    // The test on i + 3 makes sure that the second unit is complete before it is read.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size() && unit_at(i + 2) >= 0xDC00 &&
        unit_at(i + 2) <= 0xDFFF) {
      // Joins a pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra step of 2 skips the second unit.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i + 2) - 0xDC00);
      i += 2;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (strict) return std::unexpected(std::monostate{});
      // Only the lone unit is replaced; the unit after it is decoded on its own in the next round.
      unit = 0xFFFD;
    }
    append_utf8(out, unit);
  }
  // The loop leaves one byte over when the length is odd. It is half a unit, so it is malformed as
  // well.
  if (i < bytes.size()) {
    if (strict) return std::unexpected(std::monostate{});
    append_utf8(out, 0xFFFD);
  }
  return out;
}

// Lets ICU convert to UTF-16 units, lays them out as little-endian bytes and hands those to
// decode_utf16.
std::expected<std::string, std::monostate> decode_with_icu(std::string_view bytes, std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(std::string(name).c_str(), &status),
                                                               &ucnv_close);
  if (U_FAILURE(status)) return std::unexpected(std::monostate{});
  // ICU's default would put a substitute character in place of malformed bytes; stopping turns
  // them into an error. A failure of this call is caught by the check after the conversion, since
  // ICU functions do nothing when the status already holds an error.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Two units per byte plus some room; if the text still did not fit, ICU would report an
  // overflow, which counts as a failure below.
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  const int32_t length = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::unexpected(std::monostate{});
  std::string little;
  little.reserve(static_cast<std::size_t>(length) * 2);
  for (int32_t i = 0; i < length; ++i) {
    little.push_back(static_cast<char>(units[i] & 0xFF));
    little.push_back(static_cast<char>(units[i] >> 8));
  }
  return decode_utf16(little, true, true);
}

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> decode_text_encoding(
    std::string_view bytes, const std::optional<std::string>& label) {
  using Result = std::pair<std::string, std::string>;
  if (!label) {
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
      const bool little = bytes.starts_with("\xFF\xFE");
      std::string_view rest = bytes.substr(2);
      // A second mark is removed as well and decides the byte order, while the reported name
      // follows the first. FF FE FE FF 00 41 is read as big-endian "A" and reported as UTF-16LE.
      if (rest.starts_with("\xFF\xFE") || rest.starts_with("\xFE\xFF")) {
        const bool inner_little = rest.starts_with("\xFF\xFE");
        return Result{*decode_utf16(rest.substr(2), inner_little, false), little ? "UTF-16LE" : "UTF-16BE"};
      }
      // Dereferenced without a check because decode_utf16 returns an error only when strict.
      return Result{*decode_utf16(rest, little, false), little ? "UTF-16LE" : "UTF-16BE"};
    }
    std::string_view rest = bytes;
    if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    // UTF-8 has to be tried before windows-1252, which accepts any bytes and so would hide it.
    // Plain ASCII and empty input end here too.
    if (validate_utf8(rest)) return Result{std::string(rest), "UTF-8"};
    if (bytes.starts_with("\xEF\xBB\xBF")) return Result{decode_utf8_lossy(bytes.substr(3)), "windows-1252"};
    return Result{decode_windows_1252(bytes), "windows-1252"};
  }
  // Makes the lookup ignore case and outer spaces, so " Latin1 " finds "latin1". The error
  // messages still quote the label as it was given.
  const std::string lowered = ascii_lower(trim_unicode_whitespace(decode_utf8_lossy(*label)));
  const EncodingLabel* found = nullptr;
  for (const EncodingLabel& entry : kLabels) {
    if (entry.label == lowered) found = &entry;
  }
  if (found == nullptr) return std::unexpected(fmt::format(fmt::runtime(kUnsupportedEncoding), *label));
  const std::string name(found->name);
  const auto failed = [&] { return std::unexpected(fmt::format(fmt::runtime(kDecodingFailed), *label)); };
  std::string_view body = bytes;
  std::string_view decoder = name;
  // A mark beats the label for decoding, but the label's name is still returned: "latin1" with a
  // UTF-8 mark is decoded as UTF-8 and reported as windows-1252.
  if (body.starts_with("\xEF\xBB\xBF")) {
    decoder = "UTF-8";
    body.remove_prefix(3);
  } else if (body.starts_with("\xFF\xFE")) {
    decoder = "UTF-16LE";
    body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    decoder = "UTF-16BE";
    body.remove_prefix(2);
  }
  if (decoder == "UTF-8") {
    if (!validate_utf8(body)) return failed();
    return Result{std::string(body), name};
  }
  if (decoder == "UTF-16LE" || decoder == "UTF-16BE") {
    auto text = decode_utf16(body, decoder == "UTF-16LE", true);
    if (!text) return failed();
    return Result{std::move(*text), name};
  }
  // Uses the table above instead of ICU, so labeled and detected windows-1252 text decode alike.
  if (decoder == "windows-1252") return Result{decode_windows_1252(body), name};
  auto text = decode_with_icu(body, decoder);
  if (!text) return failed();
  return Result{std::move(*text), name};
}

// Counts the candidate in the first 20 lines, which bounds the work on large texts. Quoting is not
// considered, so a comma inside quotes counts too. "a;b" and "c;d" on two lines score 2 for a
// semicolon.
std::size_t score_delimiter_candidate(std::string_view text, char candidate) {
  std::size_t count = 0, lines = 0;
  for (const char c : text) {
    if (c == '\n' && ++lines == 20) break;
    if (c == candidate) ++count;
  }
  return count;
}

}  // namespace morvane::documents
