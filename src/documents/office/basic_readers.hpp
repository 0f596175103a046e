#pragma once

// The basic readers: DOC/DOCX, delimited text, workbooks and presentations,
// each answering the envelope of reader_result_metadata or an error text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "documents/office/office_format.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"
#include "settings/document_tool_settings.hpp"

namespace morvane::documents {

// A file already read whole: its authorized path and bytes.
struct OfficeSource {
  std::string path;
  std::string bytes;
};

using ReaderResult = std::expected<nlohmann::json, std::string>;

ReaderResult document_basic_extract(const OfficeSource& source, const DetectedOfficeFile& file,
                                    std::string_view tool_id, const nlohmann::json& arguments);
ReaderResult read_delimited_text(const OfficeSource& source, const DetectedOfficeFile& file, std::string_view tool_id,
                                 const nlohmann::json& arguments);
ReaderResult spreadsheet_basic_reader(const OfficeSource& source, const DetectedOfficeFile& file,
                                      std::string_view tool_id, const nlohmann::json& arguments);
ReaderResult presentation_basic_reader(const OfficeSource& source, const DetectedOfficeFile& file,
                                       std::string_view tool_id, const nlohmann::json& arguments);

// The plain text of a DOC (antiword) or DOCX; of a PPT (catppt).
std::expected<std::string, std::string> document_plain_text(const OfficeSource& source, std::string_view format);

// Decoded text and the encoding's name; without a label it never fails.
std::expected<std::pair<std::string, std::string>, std::string> decode_text_encoding(
    std::string_view bytes, const std::optional<std::string>& label);
std::size_t score_delimiter_candidate(std::string_view text, char candidate);

// Checks read access, detects the format, applies the family switches and
// routes the call to its reader.
ReaderResult run_basic_office_reader(const file_access::FileAccessContext& context,
                                     const std::vector<file_access::TemporaryFileAccessGrant>& grants,
                                     std::string_view tool_id, const nlohmann::json& arguments,
                                     const settings::DocumentToolSettingsRecord* settings);

}  // namespace morvane::documents
