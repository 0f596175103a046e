#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "utils/program_module.hpp"

namespace morvane::app {

// The PDF engine library's file name, looked for in the installation folder only.
inline constexpr const char* kPdfLibraryFileName = "libmorvane_pdf.so";

// Process-wide, set-once list of the PDF engine library paths found at
// set-up; the PDF service tries them first. A second set is dropped (false).
bool set_pdf_library_candidates(std::vector<std::filesystem::path> paths);

// The list once set, else null. Readers see no list or the complete one.
const std::vector<std::filesystem::path>* pdf_library_candidates() noexcept;

using morvane::installed_library_candidates;

// "<folder>/../lib/morvane/libmorvane_pdf.so" and then
// "<folder>/libmorvane_pdf.so", keeping, in that order, those that exist.
std::vector<std::filesystem::path> resolve_pdf_library_candidates(const std::filesystem::path& executable_folder);

using morvane::executable_folder;

}  // namespace morvane::app
