#include "process/process_edit_batch.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "db/vouched_json.hpp"
#include "process/board_checks.hpp"
#include "process/detail/draft_cache.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::process {
namespace {

using Tree = nlohmann::json;
using records::ProcessEditCommand;
using records::ProcessEditResult;

// A failure the caller tells apart travels as "{code}|{message}".
std::string coded(ErrorCode code, std::string message) {
  return std::string(json::error_code_text(code)) + "|" + std::move(message);
}

AppError app_error_of(const std::string& text, const std::string& correlation) {
  const auto bar = text.find('|');
  if (bar == std::string::npos) return json::app_error_new(ErrorCode::InternalError, text, false, correlation);
  const std::string_view code = std::string_view(text).substr(0, bar);
  ErrorCode kind = ErrorCode::InternalError;
  for (ErrorCode known : {ErrorCode::InputInvalid, ErrorCode::RevisionConflict, ErrorCode::ResourceNotFound,
                          ErrorCode::OperationConflict})
    if (json::error_code_text(known) == code) kind = known;
  AppError error = json::app_error_new(kind, text.substr(bar + 1), false, correlation);
  if (kind == ErrorCode::RevisionConflict) error = json::app_error_with_details(std::move(error), {{"conflict", true}});
  return error;
}

using ItemText = detail::ParsedDraft::ItemText;

const std::string* item_id(const Tree& item) {
  if (!item.is_object()) return nullptr;
  const auto id = item.find("id");
  return id != item.end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

bool names_end(const Tree& edge, const char* key, std::string_view id) {
  if (!edge.is_object()) return false;
  auto it = edge.find(key);
  return it != edge.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// One list of the draft: its items in the tree, what is kept of each, and
// their decoded records while those are current. A command changes all
// three together, so that items are found by their kept ids and unchanged
// items keep their text and record.
template <class Record>
struct DraftList {
  Tree::array_t& items;
  std::vector<ItemText>& kept;
  std::vector<Record>& records;
  bool records_current;
  // True once an item was added or removed.
  bool reshaped = false;

  // Kept entries for a list not seen before: every item is written again.
  void know_items() {
    if (kept.size() == items.size()) return;
    kept.clear();
    kept.reserve(items.size());
    for (const auto& item : items) {
      const std::string* id = item_id(item);
      kept.push_back({id ? std::optional<std::string>(*id) : std::nullopt, 0, 0, false, false});
    }
  }

  // The index of the first item whose "id" is the string `id`.
  std::optional<std::size_t> first(std::string_view id) const {
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (kept[i].id && *kept[i].id == id) return i;
    return std::nullopt;
  }

  void changed(std::size_t i) {
    kept[i].text_current = false;
    kept[i].decoded = false;
  }

  void append(Tree item, std::string id) {
    reshaped = true;
    items.push_back(std::move(item));
    kept.push_back({std::move(id), 0, 0, false, false});
    if (records_current) records.emplace_back();
  }

  void remove_where(auto&& removed) {
    std::size_t left = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (removed(i)) continue;
      if (left != i) {
        items[left] = std::move(items[i]);
        kept[left] = std::move(kept[i]);
        if (records_current) records[left] = std::move(records[i]);
      }
      ++left;
    }
    if (left != items.size()) reshaped = true;
    items.resize(left);
    kept.resize(left);
    if (records_current) records.resize(left);
  }

  bool removes(std::size_t i, std::string_view id) const { return kept[i].id && *kept[i].id == id; }

  // Decodes the changed items into their records; false when one does not
  // decode on its own.
  bool decode_changed() {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (kept[i].decoded) continue;
      auto decoded = json::from_json_value<Record>(items[i]);
      if (!decoded) return false;
      records[i] = std::move(*decoded);
      kept[i].decoded = true;
    }
    return true;
  }
};

template <class Record>
std::optional<std::string> set_pair(DraftList<Record>& list, const std::string& id, const char* a, Tree av,
                                    const char* b, Tree bv) {
  const auto i = list.first(id);
  if (!i) return fmt::format(fmt::runtime(kEditItemNotFound), "nodes", shown_id(id));
  list.items[*i][a] = std::move(av);
  list.items[*i][b] = std::move(bv);
  list.changed(*i);
  return std::nullopt;
}

template <class Record>
std::optional<std::string> upsert(DraftList<Record>& list, const Tree& item, const char* name) {
  const std::string* id = item_id(item);
  if (id == nullptr || trim_unicode_whitespace(*id).empty()) return fmt::format(fmt::runtime(kEditItemWithoutId), name);
  if (const auto i = list.first(*id)) {
    list.items[*i] = item;
    list.changed(*i);
  } else {
    list.append(item, *id);
  }
  return std::nullopt;
}

struct DraftLists {
  DraftList<records::FlowNodeRecord> nodes;
  DraftList<records::FlowEdgeRecord> edges;
};

// Applies the commands in order to the draft's lists and the working title.
std::optional<std::string> apply_commands(DraftLists& lists, std::string& title,
                                          const std::vector<ProcessEditCommand>& commands) {
  auto& nodes = lists.nodes;
  auto& edges = lists.edges;
  for (const auto& command : commands) {
    std::optional<std::string> failure = std::visit(
        [&](const auto& c) -> std::optional<std::string> {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, records::MoveNodeCommand>) {
            return set_pair(nodes, c.node_id, "x", c.x, "y", c.y);
          } else if constexpr (std::is_same_v<C, records::ResizeNodeCommand>) {
            return set_pair(nodes, c.node_id, "width", c.width, "height", c.height);
          } else if constexpr (std::is_same_v<C, records::UpsertNodeCommand>) {
            return upsert(nodes, c.node, "nodes");
          } else if constexpr (std::is_same_v<C, records::RemoveNodeCommand>) {
            nodes.remove_where([&](std::size_t i) { return nodes.removes(i, c.node_id); });
            edges.remove_where([&](std::size_t i) {
              return names_end(edges.items[i], "from", c.node_id) || names_end(edges.items[i], "to", c.node_id);
            });
            return std::nullopt;
          } else if constexpr (std::is_same_v<C, records::UpsertEdgeCommand>) {
            return upsert(edges, c.edge, "edges");
          } else if constexpr (std::is_same_v<C, records::RemoveEdgeCommand>) {
            edges.remove_where([&](std::size_t i) { return edges.removes(i, c.edge_id); });
            return std::nullopt;
          } else {
            const std::string_view trimmed = trim_unicode_whitespace(c.title);
            if (trimmed.empty()) return std::string(kEditTitleEmpty);
            title = std::string(trimmed);
            return std::nullopt;
          }
        },
        static_cast<const ProcessEditCommand::variant&>(command));
    if (failure) return failure;
  }
  return std::nullopt;
}

