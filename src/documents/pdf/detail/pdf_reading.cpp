/*
 * Supplies the pieces that reading operations build their answers from: cleaned page text, a JSON
 * record about the document, page geometry and integer arguments. Page text goes from the document
 * through the cleaner, which works on valid UTF-8 only. The record mixes facts from three sources:
 * the file system, the checksum of the bytes and the document's own metadata.
 */
#include "documents/pdf/detail/pdf_reading.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "file_access/policy_path.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents::detail {

// Trailing NULs go first, then the text is checked: invalid UTF-8 gives an empty result rather
// than an error. The rest is rebuilt line by line without trailing white space; leading and inner
// white space stays.
std::string clean_page_text(std::string raw) {
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  if (!check_utf8(raw)) return {};
  // Each CR is replaced on its own, so "a\r\nb" becomes "a\n\nb" with an empty line between.
  for (char& c : raw) {
    if (c == '\r') c = '\n';
  }
  std::string out;
  out.reserve(raw.size());
  std::size_t line_start = 0;
  while (true) {
    const std::size_t end = raw.find('\n', line_start);
    const std::string_view line =
        std::string_view(raw).substr(line_start, end == std::string::npos ? std::string::npos : end - line_start);
    // Keep the line up to the end of its last non-blank character.
    std::size_t keep = 0;
    // For "a b  " the position after 'b' is 3 and the two spaces leave keep at 3, so "a b"
    // remains. A blank line keeps 0 bytes.
    for (std::size_t pos = 0; pos < line.size();) {
      const auto byte = static_cast<unsigned char>(line[pos]);
      if (byte < 0x80) {
        // ASCII white space is tab to carriage return and the space.
        ++pos;
        if (byte != ' ' && (byte < '\t' || byte > '\r')) keep = pos;
        continue;
      }
      const char32_t scalar = next_scalar(line, pos);
      if (!is_unicode_whitespace(scalar)) keep = pos;
    }
    out.append(line.substr(0, keep));
    // The last piece gets no line feed, so the output has as many line feeds as the input.
    if (end == std::string::npos) break;
    out.push_back('\n');
    line_start = end + 1;
  }
  return out;
}

std::string pdf_page_text(const PdfDocument& document, std::uint32_t index) {
  return clean_page_text(document.raw_page_text(index));
}

std::expected<nlohmann::json, std::string> pdf_document_info(const std::string& path, std::string_view bytes,
                                                             const PdfDocument& document) {
  return pdf_document_info_with_checksum(path, sha256_hex(bytes), document);
}

std::expected<nlohmann::json, std::string> pdf_document_info_with_checksum(const std::string& path,
                                                                           std::string checksum,
                                                                           const PdfDocument& document) {
  struct stat info {};
  // The size comes from the file system at this moment, not from the bytes that were hashed, and a
  // file that can no longer be examined fails the whole record.
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(system_error_text(errno));
  const std::string name = std::filesystem::path(path).filename().string();
  nlohmann::json record = {
      {"path", file_access::strip_verbatim_prefix(std::filesystem::path(path))},
      {"fileName", check_utf8(name) ? name : std::string()},
      {"sizeBytes", static_cast<std::uint64_t>(info.st_size)},
      {"checksumSha256", std::move(checksum)},
      {"pageCount", document.page_count()},
  };
  const std::pair<const char*, const char*> entries[] = {{"title", "Title"},       {"author", "Author"},
                                                         {"creator", "Creator"},   {"producer", "Producer"},
                                                         {"creationDate", "CreationDate"},
                                                         {"modificationDate", "ModDate"}};
  for (const auto& [key, entry] : entries) {
    const auto text = document.metadata(entry);
    const std::string_view trimmed = text ? trim_unicode_whitespace(*text) : std::string_view();
    // A missing entry and one of only white space both become null, so every key is present in the
    // record.
    record[key] = trimmed.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(trimmed));
  }
  return record;
}

std::optional<int> page_rotation(const MorvanePdfPageInfo& info) {
  if (info.rotation == 0 || info.rotation == 90 || info.rotation == 180 || info.rotation == 270) return info.rotation;
  return std::nullopt;
}

std::string_view page_orientation(const MorvanePdfPageInfo& info) {
  // A square page counts as portrait, because the width must be strictly greater.
  return info.width_points > info.height_points ? "landscape" : "portrait";
}

std::optional<std::int64_t> integer_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_number_integer()) return std::nullopt;
  // The unsigned value is tested before the signed read: 9223372036854775808 is one above the
  // limit and would otherwise come out negative.
  if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return found->get<std::int64_t>();
}

}  // namespace morvane::documents::detail
