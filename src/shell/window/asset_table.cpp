/*
 * Finds embedded front-end entries by path and unpacks their Brotli streams on request. The
 * constructor builds an index of pointers to the assets, get and content_type search it, and get
 * hands the stream it finds to brotli_decompress.
 */
#include "shell/window/asset_table.hpp"

#include <brotli/decode.h>

namespace morvane::shell {

AssetTable::AssetTable(AssetTableData data) : data_(data) {
  for (const auto& asset : data_.assets) {
    // An entry without a path is skipped, and emplace keeps the first of two entries with the same
    // path, so size() counts distinct non-empty paths.
    if (!asset.path.empty()) by_path_.emplace(asset.path, &asset);
  }
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const auto found = by_path_.find(path);
  if (found == by_path_.end()) return std::nullopt;
  return brotli_decompress(found->second->compressed);
}

std::string_view AssetTable::content_type(std::string_view path) const {
  const auto found = by_path_.find(path);
  return found == by_path_.end() ? std::string_view{} : found->second->content_type;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = compressed.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // A truncated stream leaves the loop asking for more input and fails here. Bytes left over after
  // a complete stream fail as well.
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace morvane::shell
