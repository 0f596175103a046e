#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/asset_table_data.hpp"

namespace morvane::shell {

// The embedded front end: lookup by exact path, each entry decompressed
// afresh on every request; nothing is cached and nothing changes.
class AssetTable {
 public:
  explicit AssetTable(AssetTableData data);

  // The uncompressed bytes of the entry with exactly this path; nothing
  // when there is no entry or its stream does not decompress.
  std::optional<std::string> get(std::string_view path) const;

  // The build-time content type of an entry ("" when there is none).
  std::string_view content_type(std::string_view path) const;

  std::span<const std::string_view> script_hashes() const noexcept { return data_.script_hashes; }

  // Hashes of a page's inline scripts and styles; the front end has none.
  std::vector<std::string> page_hashes(std::string_view path) const { return {}; }

  std::size_t size() const noexcept { return by_path_.size(); }

 private:
  AssetTableData data_;
  std::unordered_map<std::string_view, const EmbeddedAsset*> by_path_;
};

// The whole stream decompressed, or nothing when it is not valid Brotli.
std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace morvane::shell
