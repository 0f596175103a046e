#pragma once

// Lists a PDF's pages straight from the bytes of its page tree, without the
// PDF library parsing (and later tearing down) every page object. Only a
// tree plain enough that the library's own walk would find the same pages
// in the same order and mend nothing is listed: every object uncompressed
// where the cross-reference table says, each node a dictionary of a strict
// syntax with its /Type set, kids all indirect, no object reached twice.
// Anything else gives nothing, and the library walks the tree itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace morvane::platform {

struct PdfObjectId {
  std::int32_t number = 0;
  std::int32_t generation = 0;
  bool operator==(const PdfObjectId&) const = default;
};

struct PdfPageTree {
  std::vector<PdfObjectId> nodes;  // the catalog, then the tree's inner nodes in walk order
  std::vector<PdfObjectId> pages;  // the leaves, in page order
};

// Where the cross-reference table places an uncompressed object; nothing for
// an object that is absent, free or inside an object stream.
using PdfObjectOffset = std::function<std::optional<std::uint64_t>(PdfObjectId)>;

std::optional<PdfPageTree> list_plain_page_tree(std::string_view bytes, PdfObjectId catalog,
                                                const PdfObjectOffset& offset_of);

}  // namespace morvane::platform