// True when no command changes what the capability settings check reads
// (node types, labels and settings) other than by removing items: a board
// that passed it still passes after them.
bool keeps_capability_settings(const std::vector<ProcessEditCommand>& commands) {
  return std::ranges::all_of(commands, [](const ProcessEditCommand& command) {
    return std::visit(
        [](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          return !std::is_same_v<C, records::UpsertNodeCommand>;
        },
        static_cast<const ProcessEditCommand::variant&>(command));
  });
}

// The draft's two lists, once the tree is known to be an object holding
// both as arrays.
std::expected<DraftLists, std::string> draft_lists(detail::ParsedDraft& work) {
  Tree& draft = work.tree;
  if (!draft.is_object()) return std::unexpected(std::string(kEditDraftNotObject));
  for (const char* list : {"nodes", "edges"}) {
    auto it = draft.find(list);
    if (it == draft.end() || !it->is_array())
      return std::unexpected(fmt::format(fmt::runtime(kEditListNotArray), list));
  }
  DraftLists lists{{draft["nodes"].get_ref<Tree::array_t&>(), work.node_texts, work.board.nodes, work.board_current, false},
                   {draft["edges"].get_ref<Tree::array_t&>(), work.edge_texts, work.board.edges, work.board_current, false}};
  lists.nodes.know_items();
  lists.edges.know_items();
  return lists;
}

// Writes one list of the new text: each run of unchanged items that lay
// side by side in the old text is copied as one span, and only changed
// items are written again. Afterwards `kept` holds where each item lies in
// the new text.
void write_items(json::TextWriter& writer, const Tree::array_t& items, std::vector<ItemText>& kept,
                 std::string_view old_text) {
  writer.begin_array();
  std::size_t run = 0;  // first item of the run not yet copied
  auto copy_run = [&](std::size_t end) {
    if (run == end) return;
    const std::size_t from = kept[run].offset;
    const std::size_t size = kept[end - 1].offset + kept[end - 1].size - from;
    writer.raw(old_text.substr(from, size));
    const std::size_t to = writer.text().size() - size;
    for (std::size_t i = run; i < end; ++i) kept[i].offset = kept[i].offset - from + to;
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    ItemText& item = kept[i];
    if (item.text_current) {
      const ItemText* before = i > run ? &kept[i - 1] : nullptr;
      if (before && before->offset + before->size + 1 == item.offset && old_text[item.offset - 1] == ',') continue;
      copy_run(i);
      run = i;
      continue;
    }
    copy_run(i);
    run = i + 1;
    const std::string text = json::write_json_compact(items[i]);
    writer.raw(text);
    item.offset = writer.text().size() - text.size();
    item.size = text.size();
    item.text_current = true;
  }
  copy_run(items.size());
  writer.end_array();
}

