#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace morvane::app {

// The PDF engine library's file name, looked for in the installation folder only.
inline constexpr const char* kPdfLibraryFileName = "libmorvane_pdf.so";

// Process-wide, set-once list of the PDF engine library paths found at
// set-up; the PDF service tries them first. A second set is dropped (false).
bool set_pdf_library_candidates(std::vector<std::filesystem::path> paths);

// The list once set, else null. Readers see no list or the complete one.
const std::vector<std::filesystem::path>* pdf_library_candidates() noexcept;

// "<folder>/../lib/morvane/<file_name>" and then "<folder>/<file_name>":
// where the program's own libraries are installed, or built beside it;
// those that exist, in that order.
std::vector<std::filesystem::path> installed_library_candidates(const std::filesystem::path& executable_folder,
                                                                const std::filesystem::path& file_name);

// "<folder>/../lib/morvane/libmorvane_pdf.so" and then
// "<folder>/libmorvane_pdf.so", keeping, in that order, those that exist.
std::vector<std::filesystem::path> resolve_pdf_library_candidates(const std::filesystem::path& executable_folder);

// The folder of the running program.
std::optional<std::filesystem::path> executable_folder();

}  // namespace morvane::app
