#pragma once

// Tool result content in and out of the run journal (see records/tool_content.hpp).

#include "records/tool_content.hpp"
#include "tools/content_block.hpp"

namespace morvane::tools {

using records::check_stored_media_metadata;
using records::media_mismatch_text;
using records::normalize_mime_type;
using records::parse_tool_content_block;
using records::present_content_block;
using records::StoredPayload;
using records::ToolPayloadStore;

}  // namespace morvane::tools