// The draft's compact text, the same as writing the whole tree, put
// together from the old text's spans of the items left alone.
std::string draft_text(detail::ParsedDraft& work, const DraftLists& lists) {
  std::string out;
  out.reserve(work.text.size() + 4096);
  auto writer = json::TextWriter::continuing(std::move(out));
  writer.begin_object();
  for (const auto& [key, value] : work.tree.items()) {
    writer.key(key);
    if (key == "nodes") {
      write_items(writer, lists.nodes.items, work.node_texts, work.text);
    } else if (key == "edges") {
      write_items(writer, lists.edges.items, work.edge_texts, work.text);
    } else {
      writer.value(value);
    }
  }
  writer.end_object();
  return writer.take();
}

// The most items a batch rewrites in place in the old text; past it, the
// text is put together afresh from its spans.
constexpr std::size_t kMostSplicedItems = 16;

// Writes the changed items over their spans of the draft's text, last
// first, when the batch neither added nor removed items: the text then
// changes only where they lie. False when it does not apply.
bool splice_changed_items(detail::ParsedDraft& work, const DraftLists& lists) {
  if (!work.spans_known || lists.nodes.reshaped || lists.edges.reshaped) return false;
  struct Change {
    ItemText* item;
    const Tree* value;
  };
  std::vector<Change> changes;
  auto collect = [&](const Tree::array_t& items, std::vector<ItemText>& kept) {
    for (std::size_t i = 0; i < kept.size() && changes.size() <= kMostSplicedItems; ++i)
      if (!kept[i].text_current) changes.push_back({&kept[i], &items[i]});
  };
  collect(lists.nodes.items, work.node_texts);
  collect(lists.edges.items, work.edge_texts);
  if (changes.size() > kMostSplicedItems) return false;
  std::ranges::sort(changes, [](const Change& a, const Change& b) { return a.item->offset > b.item->offset; });
  // Each change's old offset and how much it lengthens the text, by offset.
  std::vector<std::pair<std::size_t, std::ptrdiff_t>> shifts;
  for (const Change& change : changes) {
    const std::string text = json::write_json_compact(*change.value);
    work.text.replace(change.item->offset, change.item->size, text);
    shifts.emplace_back(change.item->offset,
                        static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(change.item->size));
    change.item->size = text.size();
    change.item->text_current = true;
  }
  std::ranges::reverse(shifts);
  for (auto* kept : {&work.node_texts, &work.edge_texts}) {
    std::size_t next = 0;
    std::ptrdiff_t shift = 0;
    for (ItemText& item : *kept) {
      while (next < shifts.size() && shifts[next].first < item.offset) shift += shifts[next++].second;
      item.offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(item.offset) + shift);
    }
  }
  return true;
}

struct StoredDraft {
  std::int64_t revision = 0;
  // The kept entry when it holds the stored text, otherwise that text.
  std::unique_ptr<detail::ParsedDraft> kept;
  std::string draft_json;
  std::string title;
  bool locked = false;
};

// The stored draft parsed and decoded, from the kept entry when it held the
// same text.
std::expected<std::unique_ptr<detail::ParsedDraft>, std::string> parsed_draft(const std::string& id,
                                                                             StoredDraft& stored) {
  if (stored.kept) return std::move(stored.kept);
  auto tree = json::parse_node(stored.draft_json);
  if (!tree) return std::unexpected(tree.error().text());
  auto parsed = std::make_unique<detail::ParsedDraft>();
  parsed->process_id = id;
  parsed->text = std::move(stored.draft_json);
  parsed->tree = json::node_to_value(*tree);
  // Decoded after the commands: a draft that does not decode yet may be
  // mended by the batch.
  parsed->board_current = false;
  return parsed;
}

