#pragma once

// The stored content forms live with the shared records, below the run
// journal that stores them; tools use them under their own names.

#include "records/content_block.hpp"

namespace morvane::tools {

using records::AudioBlock;
using records::ContentBlock;
using records::deserialize_content_block;
using records::deserialize_media_ref;
using records::ImageBlock;
using records::MediaRef;
using records::ResourceBlock;
using records::ResourceLinkBlock;
using records::serialize_content_block;
using records::TextBlock;
using records::UnsupportedBlock;

}  // namespace morvane::tools
