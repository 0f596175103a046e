#pragma once

#include <span>
#include <string_view>

namespace morvane::shell {

// One file of the embedded front end, as the build wrote it.
struct EmbeddedAsset {
  std::string_view path;          // "/index.html": "/" separated, leading "/"
  std::string_view content_type;  // by extension
  std::string_view compressed;    // one Brotli stream
};

// The read-only table the build compiles into the program.
struct AssetTableData {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<base64>'" of each script file's uncompressed bytes.
  std::span<const std::string_view> script_hashes;
};

// The front end the program shows (generated at build time).
AssetTableData frontend_asset_data();

}  // namespace morvane::shell
