/*
 * Identifies office and delimited-text files by requiring the extension and the leading bytes to
 * agree, and reads them under a size limit. detect_office_format passes a path through
 * read_office_source and read_office_descriptor and gives the bytes to detect_office_bytes, which
 * looks the extension up in kFormats and sends ZIP-based formats through validate_package. That
 * check works from the entries' names and declared sizes. reader_result_metadata then wraps a
 * detected file and a reader's output into one JSON result.
 */
#include "documents/office/office_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "documents/archives/archive_entry.hpp"
#include "documents/archives/archive_reading.hpp"
#include "documents/detail/archives/zip_reader.hpp"
#include "documents/office/office_texts.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

namespace {

// One accepted extension. An empty marker means the format is not a ZIP package and keeps it out
// of the container branch of detect_office_bytes.
struct FormatRow {
  std::string_view format;
  std::string_view mime_type;
  std::string_view marker;  // the package entry that must exist
};

// Formats are in lower case because they are compared with the output of lower_extension. The size
// is part of the type, so adding a row means raising the 10.
constexpr std::array<FormatRow, 10> kFormats = {{
    {"doc", "application/msword", ""},
    {"xls", "application/vnd.ms-excel", ""},
    {"ppt", "application/vnd.ms-powerpoint", ""},
    {"csv", "text/csv", ""},
    {"tsv", "text/tab-separated-values", ""},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "word/document.xml"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xl/workbook.xml"},
    {"xlsb", "application/vnd.ms-excel.sheet.binary.macroEnabled.12", "xl/workbook.bin"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "ppt/presentation.xml"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet", "content.xml"},
}};

// The pointer refers to the constant table and stays valid for the whole run. It is null for an
// unknown or empty extension.
const FormatRow* format_row(std::string_view format) {
  for (const FormatRow& row : kFormats) {
    if (row.format == format) return &row;
  }
  return nullptr;
}

constexpr std::string_view kCompoundSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
// Opens a ZIP file that holds at least one entry; an empty archive starts with another record and
// does not match.
constexpr std::string_view kZipSignature = "PK\x03\x04";

// "/a.b/Report.XLSX" gives "xlsx": the folder is cut off first, so its dot cannot count. ".csv"
// and "report" give an empty string, as does an extension that is not valid UTF-8, which keeps
// broken text out of the error message and the result.
std::string lower_extension(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = base.substr(dot + 1);
  if (!validate_utf8(extension)) return {};
  return ascii_lower(extension);
}

// Climbs above the package root, is absolute or carries a drive or NUL.
bool unsafe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return true;
  if (name.starts_with('/') || name.starts_with('\\')) return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  // Depth counts the folders entered so far. "a/../b" goes 1, 0, 1 and passes; "a/../../b" goes 1,
  // 0, -1 and is refused at the second "..", even though it descends again afterwards.
  long depth = 0;
  std::size_t start = 0;
  // start may equal the size, as after a trailing slash; that gives one last empty part, which
  // changes nothing.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

// Goes through every entry even after the marker is found, so a bad name or size late in the
// package still refuses it.
std::expected<void, std::string> validate_package(std::string_view bytes, const FormatRow& row) {
  auto zip = detail::ZipReader::open(bytes);
  if (!zip) return std::unexpected(fmt::format(fmt::runtime(kMalformedPackage), zip.error()));
  if (zip->size() > kMaxPackageEntries) return std::unexpected(std::string(kTooManyEntries));
  std::uint64_t total = 0;
  bool marker = false;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    auto entry = zip->entry(i);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (unsafe_entry_name(entry->name)) return std::unexpected(std::string(kUnsafeEntry));
    // On overflow the sum is set to the largest value so that the limit below refuses it. Left
    // alone it would wrap: 100 plus 2^64 - 1 gives 99.
    if (__builtin_add_overflow(total, entry->declared_size, &total)) total = std::numeric_limits<std::uint64_t>::max();
    if (entry->declared_size > kMaxPackageEntryBytes || total > kMaxPackageTotalBytes) {
      return std::unexpected(std::string(kExpandedLimits));
    }
    // Only this copy is normalized, so a package that stores "word\document.xml" still matches its
    // marker.
    std::string name = entry->name;
    std::ranges::replace(name, '\\', '/');
    if (name == row.marker) marker = true;
  }
  if (!marker) return std::unexpected(fmt::format(fmt::runtime(kNotValidPackage), row.format));
  return {};
}

}  // namespace

