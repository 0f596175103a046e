#pragma once

#include "platform/pdf_library.hpp"
#include "utils/program_module.hpp"

namespace morvane::app {

using platform::kPdfLibraryFileName;
using platform::pdf_library_candidates;
using platform::resolve_pdf_library_candidates;
using platform::set_pdf_library_candidates;
using morvane::executable_folder;

}  // namespace morvane::app
