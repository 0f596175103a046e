#include "process/process_edit_batch.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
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

bool matches(const Tree& item, std::string_view id) {
  if (!item.is_object()) return false;
  auto it = item.find("id");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

std::optional<std::string> set_pair(Tree& list, const std::string& id, const char* a, Tree av, const char* b,
                                    Tree bv) {
  for (auto& item : list) {
    if (!matches(item, id)) continue;
    item[a] = std::move(av);
    item[b] = std::move(bv);
    return std::nullopt;
  }
  return fmt::format(fmt::runtime(kEditItemNotFound), "nodes", shown_id(id));
}

std::optional<std::string> upsert(Tree& list, const Tree& item, const char* name) {
  const auto id = item.is_object() ? item.find("id") : item.end();
  if (!item.is_object() || id == item.end() || !id->is_string() ||
      trim_unicode_whitespace(id->get_ref<const std::string&>()).empty())
    return fmt::format(fmt::runtime(kEditItemWithoutId), name);
  for (auto& existing : list) {
    if (matches(existing, id->get_ref<const std::string&>())) {
      existing = item;
      return std::nullopt;
    }
  }
  list.push_back(item);
  return std::nullopt;
}

void remove_where(Tree& list, auto&& pred) {
  Tree kept = Tree::array();
  for (auto& item : list)
    if (!pred(item)) kept.push_back(std::move(item));
  list = std::move(kept);
}

bool names_end(const Tree& edge, const char* key, std::string_view id) {
  if (!edge.is_object()) return false;
  auto it = edge.find(key);
  return it != edge.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Applies the commands in order to the draft tree and the working title.
std::optional<std::string> apply_commands(Tree& draft, std::string& title,
                                          const std::vector<ProcessEditCommand>& commands) {
  if (!draft.is_object()) return std::string(kEditDraftNotObject);
  for (const char* list : {"nodes", "edges"}) {
    auto it = draft.find(list);
    if (it == draft.end() || !it->is_array()) return fmt::format(fmt::runtime(kEditListNotArray), list);
  }
  Tree& nodes = draft["nodes"];
  Tree& edges = draft["edges"];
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
            remove_where(nodes, [&](const Tree& node) { return matches(node, c.node_id); });
            remove_where(edges, [&](const Tree& edge) {
              return names_end(edge, "from", c.node_id) || names_end(edge, "to", c.node_id);
            });
            return std::nullopt;
          } else if constexpr (std::is_same_v<C, records::UpsertEdgeCommand>) {
            return upsert(edges, c.edge, "edges");
          } else if constexpr (std::is_same_v<C, records::RemoveEdgeCommand>) {
            remove_where(edges, [&](const Tree& edge) { return matches(edge, c.edge_id); });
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

// The first item of `list` with `id`, else null.
const Tree* item_with_id(const Tree& list, std::string_view id) {
  for (const auto& item : list)
    if (matches(item, id)) return &item;
  return nullptr;
}

template <class Record>
bool replace_or_append(std::vector<Record>& records, const Tree* item) {
  if (item == nullptr) return false;
  auto decoded = json::from_json_value<Record>(*item);
  if (!decoded) return false;
  for (auto& record : records) {
    if (record.id == decoded->id) {
      record = std::move(*decoded);
      return true;
    }
  }
  records.push_back(std::move(*decoded));
  return true;
}

// Brings the decoded board in line with one command already applied to the
// tree, decoding only the item it changed. False when that item does not
// decode on its own: the caller then decodes the whole board, which names
// the failure as it always has.
bool mirror_command(records::ProcessBoardSnapshot& board, const Tree& draft, const ProcessEditCommand& command) {
  const Tree& nodes = draft["nodes"];
  const Tree& edges = draft["edges"];
  return std::visit(
      [&](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, records::MoveNodeCommand> || std::is_same_v<C, records::ResizeNodeCommand>) {
          return replace_or_append(board.nodes, item_with_id(nodes, c.node_id));
        } else if constexpr (std::is_same_v<C, records::UpsertNodeCommand>) {
          return replace_or_append(board.nodes, item_with_id(nodes, c.node.at("id").template get<std::string>()));
        } else if constexpr (std::is_same_v<C, records::RemoveNodeCommand>) {
          std::erase_if(board.nodes, [&](const auto& node) { return node.id == c.node_id; });
          std::erase_if(board.edges, [&](const auto& edge) { return edge.from == c.node_id || edge.to == c.node_id; });
          return true;
        } else if constexpr (std::is_same_v<C, records::UpsertEdgeCommand>) {
          return replace_or_append(board.edges, item_with_id(edges, c.edge.at("id").template get<std::string>()));
        } else if constexpr (std::is_same_v<C, records::RemoveEdgeCommand>) {
          std::erase_if(board.edges, [&](const auto& edge) { return edge.id == c.edge_id; });
          return true;
        } else {
          return true;
        }
      },
      static_cast<const ProcessEditCommand::variant&>(command));
}

// The ids of the items a batch's commands may change; items they remove
// need no text. A batch names few.
struct TouchedItems {
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
};

const std::string* item_id(const Tree& item) {
  if (!item.is_object()) return nullptr;
  const auto id = item.find("id");
  return id != item.end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

TouchedItems touched_items(const std::vector<ProcessEditCommand>& commands) {
  TouchedItems touched;
  for (const auto& command : commands) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, records::MoveNodeCommand> || std::is_same_v<C, records::ResizeNodeCommand>) {
            touched.nodes.push_back(c.node_id);
          } else if constexpr (std::is_same_v<C, records::UpsertNodeCommand>) {
            if (const std::string* id = item_id(c.node)) touched.nodes.push_back(*id);
          } else if constexpr (std::is_same_v<C, records::UpsertEdgeCommand>) {
            if (const std::string* id = item_id(c.edge)) touched.edges.push_back(*id);
          }
        },
        static_cast<const ProcessEditCommand::variant&>(command));
  }
  return touched;
}