// The extension picks the format and the leading bytes must bear it out. A ZIP file named "a.csv"
// is refused, and so is a compound file named "a.xlsx". confidence records which kind of evidence
// was used; for csv and tsv that is merely the absence of both signatures.
std::expected<DetectedOfficeFile, std::string> detect_office_bytes(std::string_view file_name, std::string_view bytes) {
  if (bytes.size() > kMaxOfficeSourceBytes) return std::unexpected(std::string(kSourceTooLarge));
  const std::string extension = lower_extension(file_name);
  const bool compound = bytes.starts_with(kCompoundSignature);
  const bool zip = bytes.starts_with(kZipSignature);
  const FormatRow* row = format_row(extension);
  std::string_view confidence;
  if (row != nullptr && (extension == "doc" || extension == "xls" || extension == "ppt") && compound) {
    confidence = "signature";
  } else if (row != nullptr && (extension == "csv" || extension == "tsv") && !compound && !zip) {
    confidence = "content";
  } else if (row != nullptr && !row->marker.empty() && zip) {
    // A broken package keeps its own error text and is not reported as an extension mismatch.
    if (auto valid = validate_package(bytes, *row); !valid) return std::unexpected(std::move(valid.error()));
    confidence = "container";
  } else {
    return std::unexpected(fmt::format(fmt::runtime(kExtensionMismatch), extension));
  }
  // row cannot be null here, since each branch that sets confidence has tested it.
  return DetectedOfficeFile{.format = extension,
                            .mime_type = std::string(row->mime_type),
                            .extension = extension,
                            .sha256 = sha256_hex(bytes),
                            .confidence = std::string(confidence),
                            .size_bytes = bytes.size()};
}

// With O_NOFOLLOW the open fails if the last part of the path is a symlink; links in the folders
// above it are still followed.
std::expected<std::string, std::string> read_office_source(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return read_office_descriptor(fd);
}

// Takes over the descriptor: both early returns close it, and read_office_source does not touch it
// after the call.
std::expected<std::string, std::string> read_office_descriptor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // The text is built before close, which may change errno.
    std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  // Checked before a byte is read: an oversized file costs no reading.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxOfficeSourceBytes) {
    ::close(fd);
    return std::unexpected(std::string(kSourceTooLarge));
  }
  // The limit applies again here, because the size from fstat is a snapshot and the file can grow
  // while it is read.
  auto bytes = read_bounded(fd, kMaxOfficeSourceBytes);
  // Both ways of being too large end in the same message for the caller.
  if (!bytes) return std::unexpected(bytes.error() == kArchiveByteLimit ? std::string(kSourceTooLarge)
                                                                                       : std::move(bytes.error()));
  return bytes;
}

std::expected<DetectedOfficeFile, std::string> detect_office_format(const std::string& path) {
  auto bytes = read_office_source(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return detect_office_bytes(path, *bytes);
}

nlohmann::json reader_result_metadata(const DetectedOfficeFile& file, nlohmann::json output, bool complete,
                                      std::vector<ReaderWarning> warnings) {
  // An explicit array, so that no warnings appear as [] and not as null.
  nlohmann::json warning_list = nlohmann::json::array();
  for (ReaderWarning& warning : warnings) {
    warning_list.push_back({{"code", std::move(warning.code)}, {"message", std::move(warning.message)}});
  }
  // "ok" is true even for a partial extraction; callers have to look at "complete" or its inverse,
  // "partialExtraction".
  return {{"ok", true},
          {"detectedFile",
           {{"format", file.format},
            {"mimeType", file.mime_type},
            {"extension", file.extension},
            {"confidence", file.confidence},
            {"sizeBytes", file.size_bytes},
            {"sha256", file.sha256}}},
          {"extractionStatus",
           {{"complete", complete},
            {"partialExtraction", !complete},
            {"warnings", std::move(warning_list)},
            {"limitsApplied", {{"maxSourceBytes", kMaxOfficeSourceBytes}, {"maxReturnedCells", kMaxReturnedCells}}}}},
          {"output", std::move(output)}};
}

}  // namespace morvane::documents
