/*
 * Describes the stored choice of document tools and formats, how it maps to JSON, and where its
 * default comes from. The member initialisers turn the switches on, but the format lists and
 * quality are filled by the default function.
 */
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::settings {

// Which document tool families and file formats runs may use.
struct DocumentToolSettingsRecord {
  bool archives_enabled = true;
  bool basic_word_enabled = true;
  bool basic_spreadsheet_enabled = true;
  bool basic_presentation_enabled = true;
  // Empty in a plainly constructed record; default_document_tool_settings fills it with the
  // supported formats.
  std::vector<std::string> enabled_word_formats;
  std::vector<std::string> enabled_spreadsheet_formats;
  std::vector<std::string> enabled_presentation_formats;
  bool detailed_word_enabled = true;
  bool detailed_excel_enabled = true;
  bool require_visual_qa = true;
  std::string render_quality;

  // Lists compare element by element, so the same formats in another order make two records
  // unequal.
  friend bool operator==(const DocumentToolSettingsRecord&, const DocumentToolSettingsRecord&) = default;
};

// Of these fields, archivesEnabled alone declares a fallback, so a record stored without that key
// reads as true. A new member needs an entry here as well, or it is neither read nor written.
inline auto json_record(json::Of<DocumentToolSettingsRecord>) {
  using R = DocumentToolSettingsRecord;
  return json::record<R>("DocumentToolSettingsRecord",
                         json::field(&R::archives_enabled, "archivesEnabled").or_default(true),
                         json::field(&R::basic_word_enabled, "basicWordEnabled"),
                         json::field(&R::basic_spreadsheet_enabled, "basicSpreadsheetEnabled"),
                         json::field(&R::basic_presentation_enabled, "basicPresentationEnabled"),
                         json::field(&R::enabled_word_formats, "enabledWordFormats"),
                         json::field(&R::enabled_spreadsheet_formats, "enabledSpreadsheetFormats"),
                         json::field(&R::enabled_presentation_formats, "enabledPresentationFormats"),
                         json::field(&R::detailed_word_enabled, "detailedWordEnabled"),
                         json::field(&R::detailed_excel_enabled, "detailedExcelEnabled"),
                         json::field(&R::require_visual_qa, "requireVisualQa"),
                         json::field(&R::render_quality, "renderQuality"));
}

// The supported formats of each family, in their fixed order.
std::span<const std::string_view> supported_word_formats();
// Like the other two views, it refers to static data and stays valid for the whole run.
std::span<const std::string_view> supported_spreadsheet_formats();
std::span<const std::string_view> supported_presentation_formats();

// Every switch on, every supported format, render quality "standard".
DocumentToolSettingsRecord default_document_tool_settings();

}  // namespace morvane::settings
