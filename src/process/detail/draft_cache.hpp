#pragma once

// The last draft an edit batch wrote, kept parsed, so that the next batch on
// the same draft does not parse and decode the whole board again. An entry is
// keyed on the exact stored text: whatever else writes the draft, a batch
// that finds other text builds the entry afresh.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/process/process_board.hpp"

namespace morvane::process::detail {

struct ParsedDraft {
  std::string process_id;
  std::string text;
  nlohmann::json tree;
  records::ProcessBoardSnapshot board;
  // False until `board` is decoded from `tree`.
  bool board_current = true;
  // The id and compact text of each item of "nodes" and "edges", in order, as
  // last written: the next text is put together from them, writing again
  // only the items a batch changed. Empty when not known.
  struct ItemText {
    std::string id;
    std::string text;
  };
  std::vector<ItemText> node_texts;
  std::vector<ItemText> edge_texts;
};

// Takes the entry out when it holds `text` of `process_id`: a batch that
// fails leaves nothing behind that it changed.
std::unique_ptr<ParsedDraft> take_parsed_draft(const std::string& process_id, const std::string& text);

// Keeps `draft` as the one entry, in place of any other.
void keep_parsed_draft(std::unique_ptr<ParsedDraft> draft);

}  // namespace morvane::process::detail
