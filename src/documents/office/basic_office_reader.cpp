/*
 * Takes an office tool call from its path argument to the reader of its family: the path is
 * authorized, the file loaded once into an OfficeSource, its format detected and the settings
 * consulted. The tool id is used twice, its prefix to pick the switch and format list, its full
 * text to pick the reader. An error at any step ends the call, and the reader's own result is
 * returned unchanged.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "documents/office/basic_readers.hpp"
#include "documents/office/office_texts.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"

namespace morvane::documents {

namespace {

constexpr std::array<std::string_view, 2> kDocumentFormats = {"doc", "docx"};
constexpr std::array<std::string_view, 6> kSpreadsheetFormats = {"xls", "xlsx", "xlsb", "ods", "csv", "tsv"};
constexpr std::array<std::string_view, 2> kPresentationFormats = {"ppt", "pptx"};

}  // namespace

ReaderResult run_basic_office_reader(const file_access::FileAccessContext& context,
                                     const std::vector<file_access::TemporaryFileAccessGrant>& grants,
                                     std::string_view tool_id, const nlohmann::json& arguments,
                                     const settings::DocumentToolSettingsRecord* settings) {
  // The order matters: operator[] on a const JSON object must not be used with a missing key, so
  // contains has to come first.
  if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string()) {
    return std::unexpected(std::string(kPathRequired));
  }
  auto authorized = file_access::authorize_local_file_read(context, arguments["path"].get<std::string>(), grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  OfficeSource source{.path = authorized->first, .bytes = {}};
  // Read once through the pin: detection and readers see the bytes that
  // were approved.
  auto fd = file_access::open_pinned_file_read(authorized->second.pins, source.path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = read_office_descriptor(*fd);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  source.bytes = std::move(*bytes);
  auto file = detect_office_bytes(source.path, source.bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  // A named local, so that the reference below stays valid until the return when no settings are
  // passed.
  const settings::DocumentToolSettingsRecord defaults = settings::default_document_tool_settings();
  const settings::DocumentToolSettingsRecord& switches = settings != nullptr ? *settings : defaults;
  bool enabled = false;
  // The format must also belong to the tool's family: a docx sent to a spreadsheet tool gets the
  // same refusal as a family switched off.
  const auto listed = [&](const auto& formats) { return std::ranges::find(formats, file->format) != formats.end(); };
  if (tool_id.starts_with("internal.document_basic.")) {
    enabled = switches.basic_word_enabled && listed(kDocumentFormats);
  } else if (tool_id.starts_with("internal.spreadsheet_basic.")) {
    enabled = switches.basic_spreadsheet_enabled && listed(kSpreadsheetFormats);
  } else {
    // Ids with an unknown prefix land here too. With a pptx and presentations enabled they pass
    // this check and are refused by the last return instead.
    enabled = switches.basic_presentation_enabled && listed(kPresentationFormats);
  }
  if (!enabled) return std::unexpected(fmt::format(fmt::runtime(kFormatDisabled), file->format));
  if (tool_id == "internal.document_basic.inspect" || tool_id == "internal.document_basic.extract" ||
      tool_id == "internal.document_basic.search") {
    return document_basic_extract(source, *file, tool_id, arguments);
  }
  if (tool_id == "internal.spreadsheet_basic.inspect" || tool_id == "internal.spreadsheet_basic.read_range" ||
      tool_id == "internal.spreadsheet_basic.search") {
    // Files detected as csv or tsv go this way as well, since the spreadsheet list holds them.
    return spreadsheet_basic_reader(source, *file, tool_id, arguments);
  }
  if (tool_id == "internal.presentation_basic.inspect" || tool_id == "internal.presentation_basic.read_slides" ||
      tool_id == "internal.presentation_basic.search") {
    return presentation_basic_reader(source, *file, tool_id, arguments);
  }
  return std::unexpected(fmt::format(fmt::runtime(kUnsupportedCapability), tool_id));
}

}  // namespace morvane::documents
