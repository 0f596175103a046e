/*
 * Supplies the document formats known to the settings and the record that a default configuration
 * starts from. The fixed tables are exposed as views and also copied into the default record, so
 * both agree on content and order.
 */
#include "settings/document_tool_settings.hpp"

#include <array>

namespace morvane::settings {
namespace {

constexpr std::array<std::string_view, 2> kWord{"doc", "docx"};
constexpr std::array<std::string_view, 6> kSpreadsheet{"xls", "xlsx", "xlsb", "ods", "csv", "tsv"};
constexpr std::array<std::string_view, 2> kPresentation{"ppt", "pptx"};

std::vector<std::string> to_list(std::span<const std::string_view> formats) {
  return std::vector<std::string>(formats.begin(), formats.end());
}

}  // namespace

// The view points into a constant with static storage, so callers may keep it without copying.
std::span<const std::string_view> supported_word_formats() { return kWord; }
std::span<const std::string_view> supported_spreadsheet_formats() { return kSpreadsheet; }
std::span<const std::string_view> supported_presentation_formats() { return kPresentation; }

DocumentToolSettingsRecord default_document_tool_settings() {
  DocumentToolSettingsRecord record;
  record.enabled_word_formats = to_list(kWord);
  record.enabled_spreadsheet_formats = to_list(kSpreadsheet);
  record.enabled_presentation_formats = to_list(kPresentation);
  record.render_quality = "standard";
  return record;
}

}  // namespace morvane::settings
