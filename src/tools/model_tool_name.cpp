/*
 * Folds a tool id into the lower-case name a model sees. The result depends on the id alone, but
 * the folding loses detail, so two ids can share one name and callers have to handle that clash.
 */
#include "tools/model_tool_name.hpp"

#include "tools/tool_descriptor.hpp"
#include "utils/utf8.hpp"

namespace morvane::tools {

// For example "Files--Read.v2!" becomes "files_read_v2". An id without an ASCII letter or digit
// gives an empty string.
std::string model_tool_name_of_id(std::string_view id) {
  const std::string text = decode_utf8_lossy(id);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_scalar(text, pos);
    char mapped = '_';
    if (c >= 'A' && c <= 'Z') {
      mapped = static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped = static_cast<char>(c);
    }
    // Collapsing while appending gives the same text as repeated "__" passes.
    if (mapped == '_' && (out.empty() || out.back() == '_')) continue;
    out.push_back(mapped);
  }
  // One pop is enough, since the loop never leaves two underscores in a row.
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string model_tool_name(const ToolDescriptor& descriptor) { return model_tool_name_of_id(descriptor.id); }

}  // namespace morvane::tools