std::expected<ProcessEditResult, std::string> apply_batch(db::Transaction& tx, const records::ProcessEditRequest& request,
                                                          const std::string& command_text) {
  const std::string& id = request.process_id;
  const std::string& key = request.idempotency_key;
  auto stored = tx.query_optional(
      "SELECT commands_json, result_json FROM process_edit_batches WHERE process_id = ?1 AND idempotency_key = ?2",
      [](const db::Statement& row) { return std::pair{row.column_text(0), row.column_text(1)}; }, id, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    if ((*stored)->first != command_text)
      return std::unexpected(coded(ErrorCode::OperationConflict, fmt::format(fmt::runtime(kEditKeyReused), key)));
    return json::from_json_text<ProcessEditResult>((*stored)->second);
  }
  auto row = tx.query_optional(
      "SELECT draft_revision, draft_json, title, locked FROM processes WHERE id = ?1 AND archived = 0",
      [&id](const db::Statement& r) {
        // Compared where SQLite holds it: a kept draft's text is not copied.
        StoredDraft stored{.revision = r.column_int64(0), .title = r.column_text(2), .locked = r.column_int64(3) != 0};
        const std::string_view text = r.column_text_view(1);
        stored.kept = detail::take_parsed_draft(id, text);
        if (!stored.kept) stored.draft_json = std::string(text);
        return stored;
      },
      id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row)
    return std::unexpected(coded(ErrorCode::ResourceNotFound, fmt::format(fmt::runtime(kEditProcessNotFound), shown_id(id))));
  StoredDraft& draft = **row;
  if (draft.locked) return std::unexpected(coded(ErrorCode::OperationConflict, kEditLocked));
  const auto revision = static_cast<std::uint64_t>(draft.revision);
  if (revision != request.base_revision)
    return std::unexpected(coded(ErrorCode::RevisionConflict,
                                 fmt::format(fmt::runtime(kEditRevisionConflict), request.base_revision, revision)));
  auto parsed = parsed_draft(id, draft);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  detail::ParsedDraft& work = **parsed;
  auto lists = draft_lists(work);
  if (!lists) return std::unexpected(std::move(lists.error()));
  std::string title = draft.title;
  if (auto failure = apply_commands(*lists, title, request.commands)) return std::unexpected(std::move(*failure));
  if (!work.board_current || !lists->nodes.decode_changed() || !lists->edges.decode_changed()) {
    auto board = json::from_json_value<records::ProcessBoardSnapshot>(work.tree);
    if (!board) return std::unexpected(std::move(board.error()));
    work.board = std::move(*board);
    work.board_current = true;
    for (auto* kept : {&work.node_texts, &work.edge_texts})
      for (auto& item : *kept) item.decoded = true;
  }
  if (!work.board_checked || !keeps_capability_settings(request.commands)) {
    if (auto failure = validate_node_capability_settings(work.board)) return std::unexpected(std::move(*failure));
    work.board_checked = true;
  }
  const std::uint64_t next = revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (!splice_changed_items(work, *lists)) {
    work.text = draft_text(work, *lists);
    work.spans_known = true;
  }
  {
    // Put together from texts the JSON writer wrote, the draft needs no
    // second parse to pass the column's JSON check.
    const db::VouchedJsonText vouched(work.text);
    if (auto ran = tx.run(
            "UPDATE processes SET title = ?1, preview = ?2, draft_json = ?3, draft_revision = ?4, updated_at = ?5 "
            "WHERE id = ?6 AND draft_revision = ?7 AND archived = 0",
            title, process_preview_text(work.board), db::TextInPlace{work.text}, static_cast<std::int64_t>(next), *now, id,
            draft.revision);
        !ran)
      return std::unexpected(std::move(ran.error()));
  }
  if (tx.changes() != 1) return std::unexpected(coded(ErrorCode::RevisionConflict, kEditRevisionChanged));
  ProcessEditResult result{.process_id = id,
                           .revision = next,
                           .idempotency_key = key,
                           .applied_command_count = static_cast<std::uint32_t>(request.commands.size())};
  if (auto ran = tx.run(
          "INSERT INTO process_edit_batches (process_id, idempotency_key, base_revision, result_revision, "
          "commands_json, result_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          id, key, draft.revision, static_cast<std::int64_t>(next), command_text, json::to_json_text(result), *now);
      !ran)
    return std::unexpected(std::move(ran.error()));
  // Kept by its new text: if the transaction does not commit after all, the
  // stored text differs and the next batch parses it again.
  detail::keep_parsed_draft(std::move(*parsed));
  return result;
}

}  // namespace

std::string write_process_edit_commands(const std::vector<ProcessEditCommand>& commands) {
  return json::to_json_text(commands);
}

std::expected<ProcessEditResult, AppError> apply_process_edit_batch(const db::DbHandle& db,
                                                                     const records::ProcessEditRequest& request) {
  const std::string correlation = new_prefixed_id("corr");
  if (trim_unicode_whitespace(request.idempotency_key).empty())
    return std::unexpected(json::app_error_new(ErrorCode::InputInvalid, kEditKeyEmpty, false, correlation));
  if (request.commands.empty())
    return std::unexpected(json::app_error_new(ErrorCode::InputInvalid, kEditBatchEmpty, false, correlation));
  const std::string command_text = write_process_edit_commands(request.commands);
  auto result = db::db_write(db, kOpProcessEditApply, correlation, [&request, &command_text](db::Transaction& tx) {
    return apply_batch(tx, request, command_text);
  });
  if (!result) return std::unexpected(app_error_of(result.error(), correlation));
  return std::move(*result);
}

}  // namespace morvane::process
