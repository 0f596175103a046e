#pragma once

// Where the PDF engine library may be loaded from, and binding one file of it.
// The engine is loaded by absolute path from the installation folder only:
// a library planted in the working folder or on a search path never runs.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/pdf_engine_abi.h"

namespace morvane::platform {

inline constexpr const char* kPdfLibraryFileName = "libmorvane_pdf.so";

// Process-wide, set-once list of the engine's installation paths; a second
// set is dropped (false).
bool set_pdf_library_candidates(std::vector<std::filesystem::path> paths);

// The list once set, else null. Readers see no list or the complete one.
const std::vector<std::filesystem::path>* pdf_library_candidates() noexcept;

// "<folder>/../lib/morvane/libmorvane_pdf.so", then "<folder>/libmorvane_pdf.so",
// whether or not they exist yet: a library installed after a failed load is
// found by the next one.
std::vector<std::filesystem::path> resolve_pdf_library_candidates(const std::filesystem::path& executable_folder);

// Loads the engine from that absolute path and checks its interface; the
// error describes why the file could not serve. A loaded file stays loaded.
std::expected<const MorvanePdfEngine*, std::string> bind_pdf_engine(const std::filesystem::path& file);

}  // namespace morvane::platform
