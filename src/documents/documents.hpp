#pragma once

// Documents: the services behind the built-in document tools. PDF: the
// engine's operations (pages, search, previews, page edits) on approved local
// paths; images read with format detection and size limits. Archives: list,
// extract and create ZIP, TAR and TAR.GZ on approved local paths, within fixed
// entry and size limits. Office: documents, workbooks, delimited text and
// presentations read without an office suite. Callers use these headers only; the rest of the area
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

#include "documents/office/a1_range.hpp"          // A1 ranges, column_letters
#include "documents/office/basic_readers.hpp"     // run_basic_office_reader and the readers
#include "documents/office/delimited_records.hpp" // CSV and TSV records
#include "documents/office/libreoffice/office_automation_texts.hpp" // texts of Word and Excel automation
#include "documents/office/libreoffice/office_automation_tool.hpp"  // the Word and Excel tools
#include "documents/office/libreoffice/office_availability.hpp"     // the Office state and its commands' records
#include "documents/office/libreoffice/office_formula_safety.hpp"   // formulas that could fetch are refused
#include "documents/office/libreoffice/office_helper_text.hpp"      // the UNO helper run per call
#include "documents/office/libreoffice/office_process.hpp"          // the sandboxed per-call process
#include "documents/office/libreoffice/office_runner.hpp"           // run_office_com_operation
#include "documents/office/office_format.hpp"     // detect_office_format, reader_result_metadata
#include "documents/office/office_preview.hpp"    // previews for the workspace pane
#include "documents/office/office_texts.hpp"      // limits and texts
#include "documents/office/office_tool.hpp"       // handle_office_tool
#include "documents/office/spreadsheet_request.hpp" // the workbook request and its validation
#include "documents/office/spreadsheet_texts.hpp"   // texts of spreadsheet creation
#include "documents/office/spreadsheet_writer.hpp"  // create_spreadsheet and the read-back
#include "documents/office/text_search.hpp"       // search_text_matches
#include "documents/office/workbook.hpp"          // workbooks and typed cell values