// The items of one list written into `writer`, each unchanged item from its
// kept text. No command reorders the items it leaves alone, so those follow
// each other in `kept` in the same order; false, with nothing kept, for an
// item without an id.
bool write_items(json::TextWriter& writer, const Tree& list, std::vector<detail::ParsedDraft::ItemText>& kept,
                 const std::vector<std::string>& changed) {
  std::vector<detail::ParsedDraft::ItemText> next;
  next.reserve(list.size());
  std::size_t cursor = 0;
  writer.begin_array();
  for (const auto& item : list) {
    const std::string* id = item_id(item);
    if (id == nullptr) return false;
    std::string text;
    if (std::ranges::find(changed, *id) == changed.end()) {
      while (cursor < kept.size() && kept[cursor].id != *id) ++cursor;
      if (cursor < kept.size()) text = std::move(kept[cursor++].text);
    }
    if (text.empty()) text = json::write_json_compact(item);
    writer.raw(text);
    next.push_back({*id, std::move(text)});
  }
  writer.end_array();
  kept = std::move(next);
  return true;
}

// The draft's compact text, the same as writing the whole tree, with only
// the changed items written again.
std::string draft_text(detail::ParsedDraft& work, const TouchedItems& touched) {
  json::TextWriter writer;
  writer.begin_object();
  for (const auto& [key, value] : work.tree.items()) {
    writer.key(key);
    bool written = true;
    if (key == "nodes" && value.is_array()) {
      written = write_items(writer, value, work.node_texts, touched.nodes);
    } else if (key == "edges" && value.is_array()) {
      written = write_items(writer, value, work.edge_texts, touched.edges);
    } else {
      writer.value(value);
    }
    if (!written) {
      work.node_texts.clear();
      work.edge_texts.clear();
      return json::write_json_compact(work.tree);
    }
  }
  writer.end_object();
  return writer.take();
}

struct StoredDraft {
  std::int64_t revision = 0;
  std::string draft_json;
  std::string title;
  bool locked = false;
};

// The stored draft parsed and decoded, from the kept entry when it holds the
// same text.
std::expected<std::unique_ptr<detail::ParsedDraft>, std::string> parsed_draft(const std::string& id,
                                                                             std::string text) {
  if (auto kept = detail::take_parsed_draft(id, text)) return kept;
  auto tree = json::parse_node(text);
  if (!tree) return std::unexpected(tree.error().text());
  auto parsed = std::make_unique<detail::ParsedDraft>();
  parsed->process_id = id;
  parsed->text = std::move(text);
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
      [](const db::Statement& r) {
        return StoredDraft{r.column_int64(0), r.column_text(1), r.column_text(2), r.column_int64(3) != 0};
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
  auto parsed = parsed_draft(id, std::move(draft.draft_json));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  detail::ParsedDraft& work = **parsed;
  bool whole_board = !work.board_current;
  std::string title = draft.title;
  if (auto failure = apply_commands(work.tree, title, request.commands)) return std::unexpected(std::move(*failure));
  for (const auto& command : request.commands)
    if (!whole_board && !mirror_command(work.board, work.tree, command)) whole_board = true;
  if (whole_board) {
    auto board = json::from_json_value<records::ProcessBoardSnapshot>(work.tree);
    if (!board) return std::unexpected(std::move(board.error()));
    work.board = std::move(*board);
    work.board_current = true;
  }
  if (auto failure = validate_node_capability_settings(work.board)) return std::unexpected(std::move(*failure));
  const std::uint64_t next = revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  work.text = draft_text(work, touched_items(request.commands));
  if (auto ran = tx.run(
          "UPDATE processes SET title = ?1, preview = ?2, draft_json = ?3, draft_revision = ?4, updated_at = ?5 "
          "WHERE id = ?6 AND draft_revision = ?7 AND archived = 0",
          title, process_preview_text(work.board), work.text, static_cast<std::int64_t>(next), *now, id, draft.revision);
      !ran)
    return std::unexpected(std::move(ran.error()));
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
