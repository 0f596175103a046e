#pragma once

// Documents: the services behind the built-in document tools. PDF: the
// engine's operations (pages, search, previews, page edits) on approved local
// paths; images read with format detection and size limits. Archives: list,
// extract and create ZIP, TAR and TAR.GZ on approved local paths, within fixed
// entry and size limits. Callers use these headers only; the rest of the area
// is in detail/.

#include "documents/images/image_reader.hpp"
#include "documents/pdf/page_ranges.hpp"
#include "documents/pdf/pdf_backend.hpp"
#include "documents/pdf/pdf_page_edits.hpp"
#include "documents/pdf/pdf_pages.hpp"
#include "documents/pdf/pdf_path_access.hpp"
#include "documents/pdf/pdf_preview.hpp"
#include "documents/pdf/pdf_search.hpp"

#include "documents/archives/archive_entry.hpp"      // ArchiveFormat, ArchiveEntry, limits
#include "documents/archives/archive_entry_rules.hpp" // entry path and entry list rules
#include "documents/archives/archive_extraction.hpp" // extract_archive
#include "documents/archives/archive_operation.hpp"  // run_archive_operation
#include "documents/archives/archive_reading.hpp"    // read_bounded, open_archive
#include "documents/archives/archive_sources.hpp"    // collect_source_entries
#include "documents/archives/archive_tool.hpp"       // the tool definitions and handler
#include "documents/archives/archive_writing.hpp"    // write_archive
#include "documents/archives/zip_inspection.hpp"     // ZipInspection: entries with their declared sizes and modes
