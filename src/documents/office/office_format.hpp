#pragma once

// What the basic readers share: the detection of a file's format with its
// size and package limits, and the envelope every reader answers in.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::documents {

struct DetectedOfficeFile {
  std::string format;  // the lower-cased extension
  std::string mime_type;
  std::string extension;
  std::string sha256;
  std::string confidence;  // "signature", "content" or "container"
  std::uint64_t size_bytes = 0;
};

struct ReaderWarning {
  std::string code;
  std::string message;
};

// The file's format, confirmed by its content; the size limit is checked
// before a byte is read, a package's limits before anything is expanded.
std::expected<DetectedOfficeFile, std::string> detect_office_format(const std::string& path);
// The same on bytes already read, for a file of that name.
std::expected<DetectedOfficeFile, std::string> detect_office_bytes(std::string_view file_name, std::string_view bytes);

// {detectedFile, extractionStatus, ok, output}.
nlohmann::json reader_result_metadata(const DetectedOfficeFile& file, nlohmann::json output, bool complete,
                                      std::vector<ReaderWarning> warnings);

// The whole file, at most the basic-reader limit; the descriptor form
// closes the descriptor either way.
std::expected<std::string, std::string> read_office_source(const std::string& path);
std::expected<std::string, std::string> read_office_descriptor(int fd);

}  // namespace morvane::documents
