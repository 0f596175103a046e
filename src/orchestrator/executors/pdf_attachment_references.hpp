#pragma once

// PDF tool arguments may name the document by a local path or by the
// reference of a file attached to the conversation; either way the tool
// finds a local path under "path".

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view pdf_arguments_not_object_text = "PDF tool arguments must be a JSON object.";
inline constexpr std::string_view pdf_merge_needs_source_text = "internal.pdf.merge requires at least one source.";
inline constexpr std::string_view pdf_merge_source_not_object_text = "Each PDF merge source must be an object.";
inline constexpr std::string_view pdf_reference_missing_text = "PDF tool requires path, fileRef, or referenceUrl.";
inline constexpr std::string_view attachment_db_unavailable_text =
    "Attachment references are unavailable without database access.";

std::expected<std::string, std::string> find_pdf_reference(const nlohmann::json& arguments);
std::expected<std::string, std::string> resolve_pdf_attachment(const OrchestratorRun& run, std::string_view reference);
std::expected<nlohmann::json, std::string> parse_pdf_tool_arguments(const OrchestratorRun& run,
                                                                    const nlohmann::json& arguments);
std::expected<nlohmann::json, std::string> parse_pdf_merge_arguments(const OrchestratorRun& run,
                                                                     const nlohmann::json& arguments);
std::string attachment_storage_unavailable_error();

}  // namespace morvane::orchestrator
