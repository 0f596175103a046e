#pragma once

// The last draft an edit batch wrote, kept parsed, so that the next batch on
// the same draft does not parse and decode the whole board again. An entry is
// keyed on the exact stored text: whatever else writes the draft, a batch
// that finds other text builds the entry afresh.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/process/process_board.hpp"

namespace morvane::process::detail {

struct ParsedDraft {
  std::string process_id;
  std::string text;
  nlohmann::json tree;
  // When `board_current`, its lists hold the decoded items of the tree's
  // "nodes" and "edges", index for index.
  records::ProcessBoardSnapshot board;
  bool board_current = true;
  // True once `board` passed the capability settings check; every kept entry has.
  bool board_checked = false;
  // What is kept of each item of "nodes" and "edges", index for index: a
  // batch finds items by these ids without walking the tree, and puts the
  // next text together from the spans of `text` that hold the items it left
  // alone, writing again only the items it changed.
  struct ItemText {
    // The item's "id" when it is an object whose "id" is a string.
    std::optional<std::string> id;
    // Where its compact text lay in `text` when last written; current
    // until the item changes.
    std::size_t offset = 0;
    std::size_t size = 0;
    bool text_current = false;
    // False once changed and not yet decoded into `board`.
    bool decoded = true;
  };
  // True once `text` was put together from the items: every item has its
  // span in it.
  bool spans_known = false;
  std::vector<ItemText> node_texts;
  std::vector<ItemText> edge_texts;
};

// Takes the entry out when it holds `text` of `process_id`: a batch that
// fails leaves nothing behind that it changed.
std::unique_ptr<ParsedDraft> take_parsed_draft(const std::string& process_id, std::string_view text);

// Keeps `draft` as the one entry, in place of any other.
void keep_parsed_draft(std::unique_ptr<ParsedDraft> draft);

}  // namespace morvane::process::detail
