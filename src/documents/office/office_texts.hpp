/*
 * Holds the size limits of the Office code and the texts it answers with, as compile-time
 * constants. Many failure texts open with a short code and a colon, so a caller can tell the cases
 * apart by their prefix. A text with {} is a pattern: it goes through fmt::format with
 * fmt::runtime, as kWorksheetNotFound does with the sheet's name, and the number and order of its
 * places must match the arguments at each call. A text without places is copied into the error as
 * it stands.
 */
#pragma once

// The texts the basic readers answer with; tests quote them.

#include <cstdint>
#include <string_view>

namespace morvane::documents {

// 64 * 1024 * 1024 bytes. kSourceTooLarge spells this limit out in words, so the two change
// together.
inline constexpr std::uint64_t kMaxOfficeSourceBytes = 67'108'864;
// The same 50,000 is written out in kCellLimit; a new value here needs a new text there.
inline constexpr std::uint64_t kMaxReturnedCells = 50'000;
inline constexpr std::uint64_t kMaxPackageEntries = 10'000;
inline constexpr std::uint64_t kMaxPackageEntryBytes = 33'554'432;
// 256 MiB, which is eight entries of the full 32 MiB allowed by kMaxPackageEntryBytes.
inline constexpr std::uint64_t kMaxPackageTotalBytes = 268'435'456;

inline constexpr std::string_view kSourceTooLarge = "parser_limit_exceeded: source exceeds the 64 MB basic-reader limit";
// The dot is part of the text, so the extension goes in without one: "docx" gives '.docx'.
inline constexpr std::string_view kExtensionMismatch =
    "format_mismatch: extension '.{}' does not match the detected container";
inline constexpr std::string_view kNotValidPackage = "format_mismatch: ZIP is not a valid {} package";
inline constexpr std::string_view kMalformedPackage = "malformed_package: {}";
inline constexpr std::string_view kTooManyEntries = "decompression_bomb: too many package entries";
inline constexpr std::string_view kUnsafeEntry = "zip_traversal: unsafe package entry";
inline constexpr std::string_view kExpandedLimits = "decompression_bomb: package exceeds expanded limits";
inline constexpr std::string_view kFormatDisabled = "format_disabled: .{} is disabled for this run";
inline constexpr std::string_view kUnsupportedCapability = "Unsupported Office reader capability '{}'.";
inline constexpr std::string_view kPathRequired = "A path or attachment reference is required.";
inline constexpr std::string_view kParserPanicked = "parser_failed: third-party parser panicked";
inline constexpr std::string_view kMalformedXml = "malformed_xml: {}";
// A legacy file its converter could not read: the file's name, what it
// should be, and what is wrong with it.
inline constexpr std::string_view kLegacyUnreadable = "'{}' could not be read as {}: {}.";
// These three carry their own article to fit the second place of kLegacyUnreadable, as in "could
// not be read as a Word 97-2003 document".
inline constexpr std::string_view kLegacyWordKind = "a Word 97-2003 document";
inline constexpr std::string_view kLegacyPowerPointKind = "a PowerPoint 97-2003 presentation";
inline constexpr std::string_view kLegacyExcelKind = "an Excel 97-2003 workbook";

inline constexpr std::string_view kMissingRow = "invalid_range: missing row";
inline constexpr std::string_view kInvalidColumn = "invalid_range: invalid column";
inline constexpr std::string_view kColumnOverflow = "invalid_range: column overflow";
inline constexpr std::string_view kInvalidRow = "invalid_range: invalid row";
inline constexpr std::string_view kOneBased = "invalid_range: rows and columns are one-based";
inline constexpr std::string_view kNotAscending = "invalid_range: expected a bounded ascending A1 range";
inline constexpr std::string_view kCellLimit = "cell_limit_exceeded: range exceeds 50,000 cells";

inline constexpr std::string_view kExpectedDocument = "unsupported_format_family: expected DOC or DOCX";
inline constexpr std::string_view kExpectedSpreadsheet = "unsupported_format_family: expected a spreadsheet";
inline constexpr std::string_view kExpectedPresentation = "unsupported_format_family: expected PPT or PPTX";
inline constexpr std::string_view kNoWorksheets = "Workbook has no worksheets.";
inline constexpr std::string_view kWorksheetNotFound = "Worksheet '{}' was not found.";
inline constexpr std::string_view kUnsupportedEncoding = "unsupported_encoding: {}";
inline constexpr std::string_view kDecodingFailed = "decoding_failed: invalid {} input";

// From here each warning is a pair, a stable code and a sentence for people, which together fill
// one ReaderWarning.
inline constexpr std::string_view kFormattingPartialCode = "formatting_partial";
inline constexpr std::string_view kFormattingPartialMessage =
    "The basic adapter exposes plain text; unsupported legacy or advanced structures may be omitted.";
inline constexpr std::string_view kIrregularRowsCode = "irregular_row_widths";
inline constexpr std::string_view kIrregularRowsMessage = "Rows have differing field counts.";
inline constexpr std::string_view kLegacySlidesCode = "legacy_slide_boundaries_unavailable";
inline constexpr std::string_view kLegacySlidesMessage =
    "Legacy PPT text was extracted without reliable slide boundaries.";

inline constexpr std::string_view kReadersNeedFileAccess = "Office readers are unavailable without file access service.";
inline constexpr std::string_view kReadOfficeDocument = "Read Office document.";

}  // namespace morvane::documents
