/*
 * Turns a received process board into one whose nodes point at objects in the local database, and
 * tells whether a local process row belongs to a given published artifact. The board is rewritten
 * as raw JSON, node by node, and then decoded into a typed board that serves the closing checks
 * and is dropped; the JSON is what the caller gets back. A database error stops the pass, while an
 * id with no local counterpart stays as it came.
 */
#include "enterprise/process_install_mapping.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "enterprise/artifact_rows.hpp"
#include "enterprise/publish_rows.hpp"
#include "process/board_checks.hpp"
#include "records/process/process_board.hpp"
#include "utils/json/codec.hpp"

namespace morvane::enterprise {
namespace {

using Done = std::expected<void, std::string>;

// These must stay equal to the prefixes map_process_for_publish writes, because whatever follows
// them is looked up as an artifact id. The skill prefix carries no enterprise mark, so an item
// that already names a local skill is looked up too, and is kept when nothing is found.
constexpr std::string_view kModelPrefix = "enterprise-model-";
constexpr std::string_view kMcpPrefix = "mcp:enterprise-mcp-";
constexpr std::string_view kSkillPrefix = "skill:";

// The text items of `settings[member].items`, when that is an array.
nlohmann::json* items_of(nlohmann::json& settings, const char* member) {
  auto config = settings.find(member);
  if (config == settings.end() || !config->is_object()) return nullptr;
  auto items = config->find("items");
  if (items == config->end() || !items->is_array()) return nullptr;
  return &*items;
}

// Changes the settings in place. If artifact a1 is installed locally as s3,
// "mcp:enterprise-mcp-a1" becomes "mcp:s3"; a model endpoint gets the bare local id, without a
// prefix.
Done map_node(const db::DbHandle& db, nlohmann::json& settings) {
  if (auto model = settings.find("modelEndpointId"); model != settings.end() && model->is_string()) {
    const auto text = model->get<std::string>();
    if (text.starts_with(kModelPrefix)) {
      const std::string artifact = text.substr(kModelPrefix.size());
      auto local = artifact_local_id(db, artifact);
      if (!local) return std::unexpected(std::move(local.error()));
      // A model has a second place to be found, tried only when the first lookup succeeds but
      // yields no id.
      if (!*local) {
        local = managed_model_local_id(db, artifact);
        if (!local) return std::unexpected(std::move(local.error()));
      }
      if (*local) *model = **local;
    }
  }
  if (nlohmann::json* items = items_of(settings, "mcpConfig")) {
    for (auto& element : *items) {
      if (!element.is_string()) continue;
      const auto text = element.get<std::string>();
      if (!text.starts_with(kMcpPrefix)) continue;
      auto local = artifact_local_id(db, text.substr(kMcpPrefix.size()));
      if (!local) return std::unexpected(std::move(local.error()));
      if (*local) element = "mcp:" + **local;
    }
  }
  if (nlohmann::json* items = items_of(settings, "skillConfig")) {
    for (auto& element : *items) {
      if (!element.is_string()) continue;
      const auto text = element.get<std::string>();
      if (!text.starts_with(kSkillPrefix)) continue;
      auto local = artifact_local_id(db, text.substr(kSkillPrefix.size()));
      if (!local) return std::unexpected(std::move(local.error()));
      if (*local) element = "skill:" + **local;
    }
  }
  return {};
}

}  // namespace

std::expected<nlohmann::json, std::string> map_process_for_install(const db::DbHandle& db, nlohmann::json snapshot) {
  if (auto nodes = snapshot.find("nodes"); nodes != snapshot.end() && nodes->is_array()) {
    for (auto& node : *nodes) {
      if (!node.is_object()) continue;
      auto settings = node.find("processSettings");
      if (settings == node.end() || !settings->is_object()) continue;
      if (auto mapped = map_node(db, *settings); !mapped) return std::unexpected(std::move(mapped.error()));
    }
  }
  // Decoding comes after the rewrite so that the checks below see the local ids.
  auto board = morvane::json::from_json_value<records::ProcessBoardSnapshot>(snapshot);
  if (!board) return std::unexpected(fmt::format(fmt::runtime(kProcessSnapshotInvalid), board.error()));
  if (auto local = ensure_no_local_file_bindings(db, *board); !local) return std::unexpected(std::move(local.error()));
  // Here a value means failure: it holds the error text, unlike the expected results above.
  if (auto invalid = process::validate_node_capability_settings(*board)) return std::unexpected(std::move(*invalid));
  return snapshot;
}

std::expected<bool, std::string> is_process_publisher(const db::DbHandle& db, const std::string& process_id,
                                                      const std::string& artifact_id) {
  // The row's mere existence is the answer, so the query selects a constant and has_value() below
  // reads it.
  auto found = db::db_read(db, kOpProcessIsPublisher, process_id, [process_id, artifact_id](db::Transaction& tx) {
    return tx.query_optional(
        "SELECT 1 FROM processes WHERE id=?1 AND managed_by='enterprise_publisher' AND managed_resource_id=?2 "
        "AND archived=0",
        [](const db::Statement&) { return true; }, process_id, artifact_id);
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

}  // namespace morvane::enterprise
