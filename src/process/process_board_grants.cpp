/*
 * Compares the board in a process create or update call with the stored draft and turns the grants
 * the draft lacks into one note that holds the call for approval. Access resolution runs first,
 * then the arguments are decoded, the draft is loaded for an update, and nodes are matched by id
 * to compare their file entries and auto-allowed ids. The stored side is passed down as pointers,
 * where null means nothing is held, so creates, new nodes and unreadable drafts share one path.
 */
#include "process/process_board_grants.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "file_access/pinned_paths.hpp"
#include "orchestrator/turn/tool_call_access.hpp"
#include "process/process_library.hpp"
#include "records/process/process_inputs.hpp"
#include "tools/process_tools.hpp"
#include "utils/json/codec.hpp"

namespace morvane::process {

namespace {

using file_access::ProcessFileAccessEntry;
using file_access::ProcessFileAccessMode;

// The stored draft's node of that id; none when there is none.
const records::FlowNodeRecord* node_of(const records::ProcessBoardSnapshot* board, const std::string& id) {
  if (!board) return nullptr;
  const auto found = std::ranges::find(board->nodes, id, &records::FlowNodeRecord::id);
  // Points into the board's own node list, so the board must outlive the result.
  return found == board->nodes.end() ? nullptr : &*found;
}

// Both sides of a comparison go through this; a path that yields no normalized form is compared as
// written.
std::string comparable_path(const std::string& path) { return file_access::normalize_policy_path(path).value_or(path); }

// Held access must be at least as wide as the requested one: a held read_only entry covers
// read_only but not full, while a held full entry covers both. Kind and path must be equal, so an
// entry for a folder does not cover a path inside it.
bool covered(const ProcessFileAccessEntry& entry, const records::FlowNodeRecord* stored) {
  if (!stored || !stored->process_settings || !stored->process_settings->file_access) return false;
  const std::string path = comparable_path(entry.path);
  return std::ranges::any_of(stored->process_settings->file_access->entries, [&](const ProcessFileAccessEntry& held) {
    return held.kind == entry.kind && comparable_path(held.path) == path &&
           (held.access == ProcessFileAccessMode::Full || entry.access == ProcessFileAccessMode::ReadOnly);
  });
}

bool listed(const std::string& id, const std::vector<std::string>* stored) {
  return stored && std::ranges::find(*stored, id) != stored->end();
}

std::vector<std::string> board_additions(const records::ProcessBoardSnapshot& board,
                                         const records::ProcessBoardSnapshot* stored_board) {
  std::vector<std::string> added;
  for (const auto& node : board.nodes) {
    if (!node.process_settings) continue;
    const auto& settings = *node.process_settings;
    // Matching is by node id alone, so a node given a new id has all its grants counted as added,
    // even if another stored node holds the same ones.
    const records::FlowNodeRecord* stored = node_of(stored_board, node.id);
    const records::ProcessNodeSettingsRecord* held =
        stored && stored->process_settings ? &*stored->process_settings : nullptr;
    if (settings.file_access) {
      for (const auto& entry : settings.file_access->entries) {
        if (covered(entry, stored)) continue;
        added.push_back(fmt::format(fmt::runtime(kAddedFileAccess), entry.kind, entry.path,
                                    morvane::json::enum_text(entry.access)));
      }
    }
    for (const auto& id : settings.auto_allow_write_ids) {
      if (!listed(id, held ? &held->auto_allow_write_ids : nullptr))
        added.push_back(fmt::format(fmt::runtime(kAddedWriteId), id));
    }
    for (const auto& id : settings.auto_allow_destructive_ids) {
      if (!listed(id, held ? &held->auto_allow_destructive_ids : nullptr))
        added.push_back(fmt::format(fmt::runtime(kAddedDestructiveId), id));
    }
  }
  return added;
}

std::optional<std::string> note_of(const std::vector<std::string>& added) {
  // No additions must give no note, since the caller takes a present note as the reason to ask for
  // approval.
  if (added.empty()) return std::nullopt;
  return fmt::format(fmt::runtime(kBoardGrantsNote), fmt::join(added, ", "));
}

}  // namespace

std::optional<std::string> added_board_grants(const db::DbHandle& db, std::string_view tool_id,
                                              const nlohmann::json& arguments) {
  if (tool_id == tools::process_create_tool_id) {
    auto args = morvane::json::from_json_value<records::CreateArgs>(arguments);
    if (!args) return std::nullopt;
    return note_of(board_additions(args->snapshot, nullptr));
  }
  if (tool_id != tools::process_update_tool_id) return std::nullopt;
  auto args = morvane::json::from_json_value<records::UpdateArgs>(arguments);
  if (!args) return std::nullopt;
  auto stored = load_process_draft(db, args->process_id);
  return note_of(board_additions(args->snapshot, stored ? &stored->snapshot : nullptr));
}

std::expected<void, std::string> resolve_call_access_with_board_grants(const orchestrator::OrchestratorRun& run,
                                                                      const tools::ToolDescriptor& tool,
                                                                      records::QueuedToolCall& call) {
  if (auto access = orchestrator::turn::resolve_tool_call_access(run, tool, call); !access) return access;
  if (tool.id != tools::process_create_tool_id && tool.id != tools::process_update_tool_id) return {};
  // Without storage the tool itself is refused.
  if (!run.tool_services.storage) return {};
  auto note = added_board_grants(*run.tool_services.storage, tool.id, call.arguments);
  if (!note) return {};
  // A call that already waits keeps its approval kind and only has its note replaced. One that did
  // not wait now does, with the tool's own effect as its kind.
  if (!call.requires_approval) {
    call.requires_approval = true;
    call.approval_kind = tool.effect;
  }
  call.approval_note = std::move(*note);
  return {};
}

}  // namespace morvane::process
