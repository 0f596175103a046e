#pragma once

// The documents area: the PDF engine's operations and image reading.

#include "documents/images/image_reader.hpp"
#include "documents/pdf/pdf_backend.hpp"
#include "documents/pdf/pdf_page_edits.hpp"
#include "documents/pdf/pdf_pages.hpp"
#include "documents/pdf/pdf_path_access.hpp"
#include "documents/pdf/pdf_preview.hpp"
#include "documents/pdf/pdf_search.hpp"
#include "documents/pdf/page_ranges.hpp"
