#pragma once

// Previews of documents, workbooks, delimited text and presentations for the
// workspace pane: the detection of the basic readers without their switches.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "documents/office/basic_readers.hpp"
#include "documents/office/workbook.hpp"
#include "file_access/pinned_paths.hpp"

namespace morvane::documents {

inline constexpr std::string_view kDelimitedPreviewLimit =
    "Preview exceeds the 100,000 row delimited-file limit. Open externally to view it.";
inline constexpr std::string_view kUnsupportedPreviewFormat = "Unsupported Office preview format.";

// (kind "document", "spreadsheet" or "presentation", the reader's envelope).
// The arguments: offsetCharacters, limitCharacters, sheet, range,
// offsetSlides, limitSlides.
std::expected<std::pair<std::string, nlohmann::json>, std::string> preview_office_document(
    const OfficeSource& source, const nlohmann::json& arguments);

// The same for a pinned file, read once through its pin.
std::expected<std::pair<std::string, nlohmann::json>, std::string> preview_office_file(
    const std::string& path, const file_access::PinnedPaths& pins, const nlohmann::json& arguments);

// One window of at most 100 rows by 26 columns in the sheet's own frame,
// with ranges that page it.
ReaderResult preview_spreadsheet(const OfficeSource& source, const DetectedOfficeFile& file,
                                 const nlohmann::json& options);

// The typed value with "display" for dates, durations and ISO texts.
nlohmann::json preview_window_cell(const WorkbookCell& cell, bool date1904);

}  // namespace morvane::documents
